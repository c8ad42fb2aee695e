// Which catalogue a tape gets: tapes of one start number, and tapes of one identity
// and other content, get volume IDs and catalogues of their own, told apart by the
// fingerprint each catalogue records; a tape rewritten since it was catalogued does not
// use the catalogue of what it held; a first analysis that fails before the tape's
// identity is known keeps no catalogue, and the summary counts what the catalogue
// holds.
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

// Two AXF tapes of one object each ("first.bin" and "second.bin", of size and
// size + step bytes), the plan of each shaped by shape(plan, i).
TapePair AxfTapes(const std::string& dir, std::size_t size, std::size_t step,
                  const std::function<void(axftest::TapePlan&, int)>& shape)
{
    TapePair pair{dir + "/a.tap", dir + "/b.tap", {}, {}};
    for (int i = 0; i < 2; ++i) {
        axftest::TapePlan plan;
        shape(plan, i);
        axftest::ObjectSpec object;
        const std::string name = i == 0 ? "first.bin" : "second.bin";
        object.files.emplace_back(name, axftest::Pattern(size + step * i, i + 1));
        plan.objects = {object};
        axftest::WriteTape(i == 0 ? pair.first : pair.second, plan);
        (i == 0 ? pair.firstFiles : pair.secondFiles)[name] = object.files[0].data;
    }
    return pair;
}

TapePair AxfPair(const std::string& dir)
{
    // One PreparedTime, another medium.
    return AxfTapes(dir, 5000, 1000, [](axftest::TapePlan& plan, int i) {
        const char* uuids[] = {"5f0c9a2e-1b7d-4c1e-9a53-2d7f3b9e8c41", "0b7e4c1a-2d3f-4e5a-8b6c-7d8e9f0a1b2c"};
        plan.uuid = uuids[i];
    });
}

// Two daily backups of one folder whose list of files did not change (tar -cf, as a
// script runs it): both begin with the member ./ at the folder's time, and so share
// their identity; b.bin was rewritten in place, longer, the second day.
TapePair DailyTarPair(const std::string& dir)
{
    TapePair pair{dir + "/day1.tar", dir + "/day2.tar", {}, {}};
    const std::string src = dir + "/src";
    WriteText(src + "/a.txt", "every day\n");
    WriteFile(src + "/b.bin", Bytes(3000, 1));
    Result r = Sh("touch -d '2024-01-01 00:00:00' a.txt b.bin . && tar -cf ../day1.tar .", src);
    EXPECT_EQ(r.code, 0) << r.err;
    pair.firstFiles = {{"a.txt", ReadFile(src + "/a.txt")}, {"b.bin", ReadFile(src + "/b.bin")}};
    WriteFile(src + "/b.bin", Bytes(5000, 2));
    r = Sh("touch -d '2024-01-02 00:00:00' b.bin && touch -d '2024-01-01 00:00:00' . && tar -cf ../day2.tar .", src);
    EXPECT_EQ(r.code, 0) << r.err;
    pair.secondFiles = {{"a.txt", ReadFile(src + "/a.txt")}, {"b.bin", ReadFile(src + "/b.bin")}};
    return pair;
}

// Two AXF tapes of one medium UUID, of other block sizes and other files.
TapePair AxfOneUuidPair(const std::string& dir)
{
    return AxfTapes(dir, 40000, 3000, [](axftest::TapePlan& plan, int i) { plan.blockSize = i == 0 ? 16384 : 65536; });
}

struct PairKind {
    const char* label;
    std::function<TapePair(const std::string&)> make;
};

void PrintTo(const PairKind& kind, std::ostream* os)
{
    *os << kind.label;
}

class HostTapesOfOneStartNumber : public ::testing::TestWithParam<PairKind> {
protected:
    // Catalogues the pair with the given commands (each the tapes it names: 0 the
    // first, 1 the second), then expects each tape to have its own volume ID and catalogue, to list and restore
    // its own files (those of a TAR tape as tar extracts them), and to be recognised
    // afterwards with the ID it was given.
    void CatalogueAndCheck(const std::vector<std::vector<int>>& commands)
    {
        TempDir dir;
        const TapePair pair = GetParam().make(dir.Path());
        ASSERT_FALSE(::testing::Test::HasFailure());
        const std::string cat = dir.Path("cat");
        // Where no catalogue tells them apart, they get one volume ID.
        ASSERT_EQ(RecognisedID(cat, pair.first), RecognisedID(cat, pair.second));
        std::map<std::string, std::vector<std::string>> lines;
        for (const std::vector<int>& tapes : commands) {
            std::vector<std::string> args{"catalogue"};
            for (const int tape : tapes)
                args.push_back(tape == 0 ? pair.first : pair.second);
            const Result r = Exec(Qz(cat, args), ".");
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            lines.merge(SummaryLines(r.out));
        }
        ASSERT_EQ(lines.size(), 2u);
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
            EXPECT_EQ(listed.err, "");
            const auto names = ListedNames(listed.out);
            const std::string out = tape + ".out";
            const Result restored = Exec(Qz(cat, {"restore", tape, "--to", out}), ".");
            EXPECT_EQ(restored.code, 0) << restored.err;
            const auto got = RegularFiles(out);
            if (tape.ends_with(".tar")) {
                EXPECT_EQ(names, TarNames(tape));
                ExpectSameAsExtract(out, Extract(tape, tape + ".x"), TarTypes(tape));
            } else {
                EXPECT_EQ(got.size(), names.size());
            }
            for (const auto& [name, bytes] : *files) {
                EXPECT_EQ(names.count(name) + names.count("./" + name), 1u) << name;
                ASSERT_EQ(got.count(name), 1u) << name;
                EXPECT_TRUE(got.at(name).bytes == bytes) << name;
            }
        }
    }
};

TEST_P(HostTapesOfOneStartNumber, GetVolumeIDsOfTheirOwnInOneCommand)
{
    CatalogueAndCheck({{0, 1}});
}

// One after the other, the second first.
TEST_P(HostTapesOfOneStartNumber, GetVolumeIDsOfTheirOwnInTwoCommands)
{
    CatalogueAndCheck({{1}, {0}});
}

// The first three differ in identity, the last two share one.
const PairKind kPairs[] = {
    {"GnuTar", TarPair},
    {"RawTape", RawPair},
    {"Axf", AxfPair},
    {"DailyTarOfOneIdentity", DailyTarPair},
    {"AxfOfOneUuid", AxfOneUuidPair},
};
INSTANTIATE_TEST_SUITE_P(Kinds, HostTapesOfOneStartNumber, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.label); });

// A tape rewritten since it was catalogued, with the same identity (a backup written
// again to one file): the catalogue is that of what the file held, so the tape moves
// on to a volume number of its own, with no catalogue until it is catalogued. What
// the file held, copied elsewhere, and the SIMH image of the same records keep the
// first catalogue.
TEST(HostTapeFingerprint, ARewrittenTapeDoesNotUseTheCatalogueOfWhatItHeld)
{
    TempDir dir;
    const std::string src = dir.Path("src");
    WriteText(src + "/a.txt", "first day\n");
    WriteFile(src + "/b.bin", Bytes(3000, 1));
    const std::string write = "tar --format=gnu --sort=name -cf ";
    Result r = Sh("touch -d '2024-01-01 00:00:00' a.txt b.bin . && " + write + "../t.tar . && cp ../t.tar ../copy.tar",
                  src);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string tape = dir.Path("t.tar"), copy = dir.Path("copy.tar");
    const std::string cat = dir.Path("cat");
    ASSERT_EQ(Exec(Qz(cat, {"catalogue", tape}), ".").code, 0);
    const std::string firstID = RecognisedID(cat, tape);
    // The next day b.bin is rewritten in place with as many bytes: the tape is as long.
    WriteFile(src + "/b.bin", Bytes(3000, 2));
    r = Sh("touch -d '2024-01-01 00:00:00' . && " + write + "../t.tar .", src);
    ASSERT_EQ(r.code, 0) << r.err;

    const std::string secondID = RecognisedID(cat, tape);
    EXPECT_EQ(secondID, firstID.substr(0, firstID.rfind('.') + 1) +
                            std::to_string(std::stoul(firstID.substr(firstID.rfind('.') + 1)) + 1));
    const std::string out = dir.Path("out");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", tape},
                                                 {"restore", tape, "--to", out},
                                                 {"read", tape, "./b.bin", "--offset", "0", "--length", "10"}}) {
        SCOPED_TRACE(args[0]);
        r = Exec(Qz(cat, args), ".");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(tape + ": no catalogue yet: run 'qzservice catalogue " + tape + "' first"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(RegularFiles(out).empty());

    const std::string image = dir.Path("copy.tap");
    BuildSimh(image, {copy}, 512);
    for (const std::string& first : {copy, image}) {
        SCOPED_TRACE(first);
        EXPECT_EQ(RecognisedID(cat, first), firstID);
        r = Exec(Qz(cat, {"restore", first, "--to", first + ".out"}), ".");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(first + ".out/b.bin") == Bytes(3000, 1));
    }

    // Catalogued, it has its own catalogue beside the first.
    r = Exec(Qz(cat, {"catalogue", tape}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SummaryLines(r.out)[tape].at(2), secondID);
    EXPECT_EQ(FilesNamed(cat, ".qzc").size(), 2u);
    for (const auto& [which, bytes] : {std::pair{tape, Bytes(3000, 2)}, std::pair{copy, Bytes(3000, 1)}}) {
        r = Exec(Qz(cat, {"restore", which, "--to", which + ".again"}), ".");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(ReadFile(which + ".again/b.bin") == bytes) << which;
    }
}

// A catalogue that records no fingerprint (made before fingerprints were recorded) is
// taken by the identity alone: another tape of that identity is catalogued in its
// place, and the values its file system keeps for the volume (an AXF tape's block
// size) go with it, so that tape restores. The tape the catalogue was made from then
// moves on to a number of its own.
TEST(HostTapeFingerprint, ACatalogueThatRecordsNoneIsTakenByTheIdentityWithItsValues)
{
    for (const auto& [label, make] : {std::pair{"tar", &DailyTarPair}, std::pair{"axf", &AxfOneUuidPair}}) {
        for (const bool secondFirst : {false, true}) {
            SCOPED_TRACE(std::string(label) + (secondFirst ? ", the second first" : ""));
            TempDir dir;
            TapePair pair = make(dir.Path());
            ASSERT_FALSE(::testing::Test::HasFailure());
            if (secondFirst) {
                std::swap(pair.first, pair.second);
                std::swap(pair.firstFiles, pair.secondFiles);
            }
            const std::string cat = dir.Path("cat");
            ASSERT_EQ(Exec(Qz(cat, {"catalogue", pair.first}), ".").code, 0);
            const std::string id = RecognisedID(cat, pair.first);
            Service(cat).ForgetTapeFingerprints();

            Result r = Exec(Qz(cat, {"catalogue", pair.second}), ".");
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(SummaryLines(r.out)[pair.second].at(2), id);
            const std::string out = dir.Path("out");
            r = Exec(Qz(cat, {"restore", pair.second, "--to", out}), ".");
            EXPECT_EQ(r.code, 0) << r.err;
            const auto got = RegularFiles(out);
            for (const auto& [name, bytes] : pair.secondFiles) {
                ASSERT_EQ(got.count(name), 1u) << name;
                EXPECT_TRUE(got.at(name).bytes == bytes) << name;
            }

            r = Exec(Qz(cat, {"list", pair.first}), ".");
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("no catalogue yet"), std::string::npos) << r.err;
            EXPECT_NE(RecognisedID(cat, pair.first), id);
        }
    }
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
