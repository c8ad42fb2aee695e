// Interrupted and killed runs: a catalogue stopped part-way says so wherever it is
// used until a run completes it, a new analysis replaces a catalogue only whole, and
// a restore stopped in the middle of a file leaves no part of it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

    const std::string big = dir.Path("out/big");
    Child run(Qz(cat, {"restore", tape, "--to", dir.Path("out")}), ".");
    struct stat st {};
    const auto start = std::chrono::steady_clock::now();
    while (::stat(big.c_str(), &st) != 0 || st.st_size == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.Signal(SIGSTOP);
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    if (st.st_size == 268435456)
        GTEST_SKIP() << "the file was whole before the restore could be stopped";
    run.Signal(SIGINT);
    run.Signal(SIGCONT);
    r = run.Wait();
    EXPECT_EQ(r.code, 130);
    EXPECT_NE(::stat(big.c_str(), &st), 0) << "the partial file is still there";
    const auto lines = LinesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("interrupted: restored 0 of 2 files"), std::string::npos) << r.err;
    EXPECT_NE(lines[0].find("; big, being restored, was removed"), std::string::npos) << r.err;
}

}  // namespace
