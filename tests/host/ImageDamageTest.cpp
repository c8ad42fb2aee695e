// SIMH images that are cut short or whose framing is damaged, on tapes of every format:
// the tape is not taken to end there. Cataloguing stops at the damage with a failure
// that names the image, the byte and what is wrong, and keeps the catalogue marked
// incomplete; a restore gives back whole the files that lie before the damage, never a
// file whose data reach it, and fails.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "EveryFormatTapes.h"
#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

constexpr std::size_t kBig = 1u << 20;  // the file the damage lies in
constexpr DWORD kRawBlock = 4096;

NamedFiles Contents()
{
    return FilesAroundABigOne(kBig);
}

std::vector<std::vector<BYTE>> ContentBytes()
{
    std::vector<std::vector<BYTE>> bytes;
    for (const auto& file : Contents())
        bytes.push_back(file.second);
    return bytes;
}

struct Format {
    const char* name;
    std::function<std::string(const std::string&)> write;  // a SIMH image of Contents()
};

const Format kFormats[] = {
    {"GnuTar",
     [](const std::string& folder) {
         BuildSimh(folder + "/t.tap", {WriteTarArchive(folder, Contents())});
         return folder + "/t.tap";
     }},
    {"ActiveCircle", [](const std::string& folder) { return WriteActiveCircleTape(folder, Contents()); }},
    {"Diva", [](const std::string& folder) { return WriteDivaTape(folder, Contents()); }},
    {"Axf", [](const std::string& folder) { return WriteAxfTape(folder, Contents()); }},
    {"RawTape", [](const std::string& folder) { return WriteRawTapeOf(folder, ContentBytes(), kRawBlock); }},
};

DWORD WordAt(const std::vector<BYTE>& image, std::size_t at)
{
    return static_cast<DWORD>(image[at]) | static_cast<DWORD>(image[at + 1]) << 8 |
           static_cast<DWORD>(image[at + 2]) << 16 | static_cast<DWORD>(image[at + 3]) << 24;
}

// The data record of the image that starts nearest its middle: the offset of its
// leading length word, and its length.
std::pair<std::size_t, DWORD> MiddleRecord(const std::vector<BYTE>& image)
{
    std::pair<std::size_t, DWORD> found{0, 0};
    for (std::size_t at = 0; at + 4 <= image.size();) {
        const DWORD word = WordAt(image, at);
        if (word == 0xFFFFFFFF)
            break;
        if (word == 0) {
            at += 4;
            continue;
        }
        if (at <= image.size() / 2)
            found = {at, word};
        at += 8 + word + (word & 1);
    }
    return found;
}

struct Damage {
    const char* name;
    const char* what;  // as the failure says it
    // Damages the image at the record whose length word is at `at`.
    void (*apply)(std::vector<BYTE>& image, std::size_t at, DWORD length);
};

const Damage kDamages[] = {
    {"CutInsideARecord", "record runs past the end of the file",
     [](std::vector<BYTE>& image, std::size_t at, DWORD length) { image.resize(at + 4 + length / 2); }},
    {"ChangedTrailingLength", "record length words differ",
     [](std::vector<BYTE>& image, std::size_t at, DWORD length) { image[at + 4 + length] ^= 0x02; }},
};

using Case = std::tuple<Format, Damage>;

void PrintTo(const Format& format, std::ostream* os)
{
    *os << format.name;
}

void PrintTo(const Damage& damage, std::ostream* os)
{
    *os << damage.name;
}

class DamagedImage : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedImage, IsAReadErrorWhereItBreaksOff)
{
    const Format& format = std::get<0>(GetParam());
    const Damage& damage = std::get<1>(GetParam());
    TempDir dir;
    const std::string tape = format.write(dir.Path());
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::vector<BYTE> image = ReadFile(tape);
    const auto [at, length] = MiddleRecord(image);
    ASSERT_GT(at, 0u);
    damage.apply(image, at, length);
    WriteFile(tape, image);

    const std::string where = tape + " is damaged at byte " + std::to_string(at) + " (" + damage.what + ")";
    Result r = Exec(Qz(dir.Path("cat"), {"catalogue", tape}), ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
    r = Exec(Qz(dir.Path("cat"), {"list", tape}), ".");
    EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;

    r = Exec(Qz(dir.Path("cat"), {"restore", tape, "--to", dir.Path("out")}), ".");
    EXPECT_EQ(r.code, 1) << r.err;
    SCOPED_TRACE(r.err);
    // Whatever is restored is one of the files whole (on the raw tape, padded to its
    // blocks), never the big one the damage lies in; the small ones before it are all
    // there.
    std::set<std::vector<BYTE>> whole;
    for (const auto& file : Contents()) {
        whole.insert(file.second);
        std::vector<BYTE> padded = file.second;
        padded.resize((padded.size() + kRawBlock - 1) / kRawBlock * kRawBlock);
        whole.insert(padded);
    }
    std::size_t small = 0;
    for (const auto& [name, state] : RegularFiles(dir.Path("out"))) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mxf")
            continue;
        EXPECT_EQ(whole.count(state.bytes), 1u) << name << " (" << state.bytes.size() << " bytes) is no file whole";
        EXPECT_NE(state.bytes.size(), kBig) << name;
        small += state.bytes.size() <= 3 * kRawBlock ? 1 : 0;
    }
    EXPECT_EQ(small, 3u);
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedImage, ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kDamages)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
