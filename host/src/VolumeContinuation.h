// What the catalogues of two volumes tell of whether one continues the other. A
// volume's catalogue holds, for data that run off its end, the file's extents there
// and a sync item for the tape mark right after them, the volume's last item in tape
// order; the next volume's catalogue holds, for the rest, extents of the file's name
// whose part number (key A) is not 0, and no archive record. A volume that goes on
// where the one before ended between two members (GNU tar began it with the
// continuation of a member from its offset 0) holds such an extent of no blocks at its
// start.
#pragma once

#include <optional>

#include "mfc/CString.h"
#include "mfc/WinTypes.h"
#include "tallyset/FileList.h"

class CCatalogueItem;

namespace qzhost {

// The data at the end of a volume that run off it.
struct PartRunningOff {
    CString name;          // the file's catalogue name ("0/...")
    ULONGLONG blocks = 0;  // 512-byte blocks of the file on this volume
    // The file's size in 512-byte blocks when this volume holds its first part; none
    // when the part is itself continued from the volume before.
    std::optional<ULONGLONG> fileBlocks;
};

// True for a catalogue item that is part of a file continued from the volume before
// (an extent of no blocks holds none of it).
bool IsContinuedPart(const CCatalogueItem& item);

// The data that run off the end of the volume of this catalogue; none when its data
// end on it. Throws the Windows error of a record that cannot be read.
std::optional<PartRunningOff> FindPartRunningOff(CFileListInternal& list);

// The catalogue name of the file whose data run off the volume of `before` and whose
// rest begins the volume of `after`, the blocks of the two parts agreeing with the
// file's size; empty when the catalogues do not show that `after` continues `before`.
// Throws as above.
CString ContinuedFileName(CFileListInternal& before, CFileListInternal& after);

// The catalogue name of the member whose continuation from its offset 0 begins the
// volume of `after`, where the volume of `before`, whose data stop at block
// `beforeEnd`, ended between two members: its last member's data reach that block,
// which leaves no room for the archive's closing zero blocks, and none run off it.
// Empty when the catalogues do not show both. Throws as above.
CString MemberBegunAfterVolumeEnd(CFileListInternal& before, ULONGLONG beforeEnd, CFileListInternal& after);

}  // namespace qzhost
