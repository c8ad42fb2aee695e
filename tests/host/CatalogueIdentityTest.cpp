// Which catalogue a tape gets: tapes of one start number catalogued in one command get
// volume IDs of their own, a tape that shares another tape's identity is told apart
// from it by the fingerprint its catalogue records, a first analysis that fails before
// the tape's identity is known keeps no catalogue, and the summary counts what the
// catalogue holds.
#include <cstdio>
#include <functional>

#include "AXFTapeWriter.h"
#include "HostTestSupport.h"
#include "RawTapeWriter.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

// "TAPE<TAB>FORMAT<TAB>ID<TAB>counts" lines of a catalogue run, by tape.
std::map<std::string, std::vector<std::string>> SummaryLines(const std::string& out)
{
    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string& line : LinesOf(out)) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        lines[fields[0]] = fields;
    }
    return lines;
}

std::string RecognisedID(const std::string& cat, const std::string& tape)
{
    const Result r = Exec(Qz(cat, {"recognise", tape}), ".");
    const auto fields = SummaryLines(r.out);
    return fields.empty() ? "" : fields.begin()->second.at(1);
}

// Two tapes whose identities differ but share the start number of the volume-number
// search, and the bytes each restores, by name (of the files that tell them apart).
struct TapePair {
    std::string first, second;
    std::map<std::string, std::vector<BYTE>> firstFiles, secondFiles;
};

TapePair TarPair(const std::string& dir)
{
    // Written from one folder, their first members of one time.
    const Result r = Sh("mkdir src && echo one > src/a && echo two two > src/b && "
                        "touch -d '2020-01-01 00:00:00' src/a src/b && cd src && tar -cf ../a.tar a && tar -cf ../b.tar b",
                        dir);
    EXPECT_EQ(r.code, 0) << r.err;
    return {dir + "/a.tar", dir + "/b.tar", {{"a", ReadFile(dir + "/src/a")}}, {{"b", ReadFile(dir + "/src/b")}}};
}

TapePair RawPair(const std::string& dir)
{
    // One header time, another tape name; an MXF file first, as a raw tape has.
    TapePair pair{dir + "/a.tap", dir + "/b.tap", {}, {}};
    const auto mxf = rawtapetest::ReadBytes(std::string(QZ_SOURCE_DIR) + "/tests/brellin/fixtures/op1a.mxf");
    int seed = 1;
    for (const auto& [path, files, name] :
         {std::tuple{pair.first, &pair.firstFiles, "TAPE07"}, std::tuple{pair.second, &pair.secondFiles, "TAPE08"}}) {
        rawtapetest::RawTape tape;
        tape.header = rawtapetest::StandardHeader(name);
        tape.files = {mxf, Bytes(3 * 512, seed), Bytes(2 * 512, seed + 1)};
        EXPECT_TRUE(tape.Write(path));
        for (std::size_t i = 1; i < tape.files.size(); ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "%08llu.dat", static_cast<unsigned long long>(tape.StartOf(i)));
            (*files)[file] = tape.files[i];
        }
        seed += 10;
    }
    return pair;
}

TapePair AxfPair(const std::string& dir)
{
    // One PreparedTime, another medium.
    TapePair pair{dir + "/a.tap", dir + "/b.tap", {}, {}};
    const char* uuids[] = {"5f0c9a2e-1b7d-4c1e-9a53-2d7f3b9e8c41", "0b7e4c1a-2d3f-4e5a-8b6c-7d8e9f0a1b2c"};
    for (int i = 0; i < 2; ++i) {
        axftest::TapePlan plan;
        plan.uuid = uuids[i];
        axftest::ObjectSpec object;
        const std::string name = i == 0 ? "first.bin" : "second.bin";
        object.files.emplace_back(name, axftest::Pattern(5000 + 1000 * i, i + 1));
        plan.objects = {object};
        axftest::WriteTape(i == 0 ? pair.first : pair.second, plan);
        (i == 0 ? pair.firstFiles : pair.secondFiles)[name] = object.files[0].data;
    }
    return pair;
}

struct PairKind {
    const char* label;
    std::function<TapePair(const std::string&)> make;
};

void PrintTo(const PairKind& kind, std::ostream* os)
{
    *os << kind.label;
}

class HostTapesOfOneStartNumber : public ::testing::TestWithParam<PairKind> {};

// Catalogued in one command, each tape gets its own volume ID and catalogue, lists
// and restores its own files, and is recognised afterwards with the ID it was given.
TEST_P(HostTapesOfOneStartNumber, GetVolumeIDsOfTheirOwnInOneCommand)
{
    TempDir dir;
    const TapePair pair = GetParam().make(dir.Path());
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string cat = dir.Path("cat");
    const Result r = Exec(Qz(cat, {"catalogue", pair.first, pair.second}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = SummaryLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::string firstID = lines.at(pair.first).at(2);
    const std::string secondID = lines.at(pair.second).at(2);
    EXPECT_NE(firstID, secondID);
    EXPECT_EQ(FilesNamed(cat, ".qzc").size(), 2u);

    for (const auto& [tape, id, files] : {std::tuple{pair.first, firstID, &pair.firstFiles},
                                          std::tuple{pair.second, secondID, &pair.secondFiles}}) {
        SCOPED_TRACE(tape);
        EXPECT_EQ(RecognisedID(cat, tape), id);
        const Result listed = Exec(Qz(cat, {"list", tape}), ".");
        EXPECT_EQ(listed.code, 0) << listed.err;
        const auto names = ListedNames(listed.out);
        const std::string out = tape + ".out";
        const Result restored = Exec(Qz(cat, {"restore", tape, "--to", out}), ".");
        EXPECT_EQ(restored.code, 0) << restored.err;
        const auto got = RegularFiles(out);
        EXPECT_EQ(got.size(), names.size());
        for (const auto& [name, bytes] : *files) {
            EXPECT_EQ(names.count(name), 1u) << name;
            ASSERT_EQ(got.count(name), 1u) << name;
            EXPECT_TRUE(got.at(name).bytes == bytes) << name;
        }
    }
}

const PairKind kPairs[] = {
    {"GnuTar", TarPair},
    {"RawTape", RawPair},
    {"Axf", AxfPair},
};
INSTANTIATE_TEST_SUITE_P(Kinds, HostTapesOfOneStartNumber, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.label); });

// Two tapes written from one folder on two days: the first member (the folder) has
// the same name and time on both, so they share one identity and one catalogue. The
// catalogue knows which of them it was made from.
TEST(HostTapeFingerprint, TellsApartTwoTapesOfOneIdentity)
{
    TempDir dir;
    const std::string src = dir.Path("src");
    WriteText(src + "/a.txt", "first day\n");
    WriteFile(src + "/b.bin", Bytes(3000, 1));
    const std::string write = "tar --format=gnu --sort=name -cf ";
    Result r = Sh("touch -d '2024-01-01 00:00:00' a.txt b.bin . && " + write + "../day1.tar .", src);
    ASSERT_EQ(r.code, 0) << r.err;
    // The next day b.bin is rewritten in place with as many bytes: the tape is as long.
    WriteFile(src + "/b.bin", Bytes(3000, 2));
    r = Sh("touch -d '2024-01-01 00:00:00' . && " + write + "../day2.tar .", src);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string day1 = dir.Path("day1.tar"), day2 = dir.Path("day2.tar");
    const std::string cat = dir.Path("cat");
    ASSERT_EQ(Exec(Qz(cat, {"catalogue", day1}), ".").code, 0);
    ASSERT_EQ(RecognisedID(cat, day2), RecognisedID(cat, day1)) << "the tapes do not share their identity";

    // The second replaces the first one's catalogue, and says so.
    r = Exec(Qz(cat, {"catalogue", day2}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: " + day2 +
                         ": replaces the catalogue of another tape with the same identity (catalogued from " + day1 +
                         ")"),
              std::string::npos)
        << r.err;

    // The first tape is refused wherever its catalogue is used, naming the other tape.
    const std::string out = dir.Path("out");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", day1}, {"restore", day1, "--to", out},
          {"read", day1, "./b.bin", "--offset", "0", "--length", "10"}, {"restore", day2, "--to", out, "--mount", day1}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        r = Exec(Qz(cat, args), ".");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(day1 + ": its catalogue belongs to another tape with the same identity (catalogued from " +
                             day2 + "): run 'qzservice catalogue " + day1 + "'"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(RegularFiles(out).empty());

    // The second tape, and the SIMH image of the same records, use it.
    const std::string image = dir.Path("day2.tap");
    BuildSimh(image, {day2}, 512);
    for (const std::string& tape : {day2, image}) {
        SCOPED_TRACE(tape);
        r = Exec(Qz(cat, {"restore", tape, "--to", tape + ".out"}), ".");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(ReadFile(tape + ".out/b.bin") == Bytes(3000, 2));
    }

    // A catalogue made before fingerprints were recorded is used as it is (the restore
    // checks each member's header), and records one at the next catalogue.
    Service(cat).ForgetTapeFingerprints();
    r = Exec(Qz(cat, {"list", day1}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = Exec(Qz(cat, {"catalogue", day1}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Exec(Qz(cat, {"list", day2}), ".").code, 1);
}

// A raw tape's first analysis that fails before it reads the tape's header (a
// naming transform that cannot be loaded) keeps no catalogue: the tape keeps its
// volume ID, and cataloguing it without the setting gives it that ID.
TEST(HostFailedFirstAnalysis, KeepsNoCatalogueAndNoVolumeNumber)
{
    TempDir dir;
    const std::string image = dir.Path("t.tap");
    rawtapetest::RawTape tape;
    tape.files = {rawtapetest::ReadBytes(std::string(QZ_SOURCE_DIR) + "/tests/brellin/fixtures/op1a.mxf")};
    ASSERT_TRUE(tape.Write(image));
    WriteText(dir.Path("broken.xsl"), "<xsl:stylesheet version='1.0'");
    const std::string config = dir.Path("broken.ini");
    WriteText(config, "[BRELLIN]\nMXF Transform = " + dir.Path("broken.xsl") + "\n");
    const std::string cat = dir.Path("cat");
    const std::string id = RecognisedID(cat, image);
    ASSERT_FALSE(id.empty());

    for (int run = 0; run < 2; ++run) {
        Result r = Exec(Qz(cat, {"--config", config, "catalogue", image}), ".");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(image + ": no catalogue was kept"), std::string::npos) << r.err;
        EXPECT_EQ(FilesNamed(cat, ".qzc"), std::vector<std::string>{});
        EXPECT_EQ(RecognisedID(cat, image), id);
    }
    const Result r = Exec(Qz(cat, {"catalogue", image}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(SummaryLines(r.out)[image].at(2), id);
}

// The summary counts the files list shows, also those a file system entered without
// handing them out: an AXF object without a footer whose files are recovered.
TEST(HostCatalogueSummary, CountsWhatTheCatalogueHolds)
{
    TempDir dir;
    axftest::TapePlan plan;
    axftest::ObjectSpec damaged, next;
    damaged.files = {{"x", axftest::Pattern(70000, 1)}, {"y", axftest::Pattern(9000, 2)}};
    damaged.dropFooter = true;
    next.files = {{"z", axftest::Pattern(100, 3)}};
    plan.objects = {damaged, next};
    const std::string image = dir.Path("t.tap");
    axftest::WriteTape(image, plan);
    const std::string cat = dir.Path("cat");
    Result r = Exec(Qz(cat, {"catalogue", image}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(SummaryLines(r.out)[image].at(3), "3 files, 0 folders") << r.out;
    r = Exec(Qz(cat, {"list", image}), ".");
    EXPECT_EQ(ListedNames(r.out), (std::multiset<std::string>{"x", "y", "z"}));
}

}  // namespace
