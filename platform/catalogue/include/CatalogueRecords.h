// What a catalogue's records tell without an item being built from them: the type of
// a stored record, read from its type byte, the names that stand for a volume's top
// folder, and how many files and folders a catalogue holds.
#pragma once

#include "mfc/CString.h"
#include "mfc/WinTypes.h"
#include "tallyset/FileList.h"

namespace catalogue {

// The bits of an object-type byte that name the item's class (CCatArchive::kType,
// CCatDirectory::kType, ...); the bits above them are the item's flags.
constexpr BYTE kItemTypeBits = 0x0F;

// The item type of an object-type byte, without its flags: what GetObjectType(false)
// answers for the item.
constexpr BYTE ItemTypeOf(BYTE objectType)
{
    return objectType & kItemTypeBits;
}

// The item type (without flags) of the record an iterator of the list stands at, read
// from the record's stored bytes under the page's data lock; page and at receive where
// the record is stored. False when no record is stored there.
bool StoredItemTypeAt(CFileListInternal& list, const CFileListInternal::iterator& it, CFileListPage*& page,
                      CFileListHashedOffset& at, BYTE& type);

// True for a catalogue name that names the volume's top folder itself ("0", "0/.",
// "0/./"): there is no folder of that name to make.
bool NamesTopFolder(const CString& name);

// What a catalogue holds, counted as list shows it: its files (every archive record)
// and its folders (as a restore of everything makes them, the top folder left out).
// Only the type byte of each record is read; items are built for the folders alone.
// The list's failures are thrown as it throws them.
void CountFilesAndFolders(CFileListInternal& list, ULONGLONG& files, ULONGLONG& folders);

}  // namespace catalogue
