// The path collation and Compare of catalogue items.
#include <gtest/gtest.h>

#include <vector>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatalogueOrder.h"
#include "CatSearch.h"
#include "CatSync.h"
#include "PathCollation.h"

using catalogue::CompareText;
using catalogue::Weight;
using catalogue::Weights;

namespace {

constexpr DWORD kAny = CPathCmp::kAnyKey;

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

}  // namespace

TEST(PathCollation, Weights)
{
    struct Case {
        char16_t unit;
        WORD plain, sensitive, insensitive;
    };
    const Case cases[] = {
        {u'A', 65, 65, 65},   {u'B', 66, 67, 67},   {u'Z', 90, 115, 115}, {u'a', 97, 66, 65},
        {u'b', 98, 68, 67},   {u'z', 122, 116, 115}, {u'[', 91, 117, 117}, {u'`', 96, 122, 122},
        {u'0', 48, 48, 48},   {u'/', 47, 47, 47},   {u'{', 123, 123, 123}, {u'\u00E9', 0xE9, 0xE9, 0xE9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.unit));
        EXPECT_EQ(Weight(Weights::Plain, c.unit), c.plain);
        EXPECT_EQ(Weight(Weights::CaseSensitive, c.unit), c.sensitive);
        EXPECT_EQ(Weight(Weights::CaseInsensitive, c.unit), c.insensitive);
    }
}

TEST(PathCollation, CompareText)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        ULONGLONG limit;
        Weights w;
        int sign;
    };
    constexpr ULONGLONG kAll = CPathCmp::kWholePath;
    const Case cases[] = {
        {u"a", u"B", kAll, Weights::CaseSensitive, -1},
        {u"B", u"b", kAll, Weights::CaseSensitive, -1},
        {u"B", u"a", kAll, Weights::Plain, -1},
        {u"ABC", u"abc", kAll, Weights::CaseInsensitive, 0},
        {u"ABC", u"abc", kAll, Weights::CaseSensitive, -1},
        {u"a/b", u"a!", kAll, Weights::CaseSensitive, -1},  // "/" before every other unit
        {u"a/b", u"ab", kAll, Weights::Plain, -1},
        {u"a", u"a/b", kAll, Weights::CaseSensitive, -1},  // the end before "/"
        {u"_", u"z", kAll, Weights::CaseSensitive, 1},     // 0x5B..0x60 after the letters
        {u"abc", u"abd", 2, Weights::Plain, 0},
        {u"abc", u"xyz", 0, Weights::Plain, 0},
        {u"same", u"same", kAll, Weights::CaseSensitive, 0},
        {u"0/dir001/sub02/file000203.dat", u"0/dir001/sub02/file000204.dat", kAll, Weights::CaseSensitive, -1},
        {u"0/dir001/sub02/file000203.dat", u"0/dir001/sub02/file000204.dat", 24, Weights::CaseSensitive, 0},
        {u"0/dir001/sub02/fileA", u"0/dir001/sub02/filea", kAll, Weights::CaseInsensitive, 0},
        // U+FFFF is a unit like any other, not the end of the text.
        {u"a\uFFFF", u"a", kAll, Weights::Plain, 1},
        {u"a", u"a\uFFFFb", kAll, Weights::CaseSensitive, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(Sign(CompareText(c.a, c.b, c.limit, c.w)), c.sign);
        EXPECT_EQ(Sign(CompareText(c.b, c.a, c.limit, c.w)), -c.sign);
        // Texts of known length compare the same.
        EXPECT_EQ(Sign(CompareText(std::u16string_view(c.a), std::u16string_view(c.b), c.limit, c.w)), c.sign);
    }
}

TEST(CatalogueCompare, ByStartBlockInMode0)
{
    CCatExtent low(1, CString(u"0/z"), 1, 0, 0, 0), high(0xFFFFFFFFFFFFFFF0ULL, CString(u"0/a"), 1, 0, 0, 0);
    CCatSync sync(1, 0, 0);
    EXPECT_EQ(low.Compare(high, 0, 0), -1);
    EXPECT_EQ(high.Compare(low, 1, 0), 1);
    EXPECT_EQ(low.Compare(sync, 0, 0), 0);
    EXPECT_EQ(low.Compare(high, 1, 2), 0);  // any other mode
}

TEST(CatalogueCompare, ByPathAndKeysInMode1)
{
    CCatExtent upper(0, CString(u"B"), 1, 0, 0, 0), lower(0, CString(u"a"), 1, 0, 0, 0);
    EXPECT_LT(upper.Compare(lower, 0, 1), 0);  // plain: B before a
    EXPECT_GT(upper.Compare(lower, 1, 1), 0);  // collated: a before B

    // Case-insensitive when either side says so; then the keys decide, and an any-key
    // on either side makes the items equal.
    struct Case {
        DWORD a, b, c;  // the extent's keys
        int sign;
    };
    const CCatSearch key(CString(u"ABC"), 1, 2, 3, CPathCmp::kWholePath, false);
    const Case cases[] = {
        {1, 2, 3, 0}, {1, 3, 3, -1}, {1, 2, 2, 1}, {0, 2, 3, 1}, {1, 3, kAny, -1}, {1, kAny, 9, 0}, {kAny, 2, 3, 0},
    };
    for (const Case& c : cases) {
        CCatExtent abc(0, CString(u"abc"), 1, c.a, c.b, c.c);
        EXPECT_EQ(Sign(key.Compare(abc, 1, 1)), c.sign) << c.a << " " << c.b << " " << c.c;
    }
    const CCatSearch anyKeys(CString(u"ABC"), kAny, kAny, kAny, CPathCmp::kWholePath, false);
    CCatExtent abc(0, CString(u"abc"), 1, 1, 2, 3);
    EXPECT_EQ(anyKeys.Compare(abc, 1, 1), 0);
    // Case-sensitive on both sides: the names differ.
    CCatExtent other(0, CString(u"ABC"), 1, 1, 2, 3);
    EXPECT_GT(abc.Compare(other, 1, 1), 0);
}

TEST(CatalogueCompare, CompareLengthSearches)
{
    CCatExtent x(0, CString(u"0/x"), 1, 0, 0, 0), zero(0, CString(u"0"), 1, 0, 0, 0);
    // "0/" with compare length 2: equal for two units and exactly two units long.
    const CCatSearch prefix(CString(u"0/"), kAny, kAny, kAny, 2);
    EXPECT_EQ(prefix.Compare(x, 1, 1), -1);
    EXPECT_GT(prefix.Compare(zero, 1, 1), 0);
    // A longer name is compared over its own length; keys are not looked at.
    const CCatSearch longer(CString(u"0/abc"), 5, 5, 5, 2);
    EXPECT_LT(longer.Compare(x, 1, 1), 0);
    CCatExtent abc(0, CString(u"0/abc"), 1, 0, 0, 0);
    EXPECT_EQ(longer.Compare(abc, 1, 1), 0);
}

namespace {

class Foreign : public CFileListFile {
public:
    Foreign() : CFileListFile(CString(u"f")) {}
    int Compare(const CFileListFile&, int, int) const override { return 0; }
    BYTE GetObjectType(bool) const override { return 15; }
    void* GetSaveData() override { return nullptr; }
    DWORD GetSaveDataSize() const override { return 0; }
};

}  // namespace

TEST(CatalogueCompare, RefusesItemsOfAnotherKind)
{
    Foreign foreign;
    CCatExtent e(0, CString(u"0/x"), 1, 0, 0, 0);
    try {
        e.Compare(foreign, 1, 1);
        ADD_FAILURE() << "compared with a foreign item";
    } catch (DWORD error) {
        EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
    }
    EXPECT_THROW(CCatalogueItem::FromFile(foreign), DWORD);
    EXPECT_EQ(&CCatalogueItem::FromFile(e), &e);
}

// A list that compares stored records in place must order exactly as the items do:
// for every pair of items, one read back from its record (as the indexes do) answers
// the same as Compare of the two live items, in both modes and both collate flags,
// and a record enters the indexes its item asks for.
TEST(PathCollation, StoredRecordsCompareAsTheirItems)
{
    CCatArchive archive(7, CString(u"0/a/b"), 10, 10, 0x01D0000000000000ULL);
    archive.SetKeys(0, 0, 2);
    CCatArchive plainArchive(3, CString(u"0/a/b"), 10, 10, 0);
    CCatArchive twoTimes(4, CString(u"0/a/B"), 10, 10, 5);
    twoTimes.SetSecondTime(6);
    CCatDirectory directory(CString(u"0/a"), 5, 0);
    CCatDirectory flagged(CString(u"0/a/b"), 5, 0x40);
    CCatSync quiet(9, 0, 0);
    CCatSync counted(9, 100, 12);
    CCatExtent extent(5, CString(u"0/a/b"), 1, 0, 0, 2);
    CCatExtent other(5, CString(u"0/a!b"), 1, 3, 1, 1);
    CCatExtent nonAscii(2, CString(u"0/a/\u00e9\uffff"), 1, 0, 0, 1);
    const std::vector<CCatalogueItem*> stored{&archive, &plainArchive, &twoTimes, &directory, &flagged,
                                              &quiet,   &counted,      &extent,   &other,     &nonAscii};
    CCatSearch any(CString(u"0/a/b"), kAny, kAny, kAny);
    CCatSearch prefix(CString(u"0/a/"), kAny, kAny, kAny, 4);
    CCatSearch folded(CString(u"0/A/b"), 0, 0, 2, CPathCmp::kWholePath, false);
    std::vector<CCatalogueItem*> probes = stored;
    probes.insert(probes.end(), {&any, &prefix, &folded});

    for (CCatalogueItem* item : stored) {
        std::vector<BYTE> record(5 + 2 * item->GetFileName().GetLength() + item->GetSaveDataSize());
        ASSERT_TRUE(item->Save(record.data()));
        CFileListSortKey theirs;
        ASSERT_TRUE(catalogue::RecordSortKey(record.data(), record.size(), theirs)) << item->GetObjectType(true);
        // Opening places the record in the indexes its item would enter.
        EXPECT_EQ(catalogue::RecordIndexes(record.data()), (item->QueryInsert(0) ? 1u : 0u) | (item->QueryInsert(1) ? 2u : 0u))
            << int(item->GetObjectType(true));
        for (CCatalogueItem* probe : probes) {
            CFileListSortKey mine;
            ASSERT_TRUE(catalogue::OwnSortKey(*probe, mine));
            for (int mode = 0; mode < 2; ++mode)
                for (int collate = 0; collate < 2; ++collate)
                    EXPECT_EQ(Sign(catalogue::CompareSortKeys(mine, theirs, collate, mode)),
                              Sign(probe->Compare(*item, collate, mode)))
                        << "mode " << mode << " collate " << collate << " types "
                        << int(probe->GetObjectType(true)) << " " << int(item->GetObjectType(true));
        }
    }

    // Records the allocator would not rebuild are not read in place.
    const BYTE directoryWithFlag10[] = {0x15, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const BYTE extentTooShort[] = {0x09, 0, 0, 0, 0, 1, 2, 3};
    const BYTE nameTooLong[] = {0x05, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const BYTE link[] = {0x01, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    CFileListSortKey key;
    EXPECT_FALSE(catalogue::RecordSortKey(directoryWithFlag10, sizeof directoryWithFlag10, key));
    EXPECT_FALSE(catalogue::RecordSortKey(extentTooShort, sizeof extentTooShort, key));
    EXPECT_FALSE(catalogue::RecordSortKey(nameTooLong, sizeof nameTooLong, key));
    EXPECT_FALSE(catalogue::RecordSortKey(link, sizeof link, key));
}
