/*
 * Defines the order of catalogue items, whether they are live objects or stored records. Both
 * forms are reduced to a CFileListSortKey, so CompareSortKeys can order them without rebuilding an
 * item from its record. The keys borrow their names from the item, the scratch string or the
 * record, whose storage must stay valid and unchanged while a key is in use. A record that fails
 * the size or type checks yields no key, and the caller must then open the item itself.
 */
#include "CatalogueOrder.h"

#include <cstring>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSync.h"
#include "CatalogueItem.h"
#include "ItemNames.h"
#include "PathCollation.h"

namespace catalogue {

namespace {

// Record layout: type byte, u32 name units, the name, the data block.
constexpr std::size_t kHeadBytes = 5;

DWORD U32At(const BYTE* p)
{
    // Copied rather than read through a cast pointer: the fields follow a 5-byte head, so they may
    // be unaligned.
    DWORD v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

ULONGLONG U64At(const BYTE* p)
{
    ULONGLONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void SetKeys(CFileListSortKey& key, DWORD primary, DWORD secondary, DWORD tertiary)
{
    key.keys[0] = primary;
    key.keys[1] = secondary;
    key.keys[2] = tertiary;
}

void FillSortKey(const CCatalogueItem& item, const CString& name, CFileListSortKey& key)
{
    // No copy is made here; changing or destroying the string leaves the key dangling.
    key.name = reinterpret_cast<const BYTE*>(name.GetString());
    key.units = static_cast<std::size_t>(name.GetLength());
    key.startBlock = item.GetStartBlock();
    key.compareLength = item.GetCompareLength();
    SetKeys(key, item.GetPrimaryKey(), item.GetSecondaryKey(), item.GetTertiaryKey());
    key.caseSensitive = item.IsCaseSensitive();
}

}  // namespace

void SortKeyOf(const CCatalogueItem& item, CString& scratch, CFileListSortKey& key)
{
    FillSortKey(item, SortName(item, scratch), key);
}

bool OwnSortKey(const CFileListFile& file, CFileListSortKey& key)
{
    // The classes are compiled into the service and into each file system, so an item
    // may come from another shared library's copy of its class: known by its name.
    const CCatalogueItem* item = OwnClass(file);
    if (!item)
        item = OwnClassOfAnyCopy(file);
    // False tells the caller that the class is not one of this family, and the key is left
    // untouched.
    if (!item)
        return false;
    // Their sort name is the name they were built with.
    FillSortKey(*item, item->GetFileName(), key);
    return true;
}

bool RecordSortKey(const BYTE* record, std::size_t size, CFileListSortKey& key)
{
    // Every refusal in this function comes before the first write to key, so a false result leaves
    // it as it was.
    if (!record || size < kHeadBytes)
        return false;
    const BYTE type = record[0];
    const std::size_t units = U32At(record + 1);
    // Dividing the remaining size avoids overflow from doubling a corrupt unit count. A 25-byte
    // record has room for at most (25 - 5) / 2 = 10 units.
    if (units > (size - kHeadBytes) / 2)
        return false;
    const BYTE* data = record + kHeadBytes + 2 * units;
    const std::size_t dataSize = size - kHeadBytes - 2 * units;
    constexpr DWORD any = CPathCmp::kAnyKey;
    switch (type & 0x0F) {
    case CCatArchive::kType: {
        if ((type & 0x30) == 0x30)
            return false;
        // Each optional time adds 8 bytes to the fixed 36, and the size must match exactly.
        const std::size_t expected = 36 + ((type & CCatArchive::kFlagModificationTime) ? 8 : 0) +
                                     ((type & CCatArchive::kFlagSecondTime) ? 8 : 0);
        if (dataSize != expected)
            return false;
        key.startBlock = U64At(data);
        // The arguments are primary, secondary, tertiary, while the record keeps the tertiary key
        // first, at 24.
        SetKeys(key, U32At(data + 28), U32At(data + 32), U32At(data + 24));
        break;
    }
    case CCatSync::kType: {
        const bool values = (type & 0x20) != 0;
        if (dataSize != (values ? 20u : 8u))
            return false;
        key.startBlock = U64At(data);
        // kAnyKey in the second place ends the key comparison after the sequence number.
        SetKeys(key, values ? U32At(data + 16) : 0, any, any);
        break;
    }
    case CCatDirectory::kType:
        if ((type != CCatDirectory::kType && type != (CCatDirectory::kType | 0x20) &&
             type != (CCatDirectory::kType | 0x40)) ||
            dataSize != 8)
            return false;
        key.startBlock = 0;
        // With kAnyKey first, a directory matches any item of equal name, whatever that item's
        // keys are.
        SetKeys(key, any, any, any);
        break;
    case CCatExtent::kType:
        if (dataSize != 32)
            return false;
        key.startBlock = U64At(data);
        SetKeys(key, U32At(data + 24), U32At(data + 28), U32At(data + 20));
        break;
    default:
        return false;
    }
    // The name stays in the record and can start at an odd address, hence the byte pointer and the
    // count in units.
    key.name = record + kHeadBytes;
    key.units = units;
    key.compareLength = CPathCmp::kWholePath;
    key.caseSensitive = true;
    return true;
}

int CompareSortKeys(const CFileListSortKey& a, const CFileListSortKey& b, int collate, int mode)
{
    // Mode 0 orders by start block alone; mode 1 orders by name and then keys. Any other mode
    // calls everything equal.
    if (mode == 0)
        return a.startBlock < b.startBlock ? -1 : (a.startBlock > b.startBlock ? 1 : 0);
    if (mode != 1)
        return 0;
    // One case-insensitive side is enough to make the whole comparison ignore case, but collate 0
    // overrides both sides.
    const Weights weights = collate == 0                               ? Weights::Plain
                            : (a.caseSensitive && b.caseSensitive) ? Weights::CaseSensitive
                                                                   : Weights::CaseInsensitive;
    // Only the first key's compare length counts, so a search key has to be passed as a.
    const ULONGLONG length = a.compareLength;
    const int result = CompareUnits(a.name, a.units, b.name, b.units, length, weights);
    if (result != 0)
        return result;
    if (length != CPathCmp::kWholePath) {
        // A prefix search: a key exactly as long as its compare length sorts before
        // everything it is a prefix of.
        if (static_cast<ULONGLONG>(a.units) == length)
            return -1;
        // The key's own length differs from its compare length here, so the names are compared
        // again over all of the key's units. The three keys play no part in a prefix search.
        return CompareUnits(a.name, a.units, b.name, b.units, static_cast<ULONGLONG>(a.units), weights);
    }
    for (int k = 0; k < 3; ++k) {
        // A wildcard on either side ends the comparison, so later keys are ignored too: {5, any,
        // 7} equals {5, 2, 9}.
        if (a.keys[k] == CPathCmp::kAnyKey || b.keys[k] == CPathCmp::kAnyKey)
            return 0;
        if (a.keys[k] != b.keys[k])
            return a.keys[k] < b.keys[k] ? -1 : 1;
    }
    return 0;
}

unsigned RecordIndexes(const BYTE* record)
{
    // The result is a bit mask: 1 stands for index 0, 2 for index 1, and 3 for both.
    switch (record[0] & 0x0F) {
    case CCatArchive::kType:
        return 3;
    case CCatSync::kType:
        return 1;
    default:  // directories and extents
        return 2;
    }
}

bool IsFolderKey(const CFileListSortKey& key)
{
    if (!key.caseSensitive || key.compareLength != CPathCmp::kWholePath)
        return false;
    // A unit is NUL only if both of its bytes are zero; 0x0100 passes.
    for (std::size_t i = 0; i < key.units; ++i)
        if (key.name[2 * i] == 0 && key.name[2 * i + 1] == 0)
            return false;
    return true;
}

int CompareFolderNames(const BYTE* a, std::size_t na, const BYTE* b, std::size_t nb)
{
    // No unit weighs as another, and neither name holds a "/" or a NUL: the first
    // unit that differs decides by its weight, else the shorter name goes first.
    const std::size_t n = na < nb ? na : nb;
    // Equal units are skipped four at a time, then singly. For 10-unit names that first differ at
    // unit 6, the first loop stops at 4 and the second at 6.
    std::size_t i = 0;
    while (i + 4 <= n && std::memcmp(a + 2 * i, b + 2 * i, 8) == 0)
        i += 4;
    while (i < n && a[2 * i] == b[2 * i] && a[2 * i + 1] == b[2 * i + 1])
        ++i;
    if (i == n)
        return na < nb ? -1 : (na > nb ? 1 : 0);
    // The names may be unaligned inside a record, so the differing units are copied out before
    // they are weighed.
    char16_t ua, ub;
    std::memcpy(&ua, a + 2 * i, sizeof ua);
    std::memcpy(&ub, b + 2 * i, sizeof ub);
    // Both weights become int before the subtraction, so a smaller first weight gives a negative
    // result.
    return static_cast<int>(Weight(Weights::CaseSensitive, ua)) - static_cast<int>(Weight(Weights::CaseSensitive, ub));
}

}  // namespace catalogue
