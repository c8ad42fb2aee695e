#include "ParentDirectories.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "CatDirectory.h"
#include "CatSearch.h"
#include "CatalogueOrder.h"
#include "ItemNames.h"

namespace {

constexpr BYTE kDirectoryFlags = 0x20 | 0x40;

bool IsFileType(BYTE type)
{
    return type == 0 || type == 1 || type == 9;
}

// The page of a stored record, which must hold items.
CFileListPage& ObjectPage(CFileListInternal& list, const CFileListHashedOffset& where)
{
    CFileListPage* page = list.GetPage(where.page);
    if (!page || !page->IsObjectPage())
        throw DWORD(ERROR_FILE_CORRUPT);
    return *page;
}

// How the path to cover relates to the directory path of the item before the
// iterator (a file's name up to its last "/", a directory's whole name; empty at the
// first item): equal, or the number of leading units they share.
struct Relation {
    bool equal = false;
    std::size_t shared = 0;
};

Relation Relate(std::u16string_view path, std::u16string_view previous)
{
    Relation relation;
    const std::size_t common = std::min(path.size(), previous.size());
    relation.shared = static_cast<std::size_t>(
        std::mismatch(path.begin(), path.begin() + common, previous.begin()).first - path.begin());
    relation.equal = relation.shared == path.size() && path.size() == previous.size();
    return relation;
}

// The directory path of an item: a file's name up to its last "/", a directory's
// whole name.
std::u16string_view DirectoryPathOf(std::u16string_view name, BYTE type)
{
    if (IsFileType(type)) {
        const std::size_t slash = name.rfind(u'/');
        if (slash != std::u16string_view::npos)
            return name.substr(0, slash);
    }
    return name;
}

// The item before the iterator through a pointer: for records that are not read in
// place below.
Relation RelateToRebuiltPrevious(CFileListInternal& list, const CFileListInternal::iterator& at,
                                 std::u16string_view path)
{
    CFileListInternal::iterator before = at;
    --before;
    const CFileListHashedOffset where = before.CheckOffset();
    CFileListPointer pointer(list, &ObjectPage(list, where), where.offset);
    const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
    CString scratch;
    const Relation relation = Relate(path, DirectoryPathOf(catalogue::ItemName(item, scratch).view(), item.GetObjectType(false)));
    pointer.Release();
    return relation;
}

Relation RelateToPrevious(CFileListInternal& list, const CFileListInternal::iterator& at, std::u16string_view path)
{
    // The record before the item, read where it is stored: the item it rebuilds into
    // answers the record's name and the class of its type byte.
    BYTE record[512];
    const std::size_t size = at.CopyPrevious(record, sizeof record);
    if (size == 0)
        return Relate(path, std::u16string_view());
    CFileListSortKey key;
    if (size > sizeof record || !catalogue::RecordSortKey(record, size, key))
        return RelateToRebuiltPrevious(list, at, path);
    char16_t name[sizeof record / 2];
    std::memcpy(name, key.name, 2 * key.units);
    return Relate(path, DirectoryPathOf(std::u16string_view(name, key.units), record[0] & 0x0F));
}

// The directory record at a place, changed in place: false when the record is not
// one that is read in place (the caller then opens the item).
bool ReviveStored(CFileListPage& page, DWORD offset)
{
    CSingleLock lock(&page.DataLock(), true);
    BYTE* stored = page.GetData(offset, false);
    CFileListSortKey key;
    if (!stored || !catalogue::RecordSortKey(stored, page.GetDataSize(offset), key))
        return false;
    const BYTE type = stored[0];
    if ((type & 0x0F) == CCatDirectory::kType && (type & kDirectoryFlags) &&
        CFileListFile::SetObjectType(static_cast<BYTE>(type & ~kDirectoryFlags), stored))
        page.Written();
    return true;
}

// Clears the flags 0x20 and 0x40 of the directory of that path, when there is one.
void ReviveDirectory(CFileListInternal& list, std::u16string_view path)
{
    // The name table answers without a key; a search key is made only when it cannot.
    bool known = true;
    CFileListInternal::iterator found = list.find_name(path, known);
    if (!known) {
        const CString name(path);
        found = list.find_name(name, CCatSearch(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey));
    }
    if (found == list.end(1))
        return;
    const CFileListHashedOffset where = found.CheckOffset();
    CFileListPage& page = ObjectPage(list, where);
    if (ReviveStored(page, where.offset))
        return;
    CFileListPointer pointer(list, &page, where.offset);
    const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
    if (item.GetObjectType(false) != CCatDirectory::kType)
        return;
    const BYTE type = item.GetObjectType(true);
    if (!(type & kDirectoryFlags))
        return;
    CSingleLock lock(&page.DataLock(), true);
    BYTE* stored = page.GetData(where.offset, false);
    if (stored && CFileListFile::SetObjectType(static_cast<BYTE>(type & ~kDirectoryFlags), stored))
        page.Written();
}

}  // namespace

void InsertParentDirectories(CFileListInternal& list, const CString& name, ULONGLONG fileTime,
                             CFileListInternal::iterator at, bool asDirectory)
{
    std::u16string_view path = name.view();
    if (!asDirectory) {
        const std::size_t slash = path.rfind(u'/');
        if (slash != std::u16string_view::npos)
            path = path.substr(0, slash);
    }
    const Relation relation = RelateToPrevious(list, at, path);
    if (relation.equal) {
        ReviveDirectory(list, path);
        return;
    }
    // Every directory below the part that the two paths share, outermost first.
    std::size_t j = relation.shared;
    while (j < path.size()) {
        ++j;
        while (j < path.size() && path[j] != u'/')
            ++j;
        CCatDirectory directory(CString(path.substr(0, j)), fileTime, 0);
        if (const DWORD error = list.Append(directory))
            throw DWORD(error);
    }
}

CFileListPointer FindDirectory(CFileListInternal& list, const CString& name)
{
    // The name table answers without a key; a search key is made only when it cannot.
    bool known = true;
    CFileListInternal::iterator it = list.find_name(name.view(), known);
    if (!known)
        it = list.find_name(name, CCatSearch(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey));
    for (; it != list.end(1); ++it) {
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        if (item.GetSortName() != name)
            break;
        if (item.GetObjectType(false) == CCatDirectory::kType)
            return pointer;
    }
    return CFileListPointer();
}

void InsertDirectoriesAbove(CFileListInternal& list, const CString& name, ULONGLONG fileTime)
{
    // The name up to each "/", outermost first, as its insertion would make them.
    const std::u16string_view path = name.view();
    const std::size_t last = path.rfind(u'/');
    for (std::size_t j = path.find(u'/'); j != std::u16string_view::npos && j <= last; j = path.find(u'/', j + 1)) {
        const CString directoryName(path.substr(0, j));
        if (j == 0 || !FindDirectory(list, directoryName).IsNull())
            continue;
        CCatDirectory directory(directoryName, fileTime, 0);
        if (const DWORD error = list.Append(directory))
            throw DWORD(error);
    }
}
