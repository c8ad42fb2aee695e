// What items do once inserted: the count in the user header and the parent
// directories.
#include <chrono>
#include <functional>
#include <thread>

#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatSync.h"
#include "CatalogueFixture.h"
#include "ParentDirectories.h"
#include "UserHeaderCounts.h"

namespace {

constexpr DWORD kCountAt = 2056;

std::vector<std::pair<std::string, int>> Entries(std::initializer_list<std::pair<const char*, int>> list)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [name, type] : list)
        out.emplace_back(name, type);
    return out;
}

}  // namespace

using ItemInsertion = CatalogueFixture;

TEST_F(ItemInsertion, CountsAt2056OnlyForItsOwnIndex)
{
    struct Case {
        const char* what;
        std::function<void(CFileListInternal&)> run;
        ULONGLONG added;
        ULONGLONG newItems;  // items the list gains
    };
    const Case cases[] = {
        {"sync appended (start-block index)", [](CFileListInternal& l) { CCatSync s(1, 0, 0); ASSERT_EQ(l.Append(s), 0u); }, 1, 1},
        // The extent and the parent directory "0" it makes.
        {"extent appended (path index)", [](CFileListInternal& l) { CCatExtent e(1, CString(u"0/x"), 1, 0, 0, 0); ASSERT_EQ(l.Append(e), 0u); }, 2, 2},
        // A directory is only in the path index, and counts there.
        {"directory appended", [](CFileListInternal& l) { CCatDirectory d(CString(u"d"), 0, 0); ASSERT_EQ(l.Append(d), 0u); }, 1, 1},
        {"directory, index 0", [](CFileListInternal& l) { CCatDirectory d(CString(u"d"), 0, 0); d.PostInsert(l, {}, 0); }, 0, 0},
        {"directory, index 1", [](CFileListInternal& l) { CCatDirectory d(CString(u"d"), 0, 0); d.PostInsert(l, {}, 1); }, 1, 0},
        {"sync, index 1", [](CFileListInternal& l) { CCatSync s(1, 0, 0); s.PostInsert(l, {}, 1); }, 0, 0},
        {"extent, index 0", [](CFileListInternal& l) { CCatExtent e(1, CString(u"0/a/b"), 1, 0, 0, 0); e.PostInsert(l, {}, 0); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONGLONG before = U32At(kCountAt), items = m_list.GetCount();
        c.run(m_list);
        EXPECT_EQ(U32At(kCountAt), before + c.added);
        EXPECT_EQ(m_list.GetCount(), items + c.newItems);
    }
}

// Two items inserted at once, each under its own lock, update the counts of one list
// in turn: the read, change and write of one never straddle the other's.
TEST_F(ItemInsertion, CountUpdatesOfTwoItemsAtOnceAreNotLost)
{
    constexpr int kEach = 50;
    auto count = [this] {
        CCriticalSection itemLock;
        for (int i = 0; i < kEach; ++i)
            catalogue::UpdateUserHeader(m_list, itemLock, [](BYTE* header) {
                const DWORD before = catalogue::GetU32(header + kCountAt);
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // the other goes on meanwhile
                catalogue::PutU32(header + kCountAt, before + 1);
            });
    };
    std::thread first(count), second(count);
    first.join();
    second.join();
    EXPECT_EQ(U32At(kCountAt), 2u * kEach);
}

TEST_F(ItemInsertion, MakesTheMissingParentDirectoriesInOrder)
{
    CCatExtent first(1, CString(u"0/a/b/c.txt"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(first), ERROR_SUCCESS);
    // Created outermost first: records 1, 2 and 3 after the file's.
    const char* created[] = {"0", "0/a", "0/a/b"};
    for (DWORD slot = 1; slot <= 3; ++slot) {
        CFileListPointer p(m_list, m_list.GetPage(0), slot);
        EXPECT_EQ(Text(CCatalogueItem::FromFile(*p.Get()).GetItemName()), created[slot - 1]);
    }

    // The previous path is 0/a/b; they share 0/a/ and only 0/a/x is missing.
    CCatExtent second(2, CString(u"0/a/x/y.txt"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(second), ERROR_SUCCESS);
    // A path that is a prefix of the previous one (0/a under 0/a/x) makes nothing.
    CCatExtent third(3, CString(u"0/a/z.txt"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(third), ERROR_SUCCESS);
    EXPECT_EQ(PathIndex(), Entries({{"0", 5}, {"0/a", 5}, {"0/a/b", 5}, {"0/a/b/c.txt", 9}, {"0/a/x", 5},
                                    {"0/a/x/y.txt", 9}, {"0/a/z.txt", 9}}));
    EXPECT_EQ(m_list.GetCount(), 7u);
}

TEST_F(ItemInsertion, DirectoriesGetTheGivenTime)
{
    CCatExtent file(1, CString(u"0/t.txt"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(file), ERROR_SUCCESS);
    auto at = m_list.find(CCatSearch(CString(u"0/t.txt"), CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey), 1);
    InsertParentDirectories(m_list, CString(u"0/q/r"), 0x1234, at, true);  // the name is the path
    CFileListPointer p = m_list.find(CCatSearch(CString(u"0/q/r"), CPathCmp::kAnyKey, CPathCmp::kAnyKey,
                                                CPathCmp::kAnyKey), 1).Pointer();
    EXPECT_EQ(p.As<CCatDirectory>()->GetFileTime(), 0x1234u);
    EXPECT_EQ(PathIndex(), Entries({{"0", 5}, {"0/q", 5}, {"0/q/r", 5}, {"0/t.txt", 9}}));
}

// A path equal to the previous one makes nothing, and clears the flags 0x20 and 0x40
// of that path's directory.
TEST_F(ItemInsertion, RevivesAFlaggedDirectory)
{
    CCatExtent top(1, CString(u"0/top.txt"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(top), ERROR_SUCCESS);
    CCatDirectory hidden(CString(u"0/r"), 5, 0x20), other(CString(u"0/q"), 5, 0x40);
    ASSERT_EQ(m_list.Append(hidden), ERROR_SUCCESS);
    ASSERT_EQ(m_list.Append(other), ERROR_SUCCESS);
    CCatExtent inside(2, CString(u"0/r/f1"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(inside), ERROR_SUCCESS);  // after the directory 0/r itself
    const auto expected = Entries({{"0", 5}, {"0/q", 0x45}, {"0/r", 5}, {"0/r/f1", 9}, {"0/top.txt", 9}});
    EXPECT_EQ(PathIndex(), expected);
    m_list.Close();
    ASSERT_EQ(m_list.Open(m_folder + "/catalogue.db", Allocator(), false), ERROR_SUCCESS);
    EXPECT_EQ(PathIndex(), expected);  // the type byte was written into the record
}

// The directories above a name whose own item is not inserted: those missing are made
// with the given time, outermost first, a file of a directory's name being no
// directory; those there keep their time. The name's item inserted then makes none.
TEST_F(ItemInsertion, MakesTheDirectoriesAboveANameWithTheGivenTime)
{
    CCatExtent file(1, CString(u"0/a/b"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(file), ERROR_SUCCESS);  // makes 0 and 0/a, at the time of the insertion
    const auto timeOf = [this](const char16_t* name) {
        CFileListPointer p = FindDirectory(m_list, CString(name));
        return p.IsNull() ? ~0ULL : p.As<CCatDirectory>()->GetFileTime();
    };
    const ULONGLONG made = timeOf(u"0/a");
    EXPECT_NE(made, 0u);
    EXPECT_TRUE(FindDirectory(m_list, CString(u"0/a/b")).IsNull());

    InsertDirectoriesAbove(m_list, CString(u"0/a/b/c/x.bin"), 0);
    CCatExtent inside(2, CString(u"0/a/b/c/x.bin"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(inside), ERROR_SUCCESS);
    EXPECT_EQ(PathIndex(), Entries({{"0", 5}, {"0/a", 5}, {"0/a/b", 9}, {"0/a/b", 5}, {"0/a/b/c", 5},
                                    {"0/a/b/c/x.bin", 9}}));
    EXPECT_EQ(timeOf(u"0/a"), made);
    EXPECT_EQ(timeOf(u"0/a/b"), 0u);
    EXPECT_EQ(timeOf(u"0/a/b/c"), 0u);
    EXPECT_EQ(U32At(kCountAt), 6u);
}
