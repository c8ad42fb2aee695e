// The stored form of each catalogue item: type bytes, flags, data blocks and keys,
// and rebuilding items from their records with the service's allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatSync.h"
#include "qzservice/Catalogue.h"

namespace {

// Checks the exact bytes, type bytes and keys of catalogue items against values written out by
// hand. Block copies what an item would store, while Le and Cat build the expected bytes field by
// field, so a moved or resized field shows up as a vector mismatch. The tests go from fixed
// layouts to the choice of indexes, the type bytes an item accepts, the optional archive times and
// the size of a part. The last one saves items into a buffer and has the service's allocator
// rebuild them from the first byte.
std::vector<BYTE> Block(CCatalogueItem& item)
{
    const auto* p = static_cast<const BYTE*>(item.GetSaveData());
    return std::vector<BYTE>(p, p + item.GetSaveDataSize());
}

// Writes the low byte first: Le(0x11121314, 4) gives 14 13 12 11. The count must stay within 8, as
// a shift by 64 bits or more is undefined.
std::vector<BYTE> Le(ULONGLONG v, int bytes)
{
    std::vector<BYTE> out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
    return out;
}

std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One expected row. The item is built by a function, so each is constructed inside the loop and
// read through the base class. The type byte holds the kind in its low four bits and the flags in
// the high four: directory kind 5 with flag 0x40 gives 0x45.
struct Layout {
    const char* what;
    std::function<std::unique_ptr<CCatalogueItem>()> make;
    int type;
    int typeWithFlags;
    std::vector<BYTE> block;
    ULONGLONG startBlock;
    DWORD keyA, keyB, keyC;  // tertiary, primary, secondary
};

// Expected where an item sets no key of its own: all three keys of a directory, but only the
// tertiary and secondary keys of a sync.
constexpr DWORD kAny = CPathCmp::kAnyKey;

}  // namespace

TEST(CatalogueItemLayout, TypeBytesBlocksAndKeys)
{
    // Optional values change both block and flags. A sync with neither count nor sequence number
    // stores 8 bytes under 68 (4 + 0x40); either one being non-zero gives 20 bytes under 100 (4 +
    // 0x60). An archive of size 0 stores the alternative size 777, while size 100 is kept.
    // Distinct keys such as 0xA1, 0xB2 and 0xC3 make a swapped pair fail.
    const Layout layouts[] = {
        {"extent", [] { return std::make_unique<CCatExtent>(0x0102030405060708, CString(u"0/e"), 0x11121314, 0xA1, 0xB2, 0xC3); },
         9, 9, Cat({Le(0x0102030405060708, 8), Le(0x11121314, 4), Le(0, 4), Le(1, 4), Le(0xA1, 4), Le(0xB2, 4), Le(0xC3, 4)}),
         0x0102030405060708, 0xA1, 0xB2, 0xC3},
        {"directory", [] { return std::make_unique<CCatDirectory>(CString(u"0/d"), 0x0A0B0C0D0E0F1011, 0x40); },
         5, 0x45, Le(0x0A0B0C0D0E0F1011, 8), 0, kAny, kAny, kAny},
        {"sync without values", [] { return std::make_unique<CCatSync>(7, 0, 0); },
         4, 68, Le(7, 8), 7, kAny, 0, kAny},
        {"sync with a byte count", [] { return std::make_unique<CCatSync>(7, 9, 0); },
         4, 100, Cat({Le(7, 8), Le(9, 8), Le(0, 4)}), 7, kAny, 0, kAny},
        {"sync with a sequence number", [] { return std::make_unique<CCatSync>(7, 0, 3); },
         4, 100, Cat({Le(7, 8), Le(0, 8), Le(3, 4)}), 7, kAny, 3, kAny},
        {"search", [] { return std::make_unique<CCatSearch>(CString(u"0/s"), 0xA1, 0xB2, 0xC3, 2, false); },
         10, 10, Cat({Le(0, 8), Le(0xA1, 4), Le(0xB2, 4), Le(0xC3, 4), Le(0, 4), Le(2, 8), Le(0, 1)}), 0, 0xA1, 0xB2, 0xC3},
        {"archive, alternative size, no time", [] { return std::make_unique<CCatArchive>(5, CString(u"0/a"), 0, 777, 0); },
         0, 0, Cat({Le(5, 8), Le(777, 8), Le(0, 8), Le(0, 4), Le(0, 4), Le(1, 4)}), 5, 0, 0, 1},
        {"archive with a modification time", [] { return std::make_unique<CCatArchive>(5, CString(u"0/a"), 100, 777, 0x99); },
         0, 0x40, Cat({Le(5, 8), Le(100, 8), Le(0, 8), Le(0, 4), Le(0, 4), Le(1, 4), Le(0x99, 8)}), 5, 0, 0, 1},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        auto item = l.make();
        EXPECT_EQ(item->GetObjectType(false), l.type);
        EXPECT_EQ(item->GetObjectType(true), l.typeWithFlags);
        EXPECT_EQ(Block(*item), l.block);
        EXPECT_EQ(item->GetStartBlock(), l.startBlock);
        EXPECT_EQ(item->GetTertiaryKey(), l.keyA);
        EXPECT_EQ(item->GetPrimaryKey(), l.keyB);
        EXPECT_EQ(item->GetSecondaryKey(), l.keyC);
        EXPECT_EQ(item->GetItemName(), item->GetSortName());
    }
}

// The argument is the index number: extents and directories go into index 1 only, syncs into index
// 0 only, and archives into both.
TEST(CatalogueItemLayout, QueryInsertChoosesTheIndexes)
{
    CCatExtent e(0, CString(u"0/e"), 1, 0, 0, 0);
    CCatDirectory d(CString(u"0/d"), 0, 0);
    CCatSync s(0, 0, 0);
    CCatArchive a(0, CString(u"0/a"), 1, 1, 0);
    EXPECT_FALSE(e.QueryInsert(0));
    EXPECT_TRUE(e.QueryInsert(1));
    EXPECT_FALSE(d.QueryInsert(0));
    EXPECT_TRUE(d.QueryInsert(1));
    EXPECT_TRUE(s.QueryInsert(0));
    EXPECT_FALSE(s.QueryInsert(1));
    EXPECT_TRUE(a.QueryInsert(0));
    EXPECT_TRUE(a.QueryInsert(1));
}

TEST(CatalogueItemLayout, AcceptObjectTypeTakesOnlyItsOwnBytes)
{
    // Kind 5 with no flag, with 0x20 or with 0x40. Both flags together, 0x65, are refused.
    const std::vector<int> directory{5, 37, 69};
    // The archive kind is 0, so the byte is the flags alone. The multiples of 16 left out are 48,
    // 112, 176 and 240, which are those with 0x10 and 0x20 both set.
    const std::vector<int> archive{0, 16, 32, 64, 80, 96, 128, 144, 160, 192, 208, 224};
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        // New items for each byte, so that flags accepted in one round cannot hide a wrong change
        // in the next.
        CCatDirectory d(CString(u"0/d"), 0, 0x20);
        const bool dirAccepts = std::find(directory.begin(), directory.end(), byte) != directory.end();
        EXPECT_EQ(d.AcceptObjectType(static_cast<BYTE>(byte)), dirAccepts);
        EXPECT_EQ(d.GetFlags(), dirAccepts ? (byte & 0xF0) : 0x20);  // a refusal changes nothing

        // The time 42 gives the archive flag 0x40 from the start, which is what a refused byte
        // must leave in place.
        CCatArchive a(0, CString(u"0/a"), 1, 1, 42);
        const bool archiveAccepts = std::find(archive.begin(), archive.end(), byte) != archive.end();
        EXPECT_EQ(a.AcceptObjectType(static_cast<BYTE>(byte)), archiveAccepts);
        EXPECT_EQ(a.GetFlags(), archiveAccepts ? byte : 0x40);
    }
}

// The fixed part takes 36 bytes and each time that is set adds 8. Flag 0x40 marks the modification
// time and 0x80 the second time. With both, the second time lies at offset 44; alone, it moves up
// to offset 36, so a reader needs the flags to tell which time is there.
TEST(CatalogueItemLayout, ArchiveTimesArePacked)
{
    CCatArchive both(1, CString(u"0/a"), 10, 10, 0x1111);
    both.SetSecondTime(0x2222);
    EXPECT_EQ(both.GetFlags(), 0xC0);
    EXPECT_EQ(both.GetSaveDataSize(), 52u);
    EXPECT_EQ(both.GetModificationTime(), 0x1111u);
    EXPECT_EQ(both.GetSecondTime(), 0x2222u);
    const std::vector<BYTE> bothBlock = Block(both);
    EXPECT_EQ(std::vector<BYTE>(bothBlock.begin() + 44, bothBlock.end()), Le(0x2222, 8));

    CCatArchive second(1, CString(u"0/a"), 10, 10, 0);
    second.SetSecondTime(0x2222);
    EXPECT_EQ(second.GetFlags(), 0x80);
    EXPECT_EQ(second.GetSaveDataSize(), 44u);
    EXPECT_EQ(second.GetModificationTime(), 0u);
    EXPECT_EQ(second.GetSecondTime(), 0x2222u);
    const std::vector<BYTE> secondBlock = Block(second);
    EXPECT_EQ(std::vector<BYTE>(secondBlock.begin() + 36, secondBlock.end()), Le(0x2222, 8));

    second.SetKeys(3, 4, 5);
    second.SetSegmentSize(4096);
    EXPECT_EQ(second.GetPartNumber(), 3u);
    EXPECT_EQ(second.GetPrimaryKey(), 4u);
    EXPECT_EQ(second.GetVersion(), 5u);
    EXPECT_EQ(second.GetSegmentSize(), 4096u);
}

TEST(CatalogueItemLayout, PartBytes)
{
    struct Case {
        ULONGLONG size, segment;
        DWORD part;
        ULONGLONG bytes;
    };
    // With d = segment * part, parts count from 0: part 2 starts at 8192 and has 10000 - 8192 =
    // 1808 bytes left, while part 1 has 5904 left and is cut to 4096. In the last row d would be
    // 2^65.
    const Case cases[] = {
        {10000, 4096, 2, 1808},   // the last part
        {10000, 4096, 3, 10000},  // d = 12288 is not below the size
        {10000, 4096, 1, 4096},   // a whole segment
        {10000, 0, 5, 10000},     // no segments
        {0, 4096, 1, 4096},       // no size
        {10000, 1ULL << 62, 8, 10000},  // d beyond 64 bits lies beyond the size
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCatArchive::PartBytes(c.size, c.segment, c.part), c.bytes) << c.size << "/" << c.segment << "/" << c.part;
    CCatArchive a(0, CString(u"0/a"), 10000, 10000, 0);
    a.SetSegmentSize(4096);
    a.SetKeys(2, 0, 1);
    EXPECT_EQ(a.GetPartBytes(), 1808u);
}

// The service's allocator rebuilds each stored item from its type byte: the rebuilt
// item loads the record and stores it again unchanged.
TEST(CatalogueItemLayout, AllocatorRebuildsEveryStoredKind)
{
    std::vector<std::unique_ptr<CCatalogueItem>> items;
    items.push_back(std::make_unique<CCatExtent>(9, CString(u"0/e"), 3, 1, 2, 3));
    items.push_back(std::make_unique<CCatDirectory>(CString(u"0/d"), 77, 0x20));
    items.push_back(std::make_unique<CCatSync>(7, 0, 0));
    items.push_back(std::make_unique<CCatSync>(7, 0, 5));  // flags 0x60: the 20-byte block
    items.push_back(std::make_unique<CCatArchive>(4, CString(u"0/a"), 10, 10, 0));
    // Held as an archive until the second time is set, which brings the flags to 0xC0 and the
    // block to 52 bytes.
    auto both = std::make_unique<CCatArchive>(4, CString(u"0/b"), 10, 10, 99);
    both->SetSecondTime(100);
    items.push_back(std::move(both));
    for (auto& item : items) {
        SCOPED_TRACE(int(item->GetObjectType(true)));
        // Save is given no buffer size, so the buffer must be large enough beforehand: 5 bytes,
        // two for each character of the name, and the data block. The extent "0/e" needs 5 + 6 +
        // 32 = 43.
        std::vector<BYTE> stored(5 + 2 * item->GetItemName().GetLength() + item->GetSaveDataSize());
        ASSERT_TRUE(item->Save(stored.data()));
        EXPECT_EQ(stored[0], item->GetObjectType(true));
        std::unique_ptr<CFileListFile> rebuilt(qz::AllocateCatalogueItem(stored[0]));
        ASSERT_NE(rebuilt, nullptr);
        ASSERT_TRUE(rebuilt->Load(stored.data(), stored.size()));
        EXPECT_EQ(rebuilt->Hash(), item->Hash());
        EXPECT_EQ(CCatalogueItem::FromFile(*rebuilt).GetItemName(), item->GetItemName());
    }
    EXPECT_EQ(qz::AllocateCatalogueItem(CCatSearch::kType), nullptr);  // never stored
    // 0x15 has the directory's kind but a flag that directories do not accept, so the kind alone
    // is not enough to get an item.
    EXPECT_EQ(qz::AllocateCatalogueItem(5 | 0x10), nullptr);
}
