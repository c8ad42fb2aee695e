#include "qzservice/Fragments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "EndedProcess.h"
#include "ScratchFolder.h"
#include "mfc/CodePage.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/RestoreWriters.h"

namespace fs = std::filesystem;

namespace {

std::vector<BYTE> Pattern(std::size_t count, BYTE seed = 1)
{
    std::vector<BYTE> data(count);
    for (std::size_t i = 0; i < count; ++i)
        data[i] = static_cast<BYTE>((i * 13 + seed) % 253);
    return data;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A restore folder and, beside it, a folder that no restore may touch.
class RestoreFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_scratch.Path();
        m_folder = m_root / "restore";
        m_outside = m_root / "outside";
        fs::create_directories(m_folder);
        fs::create_directories(m_outside);
    }
    // Opens a target for the name, sizes it and delivers the bytes through a block
    // buffer as a drive read does.
    // With writers, the target hands its file-system work to them; records: the
    // bytes of each delivery.
    CUserFragment* Restore(const CFileName& name, ULONGLONG size, const std::vector<BYTE>& bytes, ULONGLONG fileTime,
                           std::shared_ptr<qz::CRestoreWriters> writers = nullptr, std::size_t records = 512)
    {
        auto* target = writers ? new CUserFragment(std::make_shared<qz::CRestoreFolder>(m_folder.string()), name,
                                                   std::move(writers))
                               : new CUserFragment(m_folder.string(), name);
        CStatus status;
        target->Open(status, true, 0, 0);
        EXPECT_TRUE(status.IsSuccess()) << mfc::WideToBytes(status.GetText().str());
        target->SetSize(status, size);
        target->SetModificationTime(status, fileTime);
        CBlockBuffer buffer(nullptr, static_cast<DWORD>(records), 0, 0, nullptr);
        EXPECT_TRUE(buffer.Append(target, nullptr, false).IsSuccess());
        EXPECT_EQ(buffer.DestinationWants(0), size);
        buffer.BeginRead(0);
        for (std::size_t at = 0; at < bytes.size(); at += records)
            EXPECT_TRUE(
                buffer.Deliver(bytes.data() + at, std::min<std::size_t>(records, bytes.size() - at)).IsSuccess());
        return target;  // the buffer dropped its reference; the caller holds the first
    }

    qztest::ScratchFolder m_scratch{"restore"};
    fs::path m_root;
    fs::path m_folder;
    fs::path m_outside;
};

CFileName Name(std::u16string text)
{
    return CFileName(CString(std::move(text)));
}

TEST(ConfinePath, NamesFromTapeStayInsideTheFolder)
{
    const struct {
        std::u16string name;
        std::string relative;
    } accepted[] = {
        {u"0/a/b/c.txt", "a/b/c.txt"},
        {u"0//etc/x", "etc/x"},
        {u"/etc/x", "etc/x"},
        {u"0/./a//b/./c", "a/b/c"},
        {u"0/dir\\..\\file", "dir\\..\\file"},  // backslash is an ordinary character
        {u"0/...", "..."},
        {u"0/caf\u00e9", "caf\xc3\xa9"},
        {u"0/raw\xDCE9", "raw\xe9"},  // a byte that was not UTF-8 on tape
    };
    for (const auto& c : accepted) {
        std::string relative;
        const CStatus status = CUserFragment::ConfinePath("/restore", Name(c.name), relative);
        EXPECT_TRUE(status.IsSuccess()) << mfc::WideToBytes(c.name);
        EXPECT_EQ(relative, c.relative);
    }

    const std::u16string refused[] = {
        u"0/../x",
        u"0/a/../../b",
        u"0/x/..",
        u"..",
        u"0/",
        u"0///./.",
        u"",
        std::u16string(u"0/a\0b", 5),
        u"0/a\x01z",
        u"0/line\nbreak",
        u"0/del\x7F",
    };
    for (const auto& name : refused) {
        std::string relative = "unchanged";
        const CStatus status = CUserFragment::ConfinePath("/restore", Name(name), relative);
        EXPECT_EQ(status.GetInternalErrorCode(), qz::kCodeUnsafeName) << mfc::WideToBytes(name);
        EXPECT_TRUE(relative.empty());
        // The message names the file without carrying its control characters.
        const auto text = status.GetText().str();
        EXPECT_EQ(text.find_first_of(std::u16string(u"\0\x01\n\x7F", 4)), std::u16string::npos);
    }
}

TEST_F(RestoreFolder, HostileNamesWriteNothingOutsideTheFolder)
{
    // A link planted in the restore folder, pointing outside it, as a folder on the
    // way to the file and as the file itself; a hard link to a file outside.
    fs::create_directory_symlink(m_outside, m_folder / "link");
    WriteText(m_outside / "target", "keep");
    fs::create_symlink(m_outside / "target", m_folder / "leaf");
    fs::create_hard_link(m_outside / "target", m_folder / "hard");

    const struct {
        std::u16string name;
        bool opens;
    } cases[] = {
        {u"0/../escape", false},
        {u"0/a/../../escape", false},
        {u"0/link/file", false},
        {u"0/link/../escape", false},
        {u"0/leaf", true},  // replaces the link, never writes through it
        {u"0/hard", true},  // replaces the name, the file outside keeps its bytes
        {u"0/.a.txt.qzrestore-123-4", false},  // a later restore would take it for a leftover
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mfc::WideToBytes(c.name));
        CUserFragment target(m_folder.string(), Name(c.name));
        CStatus status;
        target.Open(status, true, 0, 0);
        EXPECT_EQ(status.IsSuccess(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(status.GetInternalErrorCode(), qz::kCodeUnsafeName);
            continue;
        }
        const std::string bytes = "restored";
        target.SetSize(status, bytes.size());
        ASSERT_TRUE(target.WriteAt(0, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()).IsSuccess());
        ASSERT_TRUE(target.Finish(CStatus()).IsSuccess());
        EXPECT_FALSE(fs::is_symlink(target.GetPath()));
        EXPECT_EQ(ReadAll(target.GetPath()), bytes);
    }
    EXPECT_FALSE(fs::exists(m_root / "escape"));
    EXPECT_FALSE(fs::exists(m_outside / "file"));
    EXPECT_FALSE(fs::exists(m_outside / "escape"));
    EXPECT_EQ(ReadAll(m_outside / "target"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_outside), fs::directory_iterator()), 1);
}

TEST(TemporaryName, IsKnownAgainAndFitsAFolder)
{
    const std::string name = qz::TemporaryName("a.txt");
    EXPECT_EQ(name.rfind(".a.txt.qzrestore-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
    EXPECT_EQ(qz::TemporaryNameOwner(name), ::getpid());
    EXPECT_NE(qz::TemporaryName("a.txt"), name);
    // A long name is cut where a character begins.
    std::string longName;
    while (longName.size() < 300)
        longName += "\xc3\xa9";
    const std::string cut = qz::TemporaryName(longName);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(qz::TemporaryNameOwner(cut), ::getpid());
    EXPECT_EQ(cut.find(".qzrestore-") % 2, 1u) << "cut inside a character";
    for (const char* other : {"a.txt.qzrestore-12-3", ".a.txt.qzrestore-12", ".a.txt.qzrestore-x-3", ".a.qzrestore-12-3x",
                              ".qzrestore-12-3", ".a.txt.qzrestore--3", ".a.txt"})
        EXPECT_EQ(qz::TemporaryNameOwner(other), 0) << other;
}

// A restore that writes a file removes what a killed restore of that file left in its
// folder: the regular files of the file's temporary names whose restore no longer
// runs. Nothing else: a temporary of another file, of a running restore, a link, a
// user's file of a like name.
TEST_F(RestoreFolder, LeftoversOfAKilledRestoreOfTheFileAreRemovedWhenItIsWritten)
{
    const pid_t gone = qztest::EndedProcess();
    const std::string mark = ".qzrestore-" + std::to_string(gone) + "-1";
    // A name as long as a folder takes: its temporary names are cut to fit.
    const std::string longLeaf(250, 'n');
    const std::string longLeft = "." + longLeaf.substr(0, 254 - mark.size()) + mark;
    const std::string longShorter = "." + longLeaf.substr(0, 253 - mark.size()) + mark;
    for (const std::string& leaf : {std::string("new.txt"), longLeaf}) {
        SCOPED_TRACE(leaf.size());
        const fs::path folder = m_folder / (leaf.size() == 7 ? "a" : "b");
        fs::create_directories(folder);
        const std::string left = leaf.size() == 7 ? "." + leaf + mark : longLeft;
        const std::string gone2 = ".new.txt.qzrestore-" + std::to_string(gone) + "-2";
        const std::vector<std::string> kept = {
            ".other.txt" + mark,                                     // of a file not written
            ".new.txt.qzrestore-" + std::to_string(::getpid()) + "-1",  // of a restore running
            ".notes.qzrestore-mine",
            ".new.txt.qzrestore-99999999999-1",                      // no process has that ID
            ".new.tx" + mark,
            longShorter,                                             // not how the long name is cut
        };
        WriteText(folder / left, "left by a killed restore");
        for (const std::string& name : kept)
            WriteText(folder / name, "not this restore's");
        fs::create_symlink(m_outside, folder / gone2);

        const CFileName name = Name(u"0/" + folder.filename().u16string() + u"/" + fs::path(leaf).u16string());
        const std::vector<BYTE> bytes = Pattern(3);
        CUserFragment* target = Restore(name, bytes.size(), bytes, 0);
        ASSERT_TRUE(target->Finish(CStatus()).IsSuccess());
        target->Release();
        EXPECT_FALSE(fs::exists(folder / left));
        EXPECT_EQ(ReadAll(folder / leaf), std::string(bytes.begin(), bytes.end()));
        for (const std::string& other : kept)
            EXPECT_EQ(ReadAll(folder / other), "not this restore's") << other;
        EXPECT_TRUE(fs::is_symlink(folder / gone2));
    }
}

// A file of the name is replaced by the whole restored file only: a restore that fails
// leaves it as it was.
TEST_F(RestoreFolder, AnExistingFileIsReplacedOnlyByAWholeOne)
{
    WriteText(m_folder / "f", "the file before");
    CUserFragment* target = Restore(u"0/f", 2000, Pattern(1024), 0);
    EXPECT_EQ(target->Finish(CStatus()).GetInternalErrorCode(), qz::kCodeIncompleteFile);
    target->Release();
    EXPECT_EQ(ReadAll(m_folder / "f"), "the file before");
    target = Restore(u"0/f", 1024, Pattern(1024), 0);
    EXPECT_TRUE(target->Finish(CStatus()).IsSuccess());
    target->Release();
    const std::vector<BYTE> expected = Pattern(1024);
    EXPECT_EQ(ReadAll(m_folder / "f"), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);
}

TEST_F(RestoreFolder, DirectoriesAreMadeInsideTheFolderOnly)
{
    fs::create_directory_symlink(m_outside, m_folder / "link");
    EXPECT_TRUE(CUserFragment::MakeDirectory(m_folder.string(), u"0/d1/d2").IsSuccess());
    EXPECT_TRUE(CUserFragment::MakeDirectory(m_folder.string(), u"0/d1/d2").IsSuccess());  // already there
    EXPECT_TRUE(fs::is_directory(m_folder / "d1" / "d2"));

    for (const char16_t* name : {u"0/link/sub", u"0/link", u"0/../d", u"0/"})
        EXPECT_EQ(CUserFragment::MakeDirectory(m_folder.string(), name).GetInternalErrorCode(), qz::kCodeUnsafeName)
            << mfc::WideToBytes(name);
    EXPECT_TRUE(fs::is_empty(m_outside));
    EXPECT_FALSE(fs::exists(m_root / "d"));
}

TEST_F(RestoreFolder, CompleteFileIsKeptWithItsSizeAndTime)
{
    const ULONGLONG time = kUnixEpochFileTime + 1577934245ULL * 10000000ULL + 5000000;  // 2020-01-02 03:04:05.5
    const struct {
        const char* what;
        std::u16string name;
        std::string path;
        ULONGLONG size;
        std::size_t delivered;  // a read brings whole blocks: more than the size
        ULONGLONG fileTime;
    } cases[] = {
        {"nested file", u"0/a/b/c.bin", "a/b/c.bin", 1300, 1536, time},
        {"empty file", u"0/empty", "empty", 0, 0, time},
        {"no time", u"0/a/notime", "a/notime", 10, 512, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = Pattern(c.delivered);
        CUserFragment* target = Restore(Name(c.name), c.size, bytes, c.fileTime);
        EXPECT_EQ(target->GetPath(), (m_folder / c.path).string());
        EXPECT_TRUE(target->Finish(CStatus()).IsSuccess());
        target->Release();

        const fs::path path = m_folder / c.path;
        ASSERT_TRUE(fs::is_regular_file(path));
        const std::string content = ReadAll(path);
        EXPECT_EQ(content, std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.size)));
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        if (c.fileTime) {
            EXPECT_EQ(info.st_mtim.tv_sec, 1577934245);
            EXPECT_EQ(info.st_mtim.tv_nsec, 500000000);
        }
    }
}

TEST_F(RestoreFolder, FailedOrIncompleteRestoreRemovesThePartialFile)
{
    using Action = std::function<CStatus(CUserFragment&)>;
    const struct {
        const char* what;
        ULONGLONG size;
        std::size_t delivered;
        Action end;
        DWORD code;  // 0: the file is kept
    } cases[] = {
        {"fewer bytes than the size", 2000, 1024, [](CUserFragment& t) { return t.Finish(CStatus()); },
         qz::kCodeIncompleteFile},
        {"the read failed", 1024, 1024,
         [](CUserFragment& t) { return t.Finish(CErrorNumber::OsError({"test", 0}, ERROR_IO_DEVICE)); },
         qz::kCodeOsError},
        {"a failure reported to the target",
         1024, 1024,
         [](CUserFragment& t) {
             CStatus answer;
             t.ReportStatus(answer, ERROR_IO_DEVICE, 0, nullptr, nullptr, false);
             EXPECT_TRUE(answer.IsSuccess());
             return t.Finish(CStatus());
         },
         qz::kCodeOsError},
        {"a success reported to the target", 1024, 1024,
         [](CUserFragment& t) {
             CStatus answer;
             t.ReportStatus(answer, ERROR_SUCCESS, 0, nullptr, nullptr, false);
             return t.Finish(CStatus());
         },
         0},
    };
    // The files of a path's temporary names (see qz::TemporaryName).
    const auto temporaries = [](const std::string& path) {
        const std::string prefix = "." + fs::path(path).filename().string() + ".qzrestore-";
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
            count += entry.path().filename().string().rfind(prefix, 0) == 0;
        return count;
    };
    // Worked here, the file is there from Open on, under its temporary name; worked by
    // writers, maybe not yet. Only a whole file takes its own name.
    for (unsigned threads : {0u, 4u}) {
        const auto writers = threads ? std::make_shared<qz::CRestoreWriters>(threads) : nullptr;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (threads ? ", by writers" : ""));
            CUserFragment* target = Restore(u"0/dir/partial", c.size, Pattern(c.delivered), 0, writers);
            const std::string path = target->GetPath();
            ASSERT_TRUE(temporaries(path) == 1 || threads);
            EXPECT_FALSE(fs::exists(path));
            const CStatus result = c.end(*target);
            EXPECT_EQ(result.GetInternalErrorCode(), c.code);
            EXPECT_EQ(fs::exists(path), c.code == 0);
            target->Release();
            EXPECT_EQ(fs::exists(path), c.code == 0);
            EXPECT_EQ(temporaries(path), 0u);
            std::error_code ignored;
            fs::remove(path, ignored);
        }

        // A target dropped before it was finished leaves nothing behind.
        CUserFragment* target = Restore(u"0/dropped", 1024, Pattern(1024), 0, writers);
        const std::string path = target->GetPath();
        ASSERT_TRUE(temporaries(path) == 1 || threads);
        target->Release();
        if (writers)
            writers->Drain();
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(temporaries(path), 0u);
    }
}

// The write system calls this process made so far (its I/O account), if the system
// keeps one.
std::optional<unsigned long long> WriteCalls()
{
    std::ifstream in("/proc/self/io");
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value)
        if (key == "syscw:")
            return value;
    return std::nullopt;
}

TEST_F(RestoreFolder, BytesThatFollowOneAnotherAreWrittenInSpans)
{
    // A file of two spans and a bit, delivered in records of 10 KiB as a SIMH image
    // brings it, then its first bytes written again: a write elsewhere ends a span.
    constexpr std::size_t kSpan = CUserFragment::kSpanBytes;
    const std::size_t size = 2 * kSpan + 12345;
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        const auto writers = threads ? std::make_shared<qz::CRestoreWriters>(threads) : nullptr;
        auto bytes = Pattern(size + 1000, static_cast<BYTE>(threads));
        const auto before = WriteCalls();
        CUserFragment* target = Restore(u"0/big", size, bytes, 0, writers, 10240);
        const auto again = Pattern(700, 99);
        ASSERT_TRUE(target->WriteAt(100, again.data(), again.size()).IsSuccess());
        ASSERT_TRUE(target->Finish(CStatus()).IsSuccess());
        const auto after = WriteCalls();
        target->Release();

        std::copy(again.begin(), again.end(), bytes.begin() + 100);
        bytes.resize(size);
        EXPECT_EQ(ReadAll(m_folder / "big"), std::string(bytes.begin(), bytes.end()));
        // Four writes: the two spans, the rest before the write elsewhere, and that. The
        // account counts every write of the process (a sanitizer's too): the bound
        // leaves room for those, far below a write for each of the 842 records.
        if (before && after) {
            EXPECT_LT(*after - *before, 60u);
        }
    }
}

TEST_F(RestoreFolder, ATargetWaitsWhileItsWritersHoldTheirBoundOfBytes)
{
    // Both writers are held: a file of three spans fills a bound of two, and its
    // delivery waits until they go on.
    constexpr std::size_t kSpan = CUserFragment::kSpanBytes;
    const auto writers = std::make_shared<qz::CRestoreWriters>(2, 2 * kSpan + (16u << 10));
    std::promise<void> go;
    const std::shared_future<void> held = go.get_future().share();
    for (std::size_t key : {0u, 1u})
        writers->Submit(key, 0, [held] { held.wait(); });
    const auto bytes = Pattern(3 * kSpan);
    std::atomic<bool> delivered{false};
    CUserFragment* target = nullptr;
    std::thread reader([&] {
        target = Restore(u"0/big", bytes.size(), bytes, 0, writers, 1u << 20);
        delivered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(delivered.load());
    go.set_value();
    reader.join();
    ASSERT_TRUE(target->Finish(CStatus()).IsSuccess());
    target->Release();
    EXPECT_EQ(ReadAll(m_folder / "big"), std::string(bytes.begin(), bytes.end()));
}

TEST_F(RestoreFolder, WritersReportAFileTheyCannotMakeAndTheLaterOfOnePathWins)
{
    // The file under the link cannot be made: Open answers before the writer knows,
    // the outcome says it, and nothing is written outside. Members of one path
    // ("a", "./a", "/a") end with the last one's bytes, as tar leaves them.
    fs::create_directory_symlink(m_outside, m_folder / "link");
    const auto writers = std::make_shared<qz::CRestoreWriters>(4);
    const struct {
        std::u16string name;
        BYTE seed;
        DWORD code;
    } files[] = {
        {u"0/a", 1, 0}, {u"0/link/file", 2, qz::kCodeUnsafeName}, {u"0/./a", 3, 0}, {u"0/b", 4, 0}, {u"0//a", 5, 0},
    };
    std::vector<CUserFragment*> targets;
    for (const auto& f : files) {
        targets.push_back(Restore(Name(f.name), 3000 + f.seed, Pattern(3000 + f.seed, f.seed), 0, writers));
        targets.back()->EndRestore(CStatus());
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(mfc::WideToBytes(files[i].name));
        EXPECT_EQ(targets[i]->Finish(CStatus()).GetInternalErrorCode(), files[i].code);
        EXPECT_TRUE(targets[i]->IsSettled());
        targets[i]->Release();
    }
    const auto last = Pattern(3005, 5);
    EXPECT_EQ(ReadAll(m_folder / "a"), std::string(last.begin(), last.end()));
    EXPECT_TRUE(fs::is_empty(m_outside));
}

TEST(PartReadStream, KeepsOnlyTheWantedRangeOfTheFile)
{
    const auto file = Pattern(3000);
    const struct {
        const char* what;
        ULONGLONG offset, length;
        bool sizeKnown;
        ULONGLONG deliverFrom;  // the file offset of the first byte the read brings
        ULONGLONG first, end;   // the bytes expected in the output
        ULONGLONG wantedEnd;
    } cases[] = {
        {"inside the file", 1000, 500, false, 0, 1000, 1500, 1500},
        {"read from the block that holds the offset", 1000, 500, true, 512, 1000, 1500, 1500},
        {"cut at the size", 1000, 5000, true, 0, 1000, 3000, 3000},
        {"the whole file", 0, ~0ULL, true, 0, 0, 3000, 3000},
        {"at the end", 3000, 100, true, 0, 0, 0, 3000},
        {"beyond the size", 4000, 100, true, 0, 0, 0, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        CCorvaneFragmentImpl stream(u"0/f", 1, 2, 3, c.offset, c.length, out);
        if (c.sizeKnown)
            stream.SetSize(file.size());
        EXPECT_EQ(stream.GetWantedEnd(), c.wantedEnd);

        CBlockBuffer buffer(nullptr, 512, 0, 0, nullptr);
        ASSERT_TRUE(buffer.Append(&stream).IsSuccess());
        buffer.BeginRead(c.deliverFrom);
        for (std::size_t at = c.deliverFrom; at < file.size(); at += 512)
            ASSERT_TRUE(buffer.Deliver(file.data() + at, std::min<std::size_t>(512, file.size() - at)).IsSuccess());

        EXPECT_EQ(stream.GetDelivered(), c.end - c.first);
        std::rewind(out);
        std::vector<BYTE> written(4000);
        written.resize(std::fread(written.data(), 1, written.size(), out));
        std::fclose(out);
        EXPECT_EQ(written, std::vector<BYTE>(file.begin() + static_cast<std::ptrdiff_t>(c.first),
                                             file.begin() + static_cast<std::ptrdiff_t>(c.end)));
    }
}

TEST(PartReadStream, GapInTheDeliveryFails)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const auto data = Pattern(512);
    CCorvaneFragmentImpl stream(u"0/f", 1, 2, 3, 100, 2000, out);
    EXPECT_TRUE(stream.WriteAt(0, data.data(), 512).IsSuccess());
    EXPECT_EQ(stream.GetDelivered(), 412u);
    // Bytes 512 to 1023 never came.
    const CStatus status = stream.WriteAt(1024, data.data(), 512);
    EXPECT_EQ(status.GetInternalErrorCode(), qz::kCodeIncompleteFile);
    EXPECT_EQ(stream.GetDelivered(), 412u);
    std::fclose(out);
}

// A read that ended with success but left part of the range undelivered (a short
// record ended it) is incomplete; a range cut at the file's end is whole.
TEST(PartReadStream, CompleteOnlyWithEveryByteOfTheRange)
{
    const auto data = Pattern(1500);
    const struct {
        ULONGLONG offset, length, size, delivered;
        bool complete;
    } cases[] = {
        {0, 1500, 1500, 1349, false},
        {0, 1500, 1500, 1500, true},
        {1000, 4096, 1500, 500, true},
        {1000, 4096, 1500, 499, false},
        {2000, 10, 1500, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset * 10000 + c.delivered);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        CCorvaneFragmentImpl stream(u"0/f", 1, 2, 3, c.offset, c.length, out);
        stream.SetSize(c.size);
        if (c.delivered > 0) {
            ASSERT_TRUE(stream.WriteAt(c.offset, data.data() + c.offset, c.delivered).IsSuccess());
        }
        EXPECT_EQ(stream.CheckComplete().GetInternalErrorCode(), c.complete ? 0u : qz::kCodeIncompleteFile);
        std::fclose(out);
    }
}

TEST(UserFragment, ConstructFromCatalogueRefusesAnItemThatIsNotAnArchive)
{
    const CCatDirectory directory(u"0/dir", 0, 0);
    CUserFragment fragment("", u"");
    const CStatus status = fragment.ConstructFromCatalogue(u"GenericTar", &directory);
    EXPECT_EQ(status.GetInternalErrorCode(), 0xC0000813u);
}

TEST(UserFragment, ConstructFromCatalogueTakesTheArchiveRecord)
{
    const ULONGLONG time = kUnixEpochFileTime + 1577934245ULL * 10000000ULL;
    CCatArchive archive(1234, u"0/tape/file.mxf", 10000, 10000, time);
    archive.SetKeys(2, 7, 1);
    archive.SetSegmentSize(4096);

    CUserFragment fragment("", u"");
    fragment.m_entered = true;
    ASSERT_TRUE(fragment.ConstructFromCatalogue(u"RawTape", &archive).IsSuccess());
    EXPECT_EQ(fragment.GetCatalogueFileName(), CFileName(u"0/tape/file.mxf"));
    EXPECT_EQ(fragment.GetArchiveFileName(true), CFileName(u"0/tape/file.mxf"));
    EXPECT_EQ(fragment.GetKeyA(), 2u);
    EXPECT_EQ(fragment.GetKeyB(), 7u);
    EXPECT_EQ(fragment.GetKeyC(), 1u);
    // Part 2 of a file of 10000 bytes in segments of 4096: 1808 bytes.
    ULONGLONG bytes = 0;
    ASSERT_TRUE(fragment.ComputeFragmentFileSize(bytes).IsSuccess());
    EXPECT_EQ(bytes, 1808u);
    ASSERT_TRUE(fragment.GetFileSize(bytes).IsSuccess());
    EXPECT_EQ(bytes, 1808u);
    EXPECT_EQ(fragment.m_recordSize, 1808u);
    EXPECT_EQ(fragment.GetStartBlock(), 1234u);
    EXPECT_EQ(fragment.GetModificationFileTime(), time);
    EXPECT_FALSE(fragment.m_entered);
}

}  // namespace
