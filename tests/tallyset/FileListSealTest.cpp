// What a list records about itself and how it is handed to readers: named values
// written with the batches, batches the caller ends, sealing, and reading only.
#include <algorithm>
#include <filesystem>

#include "CatExtent.h"
#include "ListFixture.h"

namespace {

namespace fs = std::filesystem;

void AppendFiles(CFileListInternal& list, DWORD first, DWORD count)
{
    for (DWORD i = first; i < first + count; ++i) {
        CString name;
        name.Format(u"0/f%07u", i);
        CCatExtent e(i, name, 1, 0, 0, 0);
        ASSERT_EQ(list.Append(e), ERROR_SUCCESS);
    }
}

// Items another connection sees: what has been committed.
ULONGLONG CommittedCount(const std::string& path)
{
    CFileListInternal reader;
    EXPECT_EQ(reader.OpenForReading(path, qz::AllocateCatalogueItem), ERROR_SUCCESS);
    return reader.GetCount();
}

}  // namespace

using FileListSeal = ListFixture;

TEST_F(FileListSeal, NamedValuesAreWrittenWithTheBatch)
{
    std::string value;
    EXPECT_EQ(m_list.GetValue("state", value), DWORD(ERROR_NOT_FOUND));
    ASSERT_EQ(m_list.SetValue("state", "running"), ERROR_SUCCESS);
    ASSERT_EQ(m_list.SetValue("block", "0"), ERROR_SUCCESS);
    ASSERT_EQ(m_list.GetValue("state", value), ERROR_SUCCESS);
    EXPECT_EQ(value, "running");
    {
        CFileListInternal reader;
        ASSERT_EQ(reader.OpenForReading(m_path, qz::AllocateCatalogueItem), ERROR_SUCCESS);
        EXPECT_EQ(reader.GetValue("state", value), DWORD(ERROR_NOT_FOUND)) << "not committed yet";
    }
    ASSERT_EQ(m_list.Commit(), ERROR_SUCCESS);
    ASSERT_EQ(m_list.SetValue("state", "complete"), ERROR_SUCCESS);
    Reopen();
    ASSERT_EQ(m_list.GetValue("state", value), ERROR_SUCCESS);
    EXPECT_EQ(value, "complete");
    ASSERT_EQ(m_list.GetValue("block", value), ERROR_SUCCESS);
    EXPECT_EQ(value, "0");
}

// With batches held, appends never commit by themselves; CommitIfDue commits once a
// batch's worth is pending, and not before.
TEST_F(FileListSeal, HeldBatchesEndWhereTheCallerSays)
{
    // (Each file's folder "0" is entered with the first.)
    m_list.HoldBatches(true);
    AppendFiles(m_list, 0, 3 * 8192);
    EXPECT_EQ(CommittedCount(m_path), 0u);
    ASSERT_EQ(m_list.CommitIfDue(), ERROR_SUCCESS);
    const ULONGLONG committed = m_list.GetCount();
    EXPECT_EQ(CommittedCount(m_path), committed);
    AppendFiles(m_list, 3 * 8192, 100);
    ASSERT_EQ(m_list.CommitIfDue(), ERROR_SUCCESS);
    EXPECT_EQ(CommittedCount(m_path), committed) << "less than a batch is pending";

    m_list.HoldBatches(false);
    AppendFiles(m_list, 3 * 8192 + 100, 8192);
    EXPECT_GT(CommittedCount(m_path), committed) << "appends end batches again";
}

// A sealed list is one file; a reader opens it without writing to it or beside it,
// and refuses every change.
TEST_F(FileListSeal, ASealedListIsReadWithoutWriting)
{
    AppendFiles(m_list, 0, 1000);
    ASSERT_EQ(m_list.SetValue("state", "complete"), ERROR_SUCCESS);
    ASSERT_EQ(m_list.CloseSealed(), ERROR_SUCCESS);
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(files(), std::vector<std::string>{"list.db"});
    const auto before = fs::last_write_time(m_path);

    ASSERT_EQ(m_list.OpenForReading(m_path, qz::AllocateCatalogueItem), ERROR_SUCCESS);
    EXPECT_EQ(m_list.GetCount(), 1001u);  // and the folder "0"
    std::string value;
    ASSERT_EQ(m_list.GetValue("state", value), ERROR_SUCCESS);
    EXPECT_EQ(value, "complete");
    EXPECT_EQ(files(), std::vector<std::string>{"list.db"});

    CCatExtent e(1, u"0/new", 1, 0, 0, 0);
    EXPECT_EQ(m_list.Append(e), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(m_list.SetValue("state", "changed"), DWORD(ERROR_ACCESS_DENIED));
    BYTE header[16] = {1};
    EXPECT_EQ(m_list.SetUserHeader(header, sizeof header), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(m_list.Close(), ERROR_SUCCESS);
    EXPECT_EQ(files(), std::vector<std::string>{"list.db"});
    EXPECT_EQ(fs::last_write_time(m_path), before);
}
