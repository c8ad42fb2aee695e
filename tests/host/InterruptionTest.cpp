// Interrupted and killed runs: a catalogue stopped part-way says so wherever it is
// used until a run completes it, a new analysis replaces a catalogue only whole, and
// a restore stopped in the middle of a file leaves no part of it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

struct Interruption {
    const char* label;
    int signal;
    const char* step;  // the walk's step after which the signal comes
    int code;
};

void PrintTo(const Interruption& row, std::ostream* os)
{
    *os << row.label;
}

class HostInterruptedCatalogue : public ::testing::TestWithParam<Interruption> {};

TEST_P(HostInterruptedCatalogue, IsReportedIncompleteAndCompletedByASecondRun)
{
    const Interruption& row = GetParam();
    TempDir dir;
    MakeTree(dir.Path(), 40);
    const std::string cat = dir.Path("cat");
    const std::string tape = dir.Path("t.tar");
    const std::string extract = Extract(tape, dir.Path("ref"));

    Child run(Qz(cat, {"catalogue", tape}), ".", {std::string("QZSERVICE_TEST_PAUSE_AT=") + row.step});
    ASSERT_TRUE(run.WaitStopped());
    run.Signal(row.signal);
    run.Signal(SIGCONT);
    Result r = run.Wait();
    EXPECT_EQ(r.code, row.code);
    const auto lines = LinesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("interrupted"), std::string::npos) << r.err;
    EXPECT_NE(lines[0].find("marked incomplete"), std::string::npos) << r.err;

    // Used as it is, it says where it stopped and to run catalogue again.
    r = Exec(Qz(cat, {"list", tape}), ".");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("is incomplete: its analysis stopped at block"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(interrupted); run 'qzservice catalogue"), std::string::npos) << r.err;
    const auto listed = ListedNames(r.out);
    const auto all = TarNames(tape);
    EXPECT_LT(listed.size(), all.size());
    for (const std::string& name : listed)
        EXPECT_EQ(all.count(name), 1u) << name;

    // Whatever it holds restores whole; a restore of everything is not a success.
    r = Exec(Qz(cat, {"restore", tape, "--to", dir.Path("part")}), ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
    EXPECT_GT(ExpectRestoredFilesWhole(dir.Path("part"), extract), 0u);

    r = Exec(Qz(cat, {"catalogue", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    r = Exec(Qz(cat, {"list", tape}), ".");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ListedNames(r.out), all);
    r = Exec(Qz(cat, {"restore", tape, "--to", dir.Path("whole")}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(dir.Path("whole"), extract, TarTypes(tape));
}

const Interruption kInterruptions[] = {
    {"CtrlCAtTheFirstFiles", SIGINT, "3", 130},
    {"CtrlCInTheMiddle", SIGINT, "17", 130},
    {"TermNearTheEnd", SIGTERM, "38", 143},
};
INSTANTIATE_TEST_SUITE_P(Signals, HostInterruptedCatalogue, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.label); });

// A complete catalogue stays whole, and in use, whenever a second run is killed or
// interrupted: early, in the middle, at the end of the walk, or just before the new
// catalogue would be put in place.
TEST(HostCatalogueReplacement, LeavesTheFirstCatalogueWholeWhenASecondRunDies)
{
    TempDir dir;
    MakeTree(dir.Path(), 40);
    const std::string cat = dir.Path("cat");
    const std::string tape = dir.Path("t.tar");
    Result r = Exec(Qz(cat, {"catalogue", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string listing = Exec(Qz(cat, {"list", tape}), ".").out;

    const struct {
        const char* moment;
        int signal;
    } deaths[] = {{"5", SIGINT}, {"1", SIGKILL}, {"12", SIGKILL}, {"41", SIGKILL}, {"placing", SIGKILL}};
    for (const auto& death : deaths) {
        SCOPED_TRACE(death.moment);
        Child run(Qz(cat, {"catalogue", tape}), ".", {std::string("QZSERVICE_TEST_PAUSE_AT=") + death.moment});
        ASSERT_TRUE(run.WaitStopped());
        run.Signal(death.signal);
        run.Signal(SIGCONT);
        r = run.Wait();
        EXPECT_EQ(r.code, 128 + death.signal);
        if (death.signal == SIGINT) {
            EXPECT_NE(r.err.find("the catalogue made before is kept"), std::string::npos) << r.err;
        }
        r = Exec(Qz(cat, {"list", tape}), ".");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, listing);
    }
    r = Exec(Qz(cat, {"restore", tape, "--to", dir.Path("out")}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(dir.Path("out"), Extract(tape, dir.Path("ref")), TarTypes(tape));

    // What the killed runs left is cleared by the next one.
    EXPECT_FALSE(FilesNamed(cat, ".build-").empty());
    r = Exec(Qz(cat, {"catalogue", tape}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FilesNamed(cat, ".build-"), std::vector<std::string>{});
    EXPECT_EQ(FilesNamed(cat, ".qzc").size(), 1u);
}

// Ctrl-C in the middle of a large file: the part written goes, and the program says
// what it did.
TEST(HostInterruptedRestore, RemovesThePartialFile)
{
    TempDir dir;
    const Result made = Sh("mkdir src && truncate -s 256M src/big && echo small > src/small && "
                           "cd src && tar -cf ../t.tar big small",
                           dir.Path());
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string cat = dir.Path("cat");
    const std::string tape = dir.Path("t.tar");
    Result r = Exec(Qz(cat, {"catalogue", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    Exec({"rm", "-rf", dir.Path("src")}, ".");

    // The file is written under a temporary name until it is whole.
    const std::string out = dir.Path("out");
    const std::string big = dir.Path("out/big");
    Child run(Qz(cat, {"restore", tape, "--to", out}), ".");
    struct stat st {};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> partial;
    while ((partial = FilesNamed(out, ".big.qzrestore-")).empty() ||
           ::stat((out + "/" + partial[0]).c_str(), &st) != 0 || st.st_size == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.Signal(SIGSTOP);
    if (::stat(big.c_str(), &st) == 0)
        GTEST_SKIP() << "the file was whole before the restore could be stopped";
    run.Signal(SIGINT);
    run.Signal(SIGCONT);
    r = run.Wait();
    EXPECT_EQ(r.code, 130);
    EXPECT_NE(::stat(big.c_str(), &st), 0) << "a partial file is under the member's name";
    EXPECT_EQ(FilesNamed(out, ".qzrestore-"), std::vector<std::string>{}) << "the partial file is still there";
    const auto lines = LinesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("interrupted: restored 0 of 2 files"), std::string::npos) << r.err;
    EXPECT_NE(lines[0].find("; big, being restored, was removed"), std::string::npos) << r.err;
}

// The regular files under a folder, by path relative to it, with their bytes.
std::map<std::string, std::string> FilesUnder(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            const std::vector<BYTE> bytes = ReadFile(entry.path().string());
            files[std::filesystem::relative(entry.path(), folder).string()] = std::string(bytes.begin(), bytes.end());
        }
    return files;
}

bool IsTemporaryName(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    return name[0] == '.' && name.find(".qzrestore-") != std::string::npos;
}

// kill -9 at moments of a restore, in the middle of a file and between files, over
// files that an earlier restore left: every file under a member's name is the old
// one or the whole new one, never a short one; what the killed run was writing is
// under temporary names only, and the next restore into the folder removes them.
TEST(HostKilledRestore, LeavesNoShortFileUnderAMembersName)
{
    TempDir dir;
    const std::map<std::string, std::size_t> sizes = {
        {"big1.bin", 12u << 20}, {"sub/big2.bin", 12u << 20}, {"sub/small.txt", 3000}, {"z.txt", 100}};
    std::map<std::string, std::string> source;
    for (const auto& [name, size] : sizes) {
        const std::vector<BYTE> bytes = Bytes(size, static_cast<std::uint32_t>(size));
        WriteFile(dir.Path("src/" + name), bytes);
        source[name] = std::string(bytes.begin(), bytes.end());
    }
    Result r = Sh("tar --format=gnu -cf ../t.tar big1.bin sub z.txt", dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string cat = dir.Path("cat");
    const std::string tape = dir.Path("t.tar");
    ASSERT_EQ(Exec(Qz(cat, {"catalogue", tape}), ".").code, 0);
    const std::map<std::string, std::string> before = {
        {"big1.bin", "an older big1\n"}, {"sub/big2.bin", "an older big2\n"}, {".notes.qzrestore-mine", "kept\n"}};

    // Before any byte is written, in big1 (4 MiB spans), in big2, after both.
    std::size_t leftovers = 0;
    for (const char* moment : {"bytes:1048576", "bytes:9437184", "bytes:20971520", "bytes:25169920"}) {
        SCOPED_TRACE(moment);
        const std::string out = dir.Path(std::string("out-") + (moment + 6));
        for (const auto& [name, text] : before)
            WriteText(out + "/" + name, text);
        Child run(Qz(cat, {"restore", tape, "--to", out}), ".", {std::string("QZSERVICE_TEST_PAUSE_AT=") + moment});
        ASSERT_TRUE(run.WaitStopped());
        run.Signal(SIGKILL);
        run.Wait();

        for (const auto& [path, bytes] : FilesUnder(out)) {
            if (before.count(path) && bytes == before.at(path))
                continue;
            if (IsTemporaryName(path) && !before.count(path)) {
                ++leftovers;
                continue;
            }
            ASSERT_TRUE(source.count(path)) << path;
            EXPECT_EQ(bytes.size(), source.at(path).size()) << path;
            EXPECT_TRUE(bytes == source.at(path)) << path;
        }

        r = Exec(Qz(cat, {"restore", tape, "--to", out}), ".");
        ASSERT_EQ(r.code, 0) << r.err;
        std::map<std::string, std::string> expected = source;
        expected[".notes.qzrestore-mine"] = "kept\n";
        EXPECT_TRUE(FilesUnder(out) == expected) << "leftovers or short files after the second restore";
    }
    EXPECT_GT(leftovers, 0u) << "no kill met a file being written";
}

}  // namespace
