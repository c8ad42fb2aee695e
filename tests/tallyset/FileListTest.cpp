// Paged file lists: the two orders, searches, iterators, the user header, reopening
// and failures.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <unordered_map>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatSync.h"
#include "ListFixture.h"
#include "PathCollation.h"

namespace {

constexpr DWORD kAny = CPathCmp::kAnyKey;

std::vector<std::pair<DWORD, DWORD>> Offsets(CFileListInternal& list, int index)
{
    std::vector<std::pair<DWORD, DWORD>> out;
    for (auto it = list.begin(index); it != list.end(index); ++it) {
        const CFileListHashedOffset at = it.CheckOffset();
        out.emplace_back(at.page, at.offset);
    }
    return out;
}

}  // namespace

using FileList = ListFixture;

TEST_F(FileList, KeepsBothOrdersAndStepsBothWays)
{
    CCatSync late(500, 0, 0), early(100, 0, 0);
    CCatArchive b(300, CString(u"0/b.txt"), 10, 10, 0), a(100, CString(u"0/a.txt"), 10, 10, 0);
    CCatExtent x(50, CString(u"0/c/x.dat"), 1, 0, 0, 0);
    for (CFileListFile* item : std::initializer_list<CFileListFile*>{&late, &b, &early, &a, &x})
        ASSERT_EQ(m_list.Append(*item), ERROR_SUCCESS);

    // By start block; equal blocks keep the order they came in (the sync first).
    EXPECT_EQ(Names(0), (std::vector<std::string>{"Sync", "0/a.txt", "0/b.txt", "Sync"}));
    // By path, with the directories that the insertions made.
    const std::vector<std::string> byPath{"0", "0/a.txt", "0/b.txt", "0/c", "0/c/x.dat"};
    EXPECT_EQ(Names(1), byPath);
    EXPECT_EQ(m_list.GetCount(), 7u);

    std::vector<std::string> backwards;
    auto it = m_list.end(1);
    while (it != m_list.begin(1)) {
        --it;
        backwards.push_back(NameAt(it));
    }
    EXPECT_EQ(backwards, std::vector<std::string>(byPath.rbegin(), byPath.rend()));

    // Stepping off either end and asking where the end is are errors.
    EXPECT_THROW(--it, DWORD);
    auto end = m_list.end(1);
    EXPECT_THROW(++end, DWORD);
    EXPECT_THROW(end.CheckOffset(), DWORD);
    EXPECT_TRUE(m_list.end(0) == m_list.end(0));
    EXPECT_TRUE(m_list.begin(0) != m_list.end(0));
}

TEST_F(FileList, FindsWithTheKeysCompare)
{
    // Out of order on purpose: the path index sorts the keys B, C, A.
    CCatExtent f12(1, CString(u"0/f"), 1, 0, 1, 2), f21(2, CString(u"0/f"), 1, 0, 2, 1),
        f11(3, CString(u"0/f"), 1, 0, 1, 1), g(4, CString(u"0/g"), 1, 0, 1, 1);
    for (CCatExtent* e : {&f12, &f21, &f11, &g})
        ASSERT_EQ(m_list.Append(*e), ERROR_SUCCESS);
    auto blockAt = [&](const CFileListInternal::iterator& it) {
        CFileListPointer p = it.Pointer();
        return CCatalogueItem::FromFile(*p.Get()).GetStartBlock();
    };

    struct Case {
        const char16_t* name;
        DWORD a, b, c;
        ULONGLONG length;
        bool caseSensitive;
        ULONGLONG find;   // start block found, 0 for none
        ULONGLONG lower;  // start block of the lower bound, 0 for the end
    };
    const Case cases[] = {
        {u"0/f", 0, 1, 2, CPathCmp::kWholePath, true, 1, 1},
        {u"0/f", kAny, kAny, kAny, CPathCmp::kWholePath, true, 3, 3},  // first of the name
        {u"0/f", kAny, 2, kAny, CPathCmp::kWholePath, true, 2, 2},
        {u"0/F", kAny, kAny, kAny, CPathCmp::kWholePath, false, 3, 3},  // case-insensitive key
        {u"0/F", kAny, kAny, kAny, CPathCmp::kWholePath, true, 0, 3},   // "F" sorts just before "f"
        {u"0/e", kAny, kAny, kAny, CPathCmp::kWholePath, true, 0, 3},
        {u"0/", kAny, kAny, kAny, 2, true, 0, 3},  // prefix: before everything under "0/"
        {u"0/zz", kAny, kAny, kAny, CPathCmp::kWholePath, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(CString(c.name)));
        const CCatSearch key(CString(c.name), c.a, c.b, c.c, c.length, c.caseSensitive);
        const auto found = m_list.find(key, 1);
        EXPECT_EQ(found == m_list.end(1) ? 0 : blockAt(found), c.find);
        const auto lower = m_list.lower_bound(key, 1);
        EXPECT_EQ(lower == m_list.end(1) ? 0 : blockAt(lower), c.lower);
    }
}

TEST_F(FileList, IteratorsStayValidWhileItemsAreAdded)
{
    for (const char16_t* name : {u"0/a", u"0/m", u"0/z"}) {
        CCatExtent e(1, CString(name), 1, 0, 0, 0);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
    }
    const CCatSearch key(CString(u"0/m"), kAny, kAny, kAny);
    auto at = m_list.find(key, 1);
    ASSERT_TRUE(at != m_list.end(1));
    const CFileListHashedOffset where = at.CheckOffset();

    // Enough items to move every part of the tree around.
    for (int i = 0; i < 3000; ++i) {
        CString name;
        const char16_t* prefix = i % 2 ? u"0/b" : u"0/n";
        name.Format(u"%s%04d", prefix, i);
        CCatExtent e(1, name, 1, 0, 0, 0);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
    }
    EXPECT_EQ(at.CheckOffset(), where);
    EXPECT_EQ(NameAt(at), "0/m");
    auto next = at;
    ++next;
    EXPECT_EQ(NameAt(next), "0/n0000");
    auto prev = at;
    --prev;
    EXPECT_EQ(NameAt(prev), "0/b2999");
}

TEST_F(FileList, UserHeaderIsKeptWhole)
{
    std::vector<BYTE> header(CFileListInternal::kUserHeaderSize), read(header.size());
    ASSERT_EQ(m_list.GetUserHeader(read.data(), static_cast<DWORD>(read.size())), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<BYTE>(read.size(), 0));  // a new list's header is zero

    for (std::size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<BYTE>(i * 7 + 1);
    ASSERT_EQ(m_list.SetUserHeader(header.data(), static_cast<DWORD>(header.size())), ERROR_SUCCESS);
    Reopen();  // Close writes what is pending
    ASSERT_EQ(m_list.GetUserHeader(read.data(), static_cast<DWORD>(read.size())), ERROR_SUCCESS);
    EXPECT_EQ(read, header);

    EXPECT_EQ(m_list.GetUserHeader(read.data(), CFileListInternal::kUserHeaderSize + 1), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_list.SetUserHeader(nullptr, 16), DWORD(ERROR_INVALID_PARAMETER));
    m_list.Close();
    EXPECT_EQ(m_list.GetUserHeader(read.data(), 16), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(m_list.SetUserHeader(header.data(), 16), DWORD(ERROR_INVALID_HANDLE));
}

// Reopening places every item again: both orders come back exactly, equal items and
// any-keys included.
TEST_F(FileList, ReopenRebuildsTheSameOrders)
{
    std::mt19937 random(7);
    for (int i = 0; i < 5000; ++i) {
        CString name;
        name.Format(u"0/d%02u/f%03u", random() % 20, random() % 50);
        const DWORD keyB = random() % 4 == 0 ? kAny : random() % 3;
        if (i % 5 == 0) {
            CCatSync sync(random() % 100, i, 0);
            ASSERT_EQ(m_list.Append(sync), ERROR_SUCCESS);
        } else {
            CCatExtent e(random() % 100, name, 1, 0, keyB, 1);
            ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
        }
    }
    const auto count = m_list.GetCount();
    const auto byBlock = Offsets(m_list, 0);
    const auto byPath = Offsets(m_list, 1);
    Reopen();
    EXPECT_EQ(m_list.GetCount(), count);
    EXPECT_EQ(Offsets(m_list, 0), byBlock);
    EXPECT_EQ(Offsets(m_list, 1), byPath);
}

// Items that go in beside the one added before them (a member's record and extent
// under one name, keys a step up or down, equal items) take the fast way in: the
// path index must still be in order, equal items in the order they were added, and
// reopening must give the same order.
TEST_F(FileList, ItemsBesideTheLastOneKeepThePathOrder)
{
    std::mt19937 random(11);
    ULONGLONG serial = 0;
    auto add = [&](const CString& name, DWORD keyB) {
        CCatExtent e(serial++, name, 1, 0, keyB, 1);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
    };
    for (int i = 0; i < 3000; ++i) {
        CString name;
        name.Format(u"0/d%u/f%02u", random() % 3, random() % 30);
        const DWORD key = 1 + random() % 6;
        add(name, key);
        switch (random() % 4) {
        case 0: add(name, key - 1); break;  // just before it
        case 1: add(name, key + 1); break;  // just after it
        case 2: add(name, key); break;      // equal: after it
        default: break;
        }
    }
    auto check = [&] {
        std::unique_ptr<CCatalogueItem> previous;
        std::size_t extents = 0;
        for (auto it = m_list.begin(1); it != m_list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            if (item.GetObjectType(false) == CCatDirectory::kType)
                continue;
            ++extents;
            auto copy = std::make_unique<CCatExtent>(item.GetStartBlock(), item.GetItemName(), 1, 0,
                                                     item.GetPrimaryKey(), 1);
            if (previous) {
                const int c = previous->Compare(*copy, 1, 1);
                ASSERT_LE(c, 0) << Text(previous->GetItemName()) << " before " << Text(copy->GetItemName());
                if (c == 0) {
                    ASSERT_LT(previous->GetStartBlock(), copy->GetStartBlock());
                }
            }
            previous = std::move(copy);
        }
        EXPECT_EQ(extents, serial);
    };
    check();
    const auto byPath = Offsets(m_list, 1);
    Reopen();
    check();
    EXPECT_EQ(Offsets(m_list, 1), byPath);
}

// The name table answers what the search of the path index answers: the first item of
// the name, several items of one name and the directories the insertions made
// included, and the end for a name no item has; after reopening too.
TEST_F(FileList, FindsANameAsTheSearchDoes)
{
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
        CString name;
        name.Format(u"0/d%02u/f%03u", random() % 10, random() % 200);
        CCatExtent e(random() % 100, name, 1, 0, random() % 3, random() % 3);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
    }
    auto check = [&] {
        for (unsigned d = 0; d < 11; ++d) {
            for (unsigned f = 0; f < 201; f += 7) {
                CString name;
                name.Format(f < 200 ? u"0/d%02u/f%03u" : u"0/d%02u", d, f);
                SCOPED_TRACE(Text(name));
                const CCatSearch key(name, kAny, kAny, kAny);
                auto lower = m_list.lower_bound(key, 1);
                if (lower != m_list.end(1)) {
                    CFileListPointer p = lower.Pointer();
                    if (CCatalogueItem::FromFile(*p.Get()).GetItemName() != name)
                        lower = m_list.end(1);
                }
                const auto found = m_list.find_name(name, key);
                ASSERT_TRUE(found == lower);
            }
        }
    };
    check();
    Reopen();
    check();
}

// Between appends as well: an item that goes in before the first of its name is the
// answer from then on, by either form of the look-up. (The extents here make no
// directories, so that nothing else is looked up between an append and the check.)
TEST_F(FileList, FindsANameAsTheSearchDoesBetweenAppends)
{
    struct BareExtent : CCatExtent {
        using CCatExtent::CCatExtent;
        void PostInsert(CFileListInternal&, CFileListNodePointer node, int) override { node.Release(); }
    };
    std::mt19937 random(5);
    for (int i = 0; i < 2000; ++i) {
        CString name;
        name.Format(u"0/f%u", random() % 4);
        BareExtent e(i, name, 1, random() % 4, random() % 4, 3 - i * 4 / 2000);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
        SCOPED_TRACE(Text(name));
        const CCatSearch key(name, kAny, kAny, kAny);
        const auto lower = m_list.lower_bound(key, 1);
        ASSERT_TRUE(lower != m_list.end(1));
        ASSERT_EQ(NameAt(lower), Text(name));
        bool known = false;
        ASSERT_TRUE(m_list.find_name(name.view(), known) == lower);
        EXPECT_TRUE(known);
        ASSERT_TRUE(m_list.find_name(name, key) == lower);
    }
}

// The name table keeps part of each name's hash: two names that share that part must
// not answer for each other. The names here share the upper half of their hashes.
TEST_F(FileList, NamesThatShareTheirKeptHashAreFoundApart)
{
    struct BareExtent : CCatExtent {
        using CCatExtent::CCatExtent;
        void PostInsert(CFileListInternal&, CFileListNodePointer node, int) override { node.Release(); }
    };
    std::unordered_map<std::uint32_t, unsigned> seen;
    CString first, second;
    for (unsigned i = 0; second.IsEmpty(); ++i) {
        CString name;
        name.Format(u"0/n%u", i);
        const std::uint64_t hash = std::hash<std::u16string_view>{}(name.view());
        const auto [at, added] = seen.emplace(static_cast<std::uint32_t>(hash >> 32), i);
        if (added)
            continue;
        CString other;
        other.Format(u"0/n%u", at->second);
        if (std::hash<std::u16string_view>{}(other.view()) != hash) {
            first = other;
            second = name;
        }
    }
    BareExtent a(1, first, 1, 1, 1, 1);
    ASSERT_EQ(m_list.Append(a), ERROR_SUCCESS);
    bool known = true;
    EXPECT_FALSE(m_list.find_name(second.view(), known) != m_list.end(1) && known);

    BareExtent b(2, second, 1, 1, 1, 1);
    ASSERT_EQ(m_list.Append(b), ERROR_SUCCESS);
    for (const CString& name : {first, second}) {
        SCOPED_TRACE(Text(name));
        const CCatSearch key(name, kAny, kAny, kAny);
        const auto found = m_list.find_name(name, key);
        ASSERT_TRUE(found != m_list.end(1));
        EXPECT_EQ(NameAt(found), Text(name));
        known = true;
        const auto byName = m_list.find_name(name.view(), known);
        EXPECT_TRUE(!known || (byName != m_list.end(1) && NameAt(byName) == Text(name)));
    }
}

// Any-keys make Compare intransitive among items of one name. Names are compared
// first, so each name's items must still stand together, in name order, and be found.
TEST_F(FileList, IntransitiveKeysKeepNamesTogether)
{
    std::mt19937 random(11);
    const std::vector<std::u16string> names{u"0/a", u"0/b", u"0/c", u"0/d", u"0/e"};
    for (int i = 0; i < 4000; ++i) {
        const auto& name = names[random() % names.size()];
        auto key = [&] { return random() % 3 == 0 ? kAny : static_cast<DWORD>(random() % 5); };
        if (random() % 10 == 0) {
            CCatDirectory d(CString(name), 0, 0);
            ASSERT_EQ(m_list.Append(d), ERROR_SUCCESS);
        } else {
            CCatExtent e(i, CString(name), 1, key(), key(), key());
            ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
        }
    }
    std::vector<std::string> seen = Names(1);
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "0/a", "0/b", "0/c", "0/d", "0/e"}));

    for (const auto& name : names) {
        const CCatSearch any(CString(name), kAny, kAny, kAny);
        const auto found = m_list.find(any, 1);
        ASSERT_TRUE(found != m_list.end(1));
        EXPECT_EQ(NameAt(found), Text(CString(name)));
        auto before = found;
        --before;
        EXPECT_NE(NameAt(before), Text(CString(name)));  // the first of its name
        const CCatSearch exact(CString(name), 1, 2, 3);
        const auto hit = m_list.find(exact, 1);
        if (hit != m_list.end(1)) {
            EXPECT_EQ(NameAt(hit), Text(CString(name)));
        }
    }
}

namespace {

// An item of another kind than the catalogue's: its Compare cannot be answered by a
// catalogue item.
class Foreign : public CFileListFile {
public:
    Foreign() : CFileListFile(CString(u"foreign")) {}
    int Compare(const CFileListFile&, int, int) const override { return 0; }
    BYTE GetObjectType(bool) const override { return 15; }
    void* GetSaveData() override { return nullptr; }
    DWORD GetSaveDataSize() const override { return 0; }
};

CFileListFile* ForeignOrCatalogue(BYTE type)
{
    return type == 15 ? new Foreign() : qz::AllocateCatalogueItem(type);
}

class ThrowingExtent : public CCatExtent {
public:
    ThrowingExtent() : CCatExtent(1, CString(u"0/x"), 1, 0, 0, 0) {}
    void PostInsert(CFileListInternal&, CFileListNodePointer, int) override { throw DWORD(ERROR_DISK_FULL); }
};

}  // namespace

TEST_F(FileList, AnswersFailuresAsErrorNumbers)
{
    CFileListInternal other;
    EXPECT_EQ(other.Open(m_folder + "/missing.db", qz::AllocateCatalogueItem, false), DWORD(ERROR_FILE_NOT_FOUND));
    {
        std::ofstream junk(m_folder + "/junk.db");
        junk << std::string(8192, 'x');
    }
    EXPECT_EQ(other.Open(m_folder + "/junk.db", qz::AllocateCatalogueItem, false), DWORD(ERROR_FILE_CORRUPT));
    CCatExtent e(1, CString(u"0/a"), 1, 0, 0, 0);
    EXPECT_EQ(other.Append(e), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_TRUE(other.begin(1) == other.end(1));

    // A DWORD thrown by PostInsert reaches the caller of Append; the item is stored.
    ThrowingExtent throwing;
    try {
        m_list.Append(throwing);
        ADD_FAILURE() << "PostInsert's failure was lost";
    } catch (DWORD error) {
        EXPECT_EQ(error, DWORD(ERROR_DISK_FULL));
    }
    EXPECT_EQ(m_list.GetCount(), 1u);
}

TEST_F(FileList, ComparingWithAnItemOfAnotherKindFails)
{
    m_list.Close();
    ASSERT_EQ(m_list.Open(m_path, ForeignOrCatalogue, false), ERROR_SUCCESS);
    Foreign foreign;
    ASSERT_EQ(m_list.Append(foreign), ERROR_SUCCESS);

    // The catalogue item's Compare is asked about the foreign item and refuses.
    CCatExtent e(1, CString(u"0/a"), 1, 0, 0, 0);
    EXPECT_EQ(m_list.Append(e), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_list.GetCount(), 1u);
    const CCatSearch key(CString(u"0/a"), kAny, kAny, kAny);
    EXPECT_THROW(m_list.find(key, 1), DWORD);
}

// One thread appends while another searches and walks: every walk sees a sorted
// index and every search finds what was appended before it began.
TEST_F(FileList, ServesReadsWhileAnotherThreadAppends)
{
    constexpr int kItems = 6000;
    std::atomic<int> appended{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (int i = 0; i < kItems; ++i) {
            CString name;
            name.Format(u"0/t/f%06d", (i * 7919) % kItems);
            CCatExtent e(i, name, 1, 0, 0, 0);
            if (m_list.Append(e) != ERROR_SUCCESS) {
                failed = true;
                appended = kItems;
                return;
            }
            appended.store(i + 1);
        }
    });
    int rounds = 0;
    while (appended.load() < kItems || rounds < 10) {
        ++rounds;
        const int known = appended.load();
        if (known == 0)
            continue;
        CString name;
        name.Format(u"0/t/f%06d", ((known - 1) * 7919) % kItems);
        const CCatSearch key(name, kAny, kAny, kAny);
        auto it = m_list.find(key, 1);
        if (it == m_list.end(1)) {
            ADD_FAILURE() << "an appended item was not found";
            break;
        }
        std::string previous = NameAt(it);
        for (int step = 0; step < 20 && ++it != m_list.end(1); ++step) {
            const std::string current = NameAt(it);
            EXPECT_LT(previous, current);
            previous = current;
        }
    }
    writer.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(m_list.GetCount(), kItems + 2u);  // and the directories 0 and 0/t
}
