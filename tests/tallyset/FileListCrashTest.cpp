// A writer killed in the middle of its appends leaves a list that opens with a prefix
// of what it appended: at least every batch it committed, and nothing half-written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "CatExtent.h"
#include "CatalogueItem.h"
#include "ListFixture.h"

namespace {

CString FileName(DWORD i)
{
    CString name;
    name.Format(u"0/d%04u/f%07u", i / 1000, i);
    return name;
}

// The child: appends and commits every 20000 items, telling the parent each time;
// automatic batches are written in between.
[[noreturn]] void Writer(const std::string& path, int report)
{
    CFileListInternal list;
    if (list.Open(path, qz::AllocateCatalogueItem, false) != ERROR_SUCCESS)
        _exit(2);
    for (DWORD i = 0; i < 5000000; ++i) {
        CCatExtent e(i, FileName(i), 1, 0, 0, 0);
        if (list.Append(e) != ERROR_SUCCESS)
            _exit(3);
        if ((i + 1) % 20000 == 0) {
            if (list.Commit() != ERROR_SUCCESS)
                _exit(4);
            const DWORD done = i + 1;
            if (write(report, &done, sizeof done) != sizeof done)
                _exit(5);
        }
    }
    _exit(0);
}

}  // namespace

using FileListCrash = ListFixture;

TEST_F(FileListCrash, KilledWriterLeavesACommittedPrefix)
{
    m_list.Close();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        Writer(m_path, pipeEnds[1]);
    }
    close(pipeEnds[1]);
    // Kill it well past several automatic batches, at no particular place: some
    // dozen milliseconds on, it is appending, committing or writing an automatic batch.
    DWORD committed = 0, done = 0;
    while (committed < 40000 && read(pipeEnds[0], &done, sizeof done) == sizeof done)
        committed = done;
    usleep(static_cast<useconds_t>(20000 + getpid() % 80000));
    kill(child, SIGKILL);
    while (read(pipeEnds[0], &done, sizeof done) == sizeof done)
        committed = done;
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ASSERT_GE(committed, 40000u);

    ASSERT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, false), ERROR_SUCCESS);
    // The files, in order, are exactly the first n appended; the directories are
    // those of these files.
    DWORD files = 0;
    std::set<std::string> directories;
    for (auto it = m_list.begin(1); it != m_list.end(1); ++it) {
        CFileListPointer p = it.Pointer();
        const auto& item = CCatalogueItem::FromFile(*p.Get());
        if (item.GetObjectType(false) == CCatExtent::kType) {
            ASSERT_EQ(Text(item.GetItemName()), Text(FileName(files)));
            ++files;
        } else {
            directories.insert(Text(item.GetItemName()));
        }
    }
    EXPECT_GE(files, committed);
    std::set<std::string> expected{"0"};
    for (DWORD d = 0; d * 1000 < files; ++d)
        expected.insert(Text(FileName(d * 1000)).substr(0, 7));
    EXPECT_EQ(directories, expected);
    EXPECT_EQ(m_list.GetCount(), files + directories.size());
    // The header went with the same transactions: one count for each file and folder.
    BYTE header[CFileListInternal::kUserHeaderSize];
    ASSERT_EQ(m_list.GetUserHeader(header, sizeof header), ERROR_SUCCESS);
    EXPECT_EQ(catalogue::GetU32(header + 2056), files + directories.size());

    // And the list goes on working.
    CCatExtent next(files, FileName(files), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(next), ERROR_SUCCESS);
    Reopen();
    EXPECT_EQ(m_list.GetCount(), files + 1 + directories.size() + (files % 1000 == 0 ? 1 : 0));
}
