// What the readers check on tape before a file's bytes reach their target: that the
// headers before the file's data are those of the member the catalogue names, that
// the member is a file whose bytes can be restored, and that a next volume continues
// the file.
#pragma once

#include <cstddef>
#include <optional>

#include "TarFile.h"

namespace pallock {

// What the catalogue says of the file a reader is about to read.
struct CCataloguedMember {
    CString path;            // the member's path as the walk gave it: the catalogue name without "0/"
    ULONGLONG size = 0;      // bytes
    ULONGLONG fileTime = 0;  // FILETIME
};

// The header chain that stands on tape from the file's record start block up to its
// first data block (`length` bytes from `block`), compared with the catalogue: the
// chain must be valid headers that end in the member's own header exactly where the
// data begin, and that header must give the catalogue's name, size and time. With
// `ownHeaderOnly` (the "Ada" dialect, whose record starts at the member's own header
// after its pax data) a lone header is compared as far as it holds the name, and a
// size beyond its octal field may be left to the pax data. A mismatch fails with
// 0xC0003782; a link, FIFO or device, whose restore would write nothing of its own,
// fails with 0xC0003783. When the checks pass, `permissions` (when given) takes the
// mode of the member's header.
CStatus CheckMemberHeaders(const CVolumeID& volume, const CCataloguedMember& member, bool ownHeaderOnly,
                           ULONGLONG block, const BYTE* data, std::size_t length,
                           std::optional<DWORD>* permissions = nullptr);

// The mismatch (0xC0003782) of a header chain that cannot be found on tape: `what`
// says what stands there instead.
CStatus MemberNotOnTape(const CVolumeID& volume, const CCataloguedMember& member, const CString& what);

// The header before the file's part on the next volume (the block at `block`): a GNU
// continuation header ("M") of the same name, as far as the block holds it, whose
// offset is the bytes of the file on the volumes before. Otherwise 0xC0003784 with
// this volume, the file, the next volume and what the block holds.
CStatus CheckContinuationHeader(const CVolumeID& volume, const CVolumeID& next, const CString& path,
                                ULONGLONG offset, ULONGLONG block, const BYTE* header);

// The headers that a POSIX set's next volume holds before the file's part (`length`
// bytes from block 0 up to the part's first block): the volume's global header ("g")
// whose records name the file (GNU.volume.filename) at the bytes of the file on the
// volumes before (GNU.volume.offset), then the part's own headers, ending where the
// part begins. Otherwise 0xC0003784 as CheckContinuationHeader fails.
CStatus CheckVolumeHeaderContinuation(const CVolumeID& volume, const CVolumeID& next, const CString& path,
                                      ULONGLONG offset, const BYTE* data, std::size_t length);

// The failure (0xC0003784) of a next volume whose block before the file's part cannot
// be read.
CStatus NotContinued(const CVolumeID& volume, const CVolumeID& next, const CString& path, const CString& what);

// Why a read could not reach the block it was to check: the drive's text, without the
// volume it names.
CString ReadFailureText(ULONGLONG block, const CStatus& status, const CVolumeID& volume);

}  // namespace pallock
