/*
 * Counts the files and folders of a catalogue by walking index 1 and reading stored type bytes.
 * Only directories are opened as items, because their names decide whether they count.
 */
#include "CatalogueRecords.h"

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatalogueItem.h"

#include "mfc/SyncObjects.h"

namespace catalogue {

bool StoredItemTypeAt(CFileListInternal& list, const CFileListInternal::iterator& it, CFileListPage*& page,
                      CFileListHashedOffset& at, BYTE& type)
{
    at = it.CheckOffset();
    page = list.GetPage(at.page);
    if (!page)
        return false;
    // The lock covers just the read of the type byte and is released on return, before the caller
    // opens the item.
    CSingleLock data(&page->DataLock(), true);
    const BYTE* stored = page->GetData(at.offset);
    if (!stored)
        return false;
    type = ItemTypeOf(stored[0]);
    return true;
}

bool NamesTopFolder(const CString& name)
{
    // "0", "0/" and "0/./." all name the top folder; "0/a" does not.
    if (name == CString(u"0"))
        return true;
    if (name.Left(2) != CString(u"0/"))
        return false;
    int start = 2;
    for (;;) {
        const CString part = name.Tokenize(u"/", start);
        // Tokenize sets start negative once no part is left, so every part seen was ".".
        if (start < 0)
            return true;
        if (part != CString(u"."))
            return false;
    }
}

void CountFilesAndFolders(CFileListInternal& list, ULONGLONG& files, ULONGLONG& folders)
{
    files = 0;
    folders = 0;
    for (auto it = list.begin(1); it != list.end(1); ++it) {
        CFileListPage* page = nullptr;
        CFileListHashedOffset at;
        BYTE type = 0;
        // Entries whose page or data cannot be had are left out of both counts.
        if (!StoredItemTypeAt(list, it, page, at, type))
            continue;
        if (type == CCatArchive::kType) {
            ++files;
        } else if (type == CCatDirectory::kType) {
            CFileListPointer pointer(list, page, at.offset);
            if (!NamesTopFolder(CCatalogueItem::FromFile(*pointer.Get()).GetItemName()))
                ++folders;
        }
    }
}

}  // namespace catalogue
