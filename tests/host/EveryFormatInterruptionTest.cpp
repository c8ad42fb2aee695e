// Ctrl-C and SIGTERM in the middle of a read, on a tape of every format the plug-ins
// take: a catalogue keeps only members that its walk entered whole, says it is
// incomplete and is completed by a second run; a restore removes the file it was
// writing and keeps the files it finished, each the same as an uninterrupted restore
// gives.
#include <signal.h>

#include <algorithm>
#include <functional>

#include "EveryFormatTapes.h"
#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

constexpr std::size_t kBig = 16u << 20;  // the file whose restore is cut short

NamedFiles Contents()
{
    return FilesAroundABigOne(kBig);
}

std::string WriteTar(const std::string& folder)
{
    return WriteTarArchive(folder, Contents());
}

std::string WriteActiveCircle(const std::string& folder)
{
    return WriteActiveCircleTape(folder, Contents());
}

std::string WriteDiva(const std::string& folder)
{
    return WriteDivaTape(folder, Contents());
}

std::string WriteAxf(const std::string& folder)
{
    return WriteAxfTape(folder, Contents());
}

std::string WriteRawTape(const std::string& folder)
{
    return WriteRawTapeOf(folder, {Bytes(150000, 5), Bytes(kBig, 99), Bytes(40000, 7)}, 2048);
}

struct Format {
    const char* name;
    std::function<std::string(const std::string&)> write;
    // The bytes the tape has delivered (recognition included) when the catalogue
    // and the restore are interrupted: inside the walk (between what recognition and
    // a whole walk read), inside the big file.
    unsigned long long catalogueStop;
    unsigned long long restoreStop;
};

void PrintTo(const Format& format, std::ostream* os)
{
    *os << format.name;
}

class HostInterruptedRead : public ::testing::TestWithParam<Format> {};

// Runs qzservice, stops it where the format's row says, and sends it the signal.
Result Interrupt(const std::vector<std::string>& argv, unsigned long long bytes, int signal)
{
    Child run(argv, ".", {"QZSERVICE_TEST_PAUSE_AT=bytes:" + std::to_string(bytes)});
    EXPECT_TRUE(run.WaitStopped()) << "the run ended before it had read " << bytes << " bytes";
    run.Signal(signal);
    run.Signal(SIGCONT);
    return run.Wait();
}

std::vector<std::string> Lines(const std::string& listing)
{
    return LinesOf(listing);
}

TEST_P(HostInterruptedRead, LeavesWholeMembersAndNoPartialFile)
{
    const Format& format = GetParam();
    TempDir dir;
    const std::string tape = format.write(dir.Path());
    ASSERT_FALSE(::testing::Test::HasFailure());

    // What an uninterrupted run catalogues and restores.
    const std::string whole = dir.Path("whole");
    Result r = Exec(Qz(whole, {"catalogue", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    r = Exec(Qz(whole, {"list", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> listing = Lines(r.out);
    r = Exec(Qz(whole, {"restore", tape, "--to", dir.Path("ref")}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto reference = RegularFiles(dir.Path("ref"));

    // A catalogue stopped inside a step holds only lines of the whole listing.
    const std::string cat = dir.Path("cat");
    r = Interrupt(Qz(cat, {"catalogue", tape}), format.catalogueStop, SIGINT);
    EXPECT_EQ(r.code, 130);
    auto lines = LinesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("interrupted"), std::string::npos) << r.err;
    r = Exec(Qz(cat, {"list", tape}), ".");
    EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
    const std::vector<std::string> part = Lines(r.out);
    EXPECT_LT(part.size(), listing.size());
    for (const std::string& line : part)
        EXPECT_NE(std::find(listing.begin(), listing.end(), line), listing.end()) << line;
    r = Exec(Qz(cat, {"catalogue", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    r = Exec(Qz(cat, {"list", tape}), ".");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), listing);

    // A restore stopped inside the big file removes it; what it finished is whole
    // (byte for byte: not every format records a time to restore).
    const std::string out = dir.Path("out");
    r = Interrupt(Qz(cat, {"restore", tape, "--to", out}), format.restoreStop, SIGTERM);
    EXPECT_EQ(r.code, 143);
    lines = LinesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("interrupted: restored "), std::string::npos) << r.err;
    const auto restored = RegularFiles(out);
    EXPECT_LT(restored.size(), reference.size());
    for (const auto& [name, state] : restored) {
        ASSERT_EQ(reference.count(name), 1u) << name;
        EXPECT_TRUE(state.bytes == reference.at(name).bytes) << name;
        EXPECT_NE(state.bytes.size(), kBig) << name << " was restored although the restore was stopped in it";
    }
}

const Format kFormats[] = {
    {"GnuTar", WriteTar, 33000, 8u << 20},
    {"ActiveCircle", WriteActiveCircle, 48000, 8u << 20},
    {"Diva", WriteDiva, 300, 8u << 20},
    {"Axf", WriteAxf, 200000, 8u << 20},
    {"RawTape", WriteRawTape, 10000, 8u << 20},
};
INSTANTIATE_TEST_SUITE_P(Formats, HostInterruptedRead, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
