// Two processes on one catalogue folder: the volume-number search and the creation of
// a catalogue are one step across processes, a writer waits for the folder's lock
// (or gives up after --lock-timeout), and readers see only whole catalogues.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

std::string VolumeIdOf(const Result& catalogued)
{
    // "TAPE<TAB>FORMAT<TAB>ID<TAB>counts"
    const auto lines = LinesOf(catalogued.out);
    if (lines.empty())
        return "";
    std::string rest = lines[0];
    for (int field = 0; field < 2; ++field)
        rest = rest.substr(rest.find('\t') + 1);
    return rest.substr(0, rest.find('\t'));
}

class HostConcurrency : public ::testing::Test {
protected:
    void SetUp() override { MakeTree(m_dir.Path(), 30); }
    std::string Tape() const { return m_dir.Path("t.tar"); }

    TempDir m_dir;
};

// One run stops in the middle of its walk while a second runs from start to end, and
// both run at once: every time one volume ID and one catalogue.
TEST_F(HostConcurrency, TwoRunsOfOneTapeGiveOneVolumeIdAndOneCatalogue)
{
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string cat = m_dir.Path("cat" + std::to_string(round));
        Result first, second;
        if (round % 2 == 0) {
            Child paused(Qz(cat, {"catalogue", Tape()}), ".", {"QZSERVICE_TEST_PAUSE_AT=" + std::to_string(2 + round)});
            ASSERT_TRUE(paused.WaitStopped());
            // A reader meanwhile sees the claimed catalogue, empty and not complete.
            const Result list = Exec(Qz(cat, {"list", Tape()}), ".");
            EXPECT_EQ(list.code, 0);
            EXPECT_EQ(list.out, "");
            EXPECT_NE(list.err.find("its analysis has not ended"), std::string::npos) << list.err;
            second = Exec(Qz(cat, {"catalogue", Tape()}), ".");
            paused.Signal(SIGCONT);
            first = paused.Wait();
        } else {
            Child one(Qz(cat, {"catalogue", Tape()}), ".");
            Child two(Qz(cat, {"catalogue", Tape()}), ".");
            first = one.Wait();
            second = two.Wait();
        }
        ASSERT_EQ(first.code, 0) << first.err;
        ASSERT_EQ(second.code, 0) << second.err;
        EXPECT_FALSE(VolumeIdOf(first).empty()) << first.out;
        EXPECT_EQ(VolumeIdOf(first), VolumeIdOf(second));
        EXPECT_EQ(FilesNamed(cat, ".qzc"), std::vector<std::string>{VolumeIdOf(first) + ".qzc"});
        const Result list = Exec(Qz(cat, {"list", Tape()}), ".");
        EXPECT_EQ(list.err, "");
        EXPECT_EQ(ListedNames(list.out), TarNames(Tape()));
    }
}

// While another process holds the folder's lock a writer waits, saying so after a
// second, or with --lock-timeout gives up saying the folder is in use.
TEST_F(HostConcurrency, AWriterWaitsForTheFolderLock)
{
    const std::string cat = m_dir.Path("cat");
    std::filesystem::create_directories(cat);
    const int lock = ::open((cat + "/catalogues.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const auto start = std::chrono::steady_clock::now();
    Result r = Exec(Qz(cat, {"--lock-timeout", "1", "catalogue", Tape()}), ".");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is in use by another qzservice"), std::string::npos) << r.err;

    // The waiting run says so after a second; the lock is let go only then, however
    // slowly a loaded machine starts the program.
    Child waiting(Qz(cat, {"catalogue", Tape()}), ".");
    EXPECT_TRUE(waiting.WaitForError("waiting for another qzservice", std::chrono::seconds(60)));
    ::close(lock);
    r = waiting.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("waiting for another qzservice"), std::string::npos) << r.err;
    EXPECT_EQ(ListedNames(Exec(Qz(cat, {"list", Tape()}), ".").out), TarNames(Tape()));
}

}  // namespace
