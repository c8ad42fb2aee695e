#include "CatalogueRecords.h"

#include "mfc/SyncObjects.h"

namespace catalogue {

bool StoredItemTypeAt(CFileListInternal& list, const CFileListInternal::iterator& it, CFileListPage*& page,
                      CFileListHashedOffset& at, BYTE& type)
{
    at = it.CheckOffset();
    page = list.GetPage(at.page);
    if (!page)
        return false;
    CSingleLock data(&page->DataLock(), true);
    const BYTE* stored = page->GetData(at.offset);
    if (!stored)
        return false;
    type = ItemTypeOf(stored[0]);
    return true;
}

bool NamesTopFolder(const CString& name)
{
    if (name == CString(u"0"))
        return true;
    if (name.Left(2) != CString(u"0/"))
        return false;
    int start = 2;
    for (;;) {
        const CString part = name.Tokenize(u"/", start);
        if (start < 0)
            return true;
        if (part != CString(u"."))
            return false;
    }
}

}  // namespace catalogue
