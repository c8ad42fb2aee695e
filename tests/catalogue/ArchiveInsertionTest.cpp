// Archive items once inserted: the counts and byte sums of the user header, the
// earlier version they supersede (directly, through extents or through links), and
// the time their parent directories get.
#include <memory>
#include <vector>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatalogueFixture.h"

namespace {

constexpr DWORD kAny = CPathCmp::kAnyKey;

// A link item (type 1), as the service makes them: its link number at bytes 16 to 19
// of its data block, its keys elsewhere.
class LinkItem : public CCatalogueItem {
public:
    LinkItem() : CCatalogueItem(CString()) {}
    LinkItem(const CString& name, DWORD keyA, DWORD keyB, DWORD keyC, DWORD link) : CCatalogueItem(name)
    {
        catalogue::PutU32(m_data + 8, keyC);
        catalogue::PutU32(m_data + 12, keyA);
        catalogue::PutU32(m_data + 16, link);
        catalogue::PutU32(m_data + 20, keyB);
    }
    BYTE GetObjectType(bool) const override { return 1; }
    void* GetSaveData() override { return m_data; }
    DWORD GetSaveDataSize() const override { return sizeof m_data; }
    bool QueryInsert(int index) override { return index == 1; }
    ULONGLONG GetStartBlock() const override { return catalogue::GetU64(m_data); }
    void SetStartBlock(ULONGLONG block) override { catalogue::PutU64(m_data, block); }
    DWORD GetTertiaryKey() const override { return catalogue::GetU32(m_data + 12); }
    DWORD GetPrimaryKey() const override { return catalogue::GetU32(m_data + 20); }
    DWORD GetSecondaryKey() const override { return catalogue::GetU32(m_data + 8); }

private:
    BYTE m_data[24] = {};
};

CFileListFile* WithLinks(BYTE type)
{
    return (type & 0x0F) == 1 ? new LinkItem() : qz::AllocateCatalogueItem(type);
}

// An archive item of the given keys, as the service enters later versions.
class Archive : public CCatArchive {
public:
    Archive(const char16_t* name, ULONGLONG size, DWORD keyA, DWORD keyB, DWORD version)
        : CCatArchive(0, CString(name), size, size, 0x5555)
    {
        SetKeys(keyA, keyB, version);
    }
};

}  // namespace

class ArchiveInsertion : public CatalogueFixture {
protected:
    CFileListAllocator Allocator() const override { return WithLinks; }

    struct Counts {
        ULONGLONG items, archives, superseded, archiveBytes, supersededBytes;
        bool operator==(const Counts&) const = default;
    };
    Counts Now()
    {
        return {U32At(2056), U32At(2060), U32At(2064), U64At(2072), U64At(2080)};
    }
    // What appending the item changes.
    Counts Added(CFileListFile& item)
    {
        const Counts before = Now();
        EXPECT_EQ(m_list.Append(item), ERROR_SUCCESS);
        const Counts after = Now();
        return {after.items - before.items, after.archives - before.archives, after.superseded - before.superseded,
                after.archiveBytes - before.archiveBytes, after.supersededBytes - before.supersededBytes};
    }
};

TEST_F(ArchiveInsertion, FirstVersionCountsItself)
{
    CCatArchive v1(0, CString(u"0/f.mxf"), 10000, 10000, 0);
    // The item and its parent directory "0", made with it.
    EXPECT_EQ(Added(v1), (Counts{2, 1, 0, 10000, 0}));
}

TEST_F(ArchiveInsertion, ThirdVersionSupersedesTheSecond)
{
    Archive v2(u"0/f.mxf", 700, 0, 0, 2);
    EXPECT_EQ(Added(v2), (Counts{2, 1, 0, 700, 0}));  // no version 1 is there; "0" is made
    Archive v3(u"0/f.mxf", 900, 0, 0, 3);
    EXPECT_EQ(Added(v3), (Counts{2, 1, 1, 900, 700}));
    // Other keys or names are other files.
    Archive otherKeys(u"0/f.mxf", 50, 1, 0, 3);
    EXPECT_EQ(Added(otherKeys), (Counts{1, 1, 0, 50, 0}));
    Archive otherName(u"0/g.mxf", 50, 0, 0, 3);
    EXPECT_EQ(Added(otherName), (Counts{1, 1, 0, 50, 0}));
}

TEST_F(ArchiveInsertion, SupersedesThroughTheExtentsOfTheEarlierVersion)
{
    // Version 2 is an extent (key A 0) followed by its archive item (key A 1).
    CCatExtent extent(7, CString(u"0/v"), 1, 0, 5, 2);
    Archive archive(u"0/v", 500, 1, 5, 2);
    ASSERT_EQ(m_list.Append(extent), ERROR_SUCCESS);
    ASSERT_EQ(m_list.Append(archive), ERROR_SUCCESS);
    Archive v3(u"0/v", 800, 0, 5, 3);
    EXPECT_EQ(Added(v3), (Counts{2, 1, 1, 800, 500}));
}

TEST_F(ArchiveInsertion, SupersedesThroughLinks)
{
    // Version 2 is a link to the archive item with key B 7.
    LinkItem link(CString(u"0/l"), 0, 0, 2, 7);
    Archive target(u"0/l", 300, 0, 7, 1);
    ASSERT_EQ(m_list.Append(link), ERROR_SUCCESS);
    ASSERT_EQ(m_list.Append(target), ERROR_SUCCESS);
    Archive v3(u"0/l", 100, 0, 0, 3);
    EXPECT_EQ(Added(v3), (Counts{2, 1, 1, 100, 300}));
}

TEST_F(ArchiveInsertion, ALinkThatLeadsBackToItselfEndsTheWalk)
{
    // The second link names itself (key B 7, link 7): following it never reaches an
    // archive item, and the walk must end all the same.
    LinkItem first(CString(u"0/c"), 0, 0, 2, 7), loop(CString(u"0/c"), 0, 7, 1, 7);
    ASSERT_EQ(m_list.Append(first), ERROR_SUCCESS);
    ASSERT_EQ(m_list.Append(loop), ERROR_SUCCESS);
    Archive v3(u"0/c", 100, 0, 0, 3);
    EXPECT_EQ(Added(v3), (Counts{1, 1, 0, 100, 0}));
}

TEST_F(ArchiveInsertion, AChainOfLinksLongerThanTheWalkFollowsFindsNothing)
{
    // Version 2 links to key B 1, which links to key B 2, and so on; the archive item
    // stands at the end of the chain.
    const auto chain = [this](const char16_t* name, DWORD links) {
        std::vector<std::unique_ptr<LinkItem>> items;
        items.push_back(std::make_unique<LinkItem>(CString(name), 0, 0, 2, 1));
        for (DWORD i = 1; i < links; ++i)
            items.push_back(std::make_unique<LinkItem>(CString(name), 0, i, 1, i + 1));
        for (auto& item : items)
            EXPECT_EQ(m_list.Append(*item), ERROR_SUCCESS);
        Archive target(name, 300, 0, links, 1);
        EXPECT_EQ(m_list.Append(target), ERROR_SUCCESS);
    };
    chain(u"0/short", 10);
    Archive shortV3(u"0/short", 100, 0, 0, 3);
    EXPECT_EQ(Added(shortV3), (Counts{2, 1, 1, 100, 300}));
    chain(u"0/long", 100);
    Archive longV3(u"0/long", 100, 0, 0, 3);
    EXPECT_EQ(Added(longV3), (Counts{1, 1, 0, 100, 0}));
}

TEST_F(ArchiveInsertion, CountsAndByteSumsStopAtTheirLargestValue)
{
    BYTE header[CFileListInternal::kUserHeaderSize];
    ASSERT_EQ(m_list.GetUserHeader(header, sizeof header), ERROR_SUCCESS);
    catalogue::PutU32(header + 2060, 0xFFFFFFFFu);
    catalogue::PutU64(header + 2072, ~0ULL - 10);
    ASSERT_EQ(m_list.SetUserHeader(header, sizeof header), ERROR_SUCCESS);
    CCatArchive big(0, CString(u"0/big"), 100, 100, 0);
    ASSERT_EQ(m_list.Append(big), ERROR_SUCCESS);
    EXPECT_EQ(U32At(2060), 0xFFFFFFFFu);
    EXPECT_EQ(U64At(2072), ~0ULL);
}

TEST_F(ArchiveInsertion, ParentDirectoriesGetTheItemsTime)
{
    struct Case {
        const char16_t* name;
        ULONGLONG modification;
        ULONGLONG second;   // 0: none
        ULONGLONG expected; // 0: the current time
    };
    const Case cases[] = {
        {u"1/m/f", 0x1000, 0, 0x1000},
        {u"2/m/f", 0x1000, 0x2000, 0x1000},
        {u"3/m/f", 0, 0x2000, 0x2000},  // the 0x80 time, stored first
        {u"4/m/f", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(&c - cases));
        CCatArchive a(1, CString(c.name), 10, 10, c.modification);
        if (c.second)
            a.SetSecondTime(c.second);
        FILETIME before, after;
        GetSystemTimeAsFileTime(&before);
        ASSERT_EQ(m_list.Append(a), ERROR_SUCCESS);
        GetSystemTimeAsFileTime(&after);
        CString directory(c.name);
        directory = directory.Left(3);
        CFileListPointer p = m_list.find(CCatSearch(directory, kAny, kAny, kAny), 1).Pointer();
        const ULONGLONG time = p.As<CCatDirectory>()->GetFileTime();
        if (c.expected) {
            EXPECT_EQ(time, c.expected);
        } else {
            EXPECT_GE(time, FileTimeToU64(before));
            EXPECT_LE(time, FileTimeToU64(after));
        }
    }
}
