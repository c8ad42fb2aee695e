/*
 * Supplies what the catalogue items share: recognising an item's class, lending out its name,
 * comparing two items, counting insertions and packing integers into bytes. A comparison turns
 * both items into sort keys and leaves the ordering to CompareSortKeys. Class recognition goes
 * from a cheap exact test to dynamic_cast, so the common case stays fast.
 */
#include "CatalogueItem.h"

#include <typeinfo>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatSync.h"
#include "CatalogueOrder.h"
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
    // Comparing addresses skips any comparison of type names. Type information duplicated in
    // another shared library has a different address and gives null, so callers need a fallback.
    return &type == &typeid(T) ? static_cast<const T*>(&file) : nullptr;
}

}  // namespace

namespace catalogue {

const CCatalogueItem* OwnClass(const CFileListFile& file)
{
    const std::type_info& type = typeid(file);
    const CCatalogueItem* item = AsOwn<CCatExtent>(file, type);
    // The tests stop at the first match: an extent costs one address comparison, a sync item five.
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

const CCatalogueItem* OwnClassOfAnyCopy(const CFileListFile& file)
{
    // typeid gives the object's actual class, so a subclass of these five still ends in null here.
    const std::type_info& type = typeid(file);
    if (type == typeid(CCatExtent))
        return static_cast<const CCatExtent*>(&file);
    if (type == typeid(CCatArchive))
        return static_cast<const CCatArchive*>(&file);
    if (type == typeid(CCatDirectory))
        return static_cast<const CCatDirectory*>(&file);
    if (type == typeid(CCatSearch))
        return static_cast<const CCatSearch*>(&file);
    if (type == typeid(CCatSync))
        return static_cast<const CCatSync*>(&file);
    return nullptr;
}

const CString& ItemName(const CCatalogueItem& item, CString& scratch)
{
    // The reference returned points into the item or into scratch, so both must outlive its use.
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
    if (const CCatalogueItem* own = catalogue::OwnClass(file))
        return *own;
    // By the interface: items may come from another shared library, with type
    // information of their own.
    if (const auto* item = dynamic_cast<const CCatalogueItem*>(&file))
        return *item;
    // Thrown as a DWORD value, so a handler has to catch DWORD.
    throw DWORD(ERROR_INVALID_PARAMETER);
}

int CCatalogueItem::Compare(const CFileListFile& other, int collate, int mode) const
{
    // This item becomes the first key. That matters, because CompareSortKeys takes the compare
    // length from the first key alone.
    const CCatalogueItem& theirs = FromFile(other);
    // The keys only point at the names, which may live in these strings, so the strings must
    // outlast the comparison. Two are needed, or the second name would overwrite the first.
    CString scratchMine, scratchTheirs;
    CFileListSortKey mine, their;
    catalogue::SortKeyOf(*this, scratchMine, mine);
    catalogue::SortKeyOf(theirs, scratchTheirs, their);
    return catalogue::CompareSortKeys(mine, their, collate, mode);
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
    // The count is an unsigned 32-bit value in the header, changed in place; after 0xFFFFFFFF it
    // wraps to 0.
    catalogue::UpdateUserHeader(list, m_lock, [](BYTE* header) {
        catalogue::PutU32(header + catalogue::kInsertedCountAt, catalogue::GetU32(header + catalogue::kInsertedCountAt) + 1);
    });
}

namespace catalogue {

ULONGLONG GetU64(const BYTE* p)
{
    // The low half comes first: 0x0000000100000002 is stored as 02 00 00 00 01 00 00 00.
    return static_cast<ULONGLONG>(GetU32(p)) | (static_cast<ULONGLONG>(GetU32(p + 4)) << 32);
}

DWORD GetU32(const BYTE* p)
{
    // Each byte is widened before its shift; left as a BYTE it would be promoted to signed int,
    // and 0x80 shifted by 24 doesn't fit there.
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
