// The counts that item insertion keeps in the catalogue user header, and the one way
// they are changed.
#pragma once

#include "mfc/SyncObjects.h"
#include "mfc/WinTypes.h"
#include "tallyset/FileList.h"

namespace catalogue {

inline constexpr DWORD kInsertedCountAt = 2056;    // u32: items inserted
inline constexpr DWORD kArchiveCountAt = 2060;     // u32: archive items inserted
inline constexpr DWORD kSupersededCountAt = 2064;  // u32: superseded versions found
inline constexpr DWORD kArchiveBytesAt = 2072;     // u64: part bytes of archive items
inline constexpr DWORD kSupersededBytesAt = 2080;  // u64: part bytes of superseded versions

// Reads the user header, lets change edit it and writes it back, holding the item's
// own lock and the list's header lock so that no two updates of one list interleave.
// A list that cannot be read or written changes nothing; the answer is not looked at.
// The header is changed where the list keeps it: no copy of its 2 KiB each way.
template <typename Change>
void UpdateUserHeader(CFileListInternal& list, CCriticalSection& itemLock, Change&& change)
{
    CSingleLock own(&itemLock, true);
    CSingleLock serial(&list.HeaderLock(), true);
    list.EditUserHeader(change);
}

}  // namespace catalogue
