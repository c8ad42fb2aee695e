// Appends to a catalogue opened with its order are placed in the path index folder by
// folder; a list whose order lacks the folder functions places every item by
// comparisons. Both must give the same indexes for the same appends: random paths
// over a few names (empty names, case, a name that begins another, "-" and "." that
// sort before "/", non-ASCII), the same name again with other keys, directories
// before and after their contents, a list closed and opened again half-way, and a
// name holding a NUL, after which the folders are no longer used.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatalogueOrder.h"
#include "qzservice/Catalogue.h"
#include "tallyset/FileList.h"

namespace {

const CFileListOrder kByComparison{&catalogue::OwnSortKey, &catalogue::RecordSortKey, &catalogue::CompareSortKeys};

std::u16string RandomPath(std::mt19937& random, int nulChance)
{
    static const char16_t* const names[] = {u"a", u"b", u"B", u"ab", u"a-b", u"a.b", u"", u"z9", u"\u00e9"};
    std::u16string path;
    const int depth = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < depth; ++i) {
        if (i)
            path += u'/';
        path += names[random() % std::size(names)];
    }
    if (random() % 16 == 0)
        path += u'/';
    if (nulChance && static_cast<int>(random() % 1000) < nulChance)
        path.insert(path.begin() + static_cast<long>(random() % (path.size() + 1)), u'\0');
    return path;
}

struct Lists {
    std::string folder;
    CFileListInternal byFolder;
    CFileListInternal byComparison;

    Lists()
    {
        char name[] = "/tmp/folder-placement-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        folder = name;
        Open();
    }
    ~Lists()
    {
        byFolder.Close();
        byComparison.Close();
        std::filesystem::remove_all(folder);
    }
    void Open()
    {
        ASSERT_EQ(byFolder.Open(folder + "/a.db", qz::AllocateCatalogueItem, true, &catalogue::kOrder), ERROR_SUCCESS);
        ASSERT_EQ(byComparison.Open(folder + "/b.db", qz::AllocateCatalogueItem, true, &kByComparison), ERROR_SUCCESS);
    }
    void Reopen()
    {
        ASSERT_EQ(byFolder.Close(), ERROR_SUCCESS);
        ASSERT_EQ(byComparison.Close(), ERROR_SUCCESS);
        Open();
    }
    template <typename Make>
    void Append(Make make)
    {
        auto a = make();
        auto b = make();
        ASSERT_EQ(byFolder.Append(*a), ERROR_SUCCESS);
        ASSERT_EQ(byComparison.Append(*b), ERROR_SUCCESS);
    }
    static std::vector<std::pair<DWORD, DWORD>> Order(CFileListInternal& list, int index)
    {
        std::vector<std::pair<DWORD, DWORD>> out;
        for (auto it = list.begin(index); it != list.end(index); ++it) {
            const CFileListHashedOffset at = it.CheckOffset();
            out.emplace_back(at.page, at.offset);
        }
        return out;
    }
};

}  // namespace

TEST(FolderPlacement, GivesTheIndexesOfComparisons)
{
    struct Case {
        unsigned seed;
        int appends;
        int reopenAt;   // 0: never
        int nulChance;  // per thousand paths
    } const cases[] = {
        {1, 3000, 0, 0},
        {2, 3000, 1500, 0},
        {3, 3000, 0, 2},
        {4, 400, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        Lists lists;
        std::mt19937 random(c.seed);
        for (int n = 0; n < c.appends; ++n) {
            if (n == c.reopenAt && n)
                lists.Reopen();
            const CString name(RandomPath(random, c.nulChance));
            const auto block = static_cast<ULONGLONG>(random() % 5000);
            const auto keyA = static_cast<DWORD>(random() % 3);
            const auto keyB = static_cast<DWORD>(random() % 2);
            switch (random() % 4) {
            case 0:
                lists.Append([&] { return std::make_unique<CCatDirectory>(name, 7, 0); });
                break;
            case 1:
                lists.Append([&] { return std::make_unique<CCatExtent>(block, name, 1, keyA, keyB, 0); });
                break;
            default: {
                lists.Append([&] {
                    auto archive = std::make_unique<CCatArchive>(block, name, 10, 10, 0x5555);
                    archive->SetKeys(keyA, keyB, 0);
                    return archive;
                });
                lists.Append([&] { return std::make_unique<CCatExtent>(block, name, 1, keyA, keyB, 0); });
                break;
            }
            }
            if (::testing::Test::HasFatalFailure())
                return;
        }
        ASSERT_GT(lists.byFolder.GetCount(), static_cast<ULONGLONG>(c.appends));
        for (int index = 0; index < 2; ++index)
            EXPECT_EQ(Lists::Order(lists.byFolder, index), Lists::Order(lists.byComparison, index)) << index;
    }
}
