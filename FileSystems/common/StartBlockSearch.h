// Looking a catalogue up in tape order: its index 0 orders the archive records (and
// sync items) by their start blocks. For the plug-ins that build in the catalogue item
// classes.
#pragma once

#include "CatSearch.h"
#include "qzservice/Status.h"
#include "tallyset/FileList.h"

namespace startblock {

// The first item of index 0 that starts at `block` or later.
inline CFileListInternal::iterator FirstFrom(CFileListInternal& list, ULONGLONG block)
{
    CCatSearch key(CString(), CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
    key.SetStartBlock(block);
    return list.lower_bound(key, 0);
}

// The start block and name of the item the iterator stands at.
inline void ItemAt(const CFileListInternal::iterator& it, ULONGLONG& start, CString& name)
{
    CFileListPointer pointer = it.Pointer();
    const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
    start = item.GetStartBlock();
    name = item.GetSortName();
}

inline CStatus ListError(DWORD error)
{
    return CErrorNumber::OsError(CSourceSite{"StartBlockSearch", __LINE__}, error ? error : ERROR_GEN_FAILURE);
}

}  // namespace startblock

// The item of the catalogue that starts first after `block`: found is false when none
// does, or when the catalogue is not open. A failure of the list is answered.
inline CStatus FindFirstStartAfter(CFileListInternal& list, ULONGLONG block, bool& found, ULONGLONG& start,
                                   CString& name)
{
    found = false;
    if (!list.IsOpen() || block == ~0ULL)
        return CStatus();
    try {
        const auto it = startblock::FirstFrom(list, block + 1);
        if (it == list.end(0))
            return CStatus();
        startblock::ItemAt(it, start, name);
        found = true;
    } catch (DWORD error) {
        return startblock::ListError(error);
    }
    return CStatus();
}

// The items of the catalogue that start after `after` and before `before`: found is
// false when none does, or when the catalogue is not open; else the start blocks and
// names of the first and the last of them. A failure of the list is answered.
inline CStatus FindStartsBetween(CFileListInternal& list, ULONGLONG after, ULONGLONG before, bool& found,
                                 ULONGLONG& firstStart, CString& firstName, ULONGLONG& lastStart, CString& lastName)
{
    found = false;
    if (!list.IsOpen() || after == ~0ULL || before <= after + 1)
        return CStatus();
    try {
        const auto first = startblock::FirstFrom(list, after + 1);
        auto last = startblock::FirstFrom(list, before);
        if (first == last)
            return CStatus();
        --last;  // an item stands before it: the first
        startblock::ItemAt(first, firstStart, firstName);
        startblock::ItemAt(last, lastStart, lastName);
        found = true;
    } catch (DWORD error) {
        return startblock::ListError(error);
    }
    return CStatus();
}
