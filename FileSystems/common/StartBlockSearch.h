// Looking a catalogue up in tape order: its index 0 orders the archive records (and
// sync items) by their start blocks. For the plug-ins that build in the catalogue item
// classes.
#pragma once

#include "CatSearch.h"
#include "qzservice/Status.h"
#include "tallyset/FileList.h"

// The item of the catalogue that starts first after `block`: found is false when none
// does, or when the catalogue is not open. A failure of the list is answered.
inline CStatus FindFirstStartAfter(CFileListInternal& list, ULONGLONG block, bool& found, ULONGLONG& start,
                                   CString& name)
{
    found = false;
    if (!list.IsOpen() || block == ~0ULL)
        return CStatus();
    try {
        CCatSearch key(CString(), CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
        key.SetStartBlock(block + 1);
        const auto it = list.lower_bound(key, 0);
        if (it == list.end(0))
            return CStatus();
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        found = true;
        start = item.GetStartBlock();
        name = item.GetSortName();
    } catch (DWORD error) {
        return CErrorNumber::OsError(CSourceSite{"StartBlockSearch", __LINE__}, error ? error : ERROR_GEN_FAILURE);
    }
    return CStatus();
}
