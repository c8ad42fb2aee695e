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
// A failed read changes nothing; the answer of the write is not looked at.
template <typename Change>
void UpdateUserHeader(CFileListInternal& list, CCriticalSection& itemLock, Change&& change)
{
    CSingleLock own(&itemLock, true);
    CSingleLock serial(&list.HeaderLock(), true);
    BYTE header[CFileListInternal::kUserHeaderSize];
    if (list.GetUserHeader(header, sizeof header) != ERROR_SUCCESS)
        return;
    change(header);
    list.SetUserHeader(header, sizeof header);
}

}  // namespace catalogue
