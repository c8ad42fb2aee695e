#include "CatalogueItem.h"

#include <typeinfo>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatSync.h"
#include "ItemNames.h"
#include "PathCollation.h"
#include "UserHeaderCounts.h"

namespace {

// Comparisons run for every step of every index search, so the classes of this
// family are known at once by their exact type. Any other item (a subclass, or an
// item of a copy of these classes in another shared library) takes the general way.
template <typename T>
const CCatalogueItem* AsOwn(const CFileListFile& file, const std::type_info& type)
{
    return &type == &typeid(T) ? static_cast<const T*>(&file) : nullptr;
}

const CCatalogueItem* OwnClass(const CFileListFile& file)
{
    const std::type_info& type = typeid(file);
    const CCatalogueItem* item = AsOwn<CCatExtent>(file, type);
    if (!item)
        item = AsOwn<CCatDirectory>(file, type);
    if (!item)
        item = AsOwn<CCatSearch>(file, type);
    if (!item)
        item = AsOwn<CCatArchive>(file, type);
    if (!item)
        item = AsOwn<CCatSync>(file, type);
    return item;
}

}  // namespace

namespace catalogue {

const CString& ItemName(const CCatalogueItem& item, CString& scratch)
{
    if (OwnClass(item))
        return item.GetFileName();
    scratch = item.GetItemName();
    return scratch;
}

const CString& SortName(const CCatalogueItem& item, CString& scratch)
{
    if (OwnClass(item))
        return item.GetFileName();
    scratch = item.GetSortName();
    return scratch;
}

}  // namespace catalogue

CCatalogueItem::CCatalogueItem(const CString& name) : CFileListFile(name) {}

CCatalogueItem::~CCatalogueItem() = default;

const CCatalogueItem& CCatalogueItem::FromFile(const CFileListFile& file)
{
    if (const CCatalogueItem* own = OwnClass(file))
        return *own;
    // By the interface: items may come from another shared library, with type
    // information of their own.
    if (const auto* item = dynamic_cast<const CCatalogueItem*>(&file))
        return *item;
    throw DWORD(ERROR_INVALID_PARAMETER);
}

int CCatalogueItem::Compare(const CFileListFile& other, int collate, int mode) const
{
    const CCatalogueItem& theirs = FromFile(other);
    if (mode == 0) {
        const ULONGLONG a = GetStartBlock();
        const ULONGLONG b = theirs.GetStartBlock();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (mode != 1)
        return 0;

    using catalogue::Weights;
    const Weights weights = collate == 0 ? Weights::Plain
                            : (IsCaseSensitive() && theirs.IsCaseSensitive()) ? Weights::CaseSensitive
                                                                               : Weights::CaseInsensitive;
    const ULONGLONG length = GetCompareLength();
    CString scratchMine, scratchTheirs;
    const CString& mine = catalogue::SortName(*this, scratchMine);
    const CString& theirName = catalogue::SortName(theirs, scratchTheirs);
    int result = catalogue::CompareText(mine.view(), theirName.view(), length, weights);
    if (result != 0)
        return result;
    if (length != kWholePath) {
        // A prefix search: a key exactly as long as its compare length sorts before
        // everything it is a prefix of.
        if (static_cast<ULONGLONG>(mine.GetLength()) == length)
            return -1;
        return catalogue::CompareText(mine.view(), theirName.view(), static_cast<ULONGLONG>(mine.GetLength()), weights);
    }

    const DWORD keys[3][2] = {{GetPrimaryKey(), theirs.GetPrimaryKey()},
                              {GetSecondaryKey(), theirs.GetSecondaryKey()},
                              {GetTertiaryKey(), theirs.GetTertiaryKey()}};
    for (const auto& pair : keys) {
        if (pair[0] == kAnyKey || pair[1] == kAnyKey)
            return 0;
        if (pair[0] != pair[1])
            return pair[0] < pair[1] ? -1 : 1;
    }
    return 0;
}

CString CCatalogueItem::GetItemName() const
{
    return m_name;
}

CString CCatalogueItem::GetSortName() const
{
    return m_name;
}

void CCatalogueItem::CountInsertion(CFileListInternal& list) const
{
    catalogue::UpdateUserHeader(list, m_lock, [](BYTE* header) {
        catalogue::PutU32(header + catalogue::kInsertedCountAt, catalogue::GetU32(header + catalogue::kInsertedCountAt) + 1);
    });
}

namespace catalogue {

ULONGLONG GetU64(const BYTE* p)
{
    return static_cast<ULONGLONG>(GetU32(p)) | (static_cast<ULONGLONG>(GetU32(p + 4)) << 32);
}

DWORD GetU32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

void PutU64(BYTE* p, ULONGLONG v)
{
    PutU32(p, static_cast<DWORD>(v));
    PutU32(p + 4, static_cast<DWORD>(v >> 32));
}

void PutU32(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace catalogue
