// Raw tapes through the real program: tapes of MXF files that ffmpeg wrote and of
// other files, recognised, catalogued, listed, restored and read in part.
#include <gtest/gtest.h>

#include "BrellinTestSupport.h"
#include "CatalogueItem.h"
#include "InProcessService.h"

using namespace brellintest;
using namespace pallocktest;

namespace {

using Bytes = rawtapetest::Bytes;

struct RoadCase {
    const char* label;
    DWORD blockSize;
    bool scanFileSizes;
};

void PrintTo(const RoadCase& c, std::ostream* os)
{
    *os << c.label;
}

class RawTapeRoad : public ::testing::TestWithParam<RoadCase> {
protected:
    std::string Config(bool scan)
    {
        const std::string path = m_dir.Path(scan ? "scan.ini" : "noscan.ini");
        WriteText(path, std::string("[BRELLIN]\nScan File Sizes = ") + (scan ? "1" : "0") + "\n");
        return path;
    }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

// Each file is listed under the name and time its header metadata gives (MXF) or its
// start block gives (anything else), at the block the layout puts it, with the size
// its footer gives when the scan is on and its blocks' bytes when it is off; each
// restores to those bytes.
TEST_P(RawTapeRoad, FilesAreNamedPlacedSizedAndRestored)
{
    const RoadCase& c = GetParam();
    const Bytes partial = Bytes(c.blockSize * 2 + c.blockSize / 2, 0x6b);
    const Bytes oneBlock = Bytes(c.blockSize, 0x31);
    struct Expected {
        std::string name;
        std::string time;
        bool mxf;
    };
    rawtapetest::RawTape tape;
    tape.blockSize = c.blockSize;
    std::vector<Expected> expected;
    const auto add = [&](Bytes bytes, std::string name, std::string time, bool mxf) {
        tape.files.push_back(std::move(bytes));
        expected.push_back({std::move(name), std::move(time), mxf});
    };
    add(Fixture("op1a.mxf"), kFfmpegName, "2021-03-04 05:06:07", true);
    add(partial, "", "", false);
    add(WithStorage(Fixture("d10.mxf"), 1), StorageName(1), "2019-07-08 09:10:11", true);
    add(oneBlock, "", "", false);
    add(Bytes(), "", "", false);  // two tape marks in a row
    add(WithStorage(Fixture("opatom.mxf"), 2), StorageName(2), "2020-05-06 07:08:09", true);
    add(WithStorage(Fixture("op1a-undated.mxf"), 3), StorageName(3), "", true);
    add(WithStorage(Fixture("op1a-pipe.mxf"), 4), StorageName(4), "2022-11-12 13:14:15", true);
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected[i].name.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "%08llu.dat", static_cast<unsigned long long>(tape.StartOf(i)));
            expected[i].name = name;
        }
    const std::string image = m_dir.Path("raw.tap");
    ASSERT_TRUE(tape.Write(image));

    const std::string config = Config(c.scanFileSizes);
    EXPECT_EQ(m_qz.VolumeID(image), "1.7.1580526240");  // 2020-02-01 03:04 UTC, 0x5E34EAA0
    Result r = m_qz({"--config", config, "catalogue", image});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    r = m_qz({"list", "--all", image});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::map<std::string, Listed> listed = ListedFiles(r.out);
    ASSERT_EQ(listed.size(), expected.size()) << r.out;

    r = m_qz({"restore", image, "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        ASSERT_EQ(listed.count(e.name), 1u) << r.out;
        const Listed& l = listed.at(e.name);
        EXPECT_EQ(l.start, tape.StartOf(i));
        EXPECT_EQ(l.time, e.time);
        // The pipe's footer lies beyond the last two blocks of 512 bytes, where the
        // search does not look.
        const bool footerFound = e.mxf && (e.name != StorageName(4) || c.blockSize > 512);
        const Bytes wanted = c.scanFileSizes && footerFound ? tape.files[i] : Padded(tape.files[i], c.blockSize);
        EXPECT_EQ(l.size, wanted.size());
        EXPECT_TRUE(rawtapetest::ReadBytes(m_dir.Path("out/" + e.name)) == wanted);
    }
}

const RoadCase kRoads[] = {
    {"Block512ScanOn", 512, true},
    {"Block512ScanOff", 512, false},
    {"Block65536ScanOn", 65536, true},
    {"Block65536ScanOff", 65536, false},
};
INSTANTIATE_TEST_SUITE_P(Tapes, RawTapeRoad, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.label); });

class RawTapeProgram : public ::testing::Test {
protected:
    // A tape of the op1a fixture followed by the given files.
    std::string Tape(std::vector<Bytes> more, DWORD blockSize = 512)
    {
        m_tape.blockSize = blockSize;
        m_tape.files = {Fixture("op1a.mxf")};
        for (Bytes& b : more)
            m_tape.files.push_back(std::move(b));
        const std::string image = m_dir.Path("raw.tap");
        EXPECT_TRUE(m_tape.Write(image));
        return image;
    }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
    rawtapetest::RawTape m_tape;
};

TEST_F(RawTapeProgram, PartReadsStartAtTheBlockThatHoldsTheOffset)
{
    Bytes data = Fixture("d10.mxf");
    data.resize(5000);
    const std::string image = Tape({data});
    data = Padded(data, 512);  // the file's size is its blocks' bytes
    ASSERT_EQ(m_qz({"catalogue", image}).code, 0);
    for (unsigned long long offset : {0ull, 512ull, 700ull, 4999ull}) {
        SCOPED_TRACE(offset);
        const Result r = m_qz({"read", image, "00000030.dat", "--offset", std::to_string(offset), "--length", "1500"});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::size_t end = std::min<std::size_t>(offset + 1500, data.size());
        EXPECT_EQ(r.out, std::string(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                     data.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// The identity of the tape goes into the catalogue's slot, and the tape keeps its
// volume ID from one recognition to the next.
TEST_F(RawTapeProgram, TheIdentityIsTheFourthLineAndTheDate)
{
    const std::string image = Tape({});
    ASSERT_EQ(m_qz({"catalogue", image}).code, 0);
    InProcess service(m_qz.Catalogues());
    qzhost::MountedTape* mounted = service.MountKnown(image);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(service.Identity(*mounted), "TAPE07;01 / 02 / 2020 03 : 04");
    BYTE header[2096];
    ASSERT_EQ(mounted->volume->GetCatalogue().GetUserHeader(header, sizeof header), 0u);
    // One archive item of op1a's footer-less size, counted at 2056 and 2060.
    EXPECT_EQ(catalogue::GetU32(header + 2060), 1u);
    EXPECT_EQ(catalogue::GetU64(header + 2072), Padded(m_tape.files[0], 512).size());
    EXPECT_EQ(m_qz.VolumeID(image), "1.7.1580526240");
}

// A tape written again under the same header shares its catalogue: a file that has
// grown or shrunk there since is not restored.
TEST_F(RawTapeProgram, AFileThatNoLongerEndsWhereItsEntrySaysIsNotRestored)
{
    const std::string image = Tape({Bytes(3 * 512, 'a'), Bytes(512, 'b')});
    ASSERT_EQ(m_qz({"catalogue", image}).code, 0);
    m_qz.ForgetTapeFingerprints();
    for (const std::size_t blocks : {4, 2}) {
        SCOPED_TRACE(blocks);
        m_tape.files[1] = Bytes(blocks * 512, 'c');
        ASSERT_TRUE(m_tape.Write(image));
        const std::string out = m_dir.Path("out" + std::to_string(blocks));
        const Result r = m_qz({"restore", image, "00000030.dat", "--to", out});
        EXPECT_NE(r.code, 0);
        if (blocks > 3) {
            EXPECT_TRUE(r.HasCode(0xC000371D)) << r.err;
        }
        EXPECT_TRUE(rawtapetest::ReadBytes(out + "/00000030.dat").empty());
    }
}

// An MXF file sized from its footer ends blocks before its tape file, which goes on
// with other bytes: it restores, and reads, with the bytes its size gives.
TEST_F(RawTapeProgram, AFileSizedByItsFooterRestoresThoughItsTapeFileGoesOn)
{
    const Bytes mxf = WithStorage(Fixture("d10.mxf"), 1);
    Bytes padded = mxf;
    padded.resize(mxf.size() + 70000, 0);
    const std::string image = Tape({padded, Bytes(700, 'z')}, 65536);
    const std::string config = m_dir.Path("scan.ini");
    WriteText(config, "[BRELLIN]\nScan File Sizes = 1\n");
    Result r = m_qz({"--config", config, "catalogue", image});
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"list", "--all", image});
    const std::map<std::string, Listed> listed = ListedFiles(r.out);
    ASSERT_EQ(listed.count(StorageName(1)), 1u) << r.out;
    EXPECT_EQ(listed.at(StorageName(1)).size, mxf.size());
    r = m_qz({"restore", image, "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(rawtapetest::ReadBytes(m_dir.Path("out/") + StorageName(1)) == mxf);
    r = m_qz({"read", image, StorageName(1), "--offset", "0", "--length", std::to_string(mxf.size())});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(mxf.begin(), mxf.end()));
}

// A "Scan File Sizes" that is no number is said, and leaves the scan off: the file's
// size is its tape file's.
TEST_F(RawTapeProgram, AScanSettingThatIsNoNumberIsLoggedAndLeavesTheScanOff)
{
    Bytes padded = WithStorage(Fixture("d10.mxf"), 1);
    padded.resize(padded.size() + 70000, 0);
    const std::string image = Tape({padded}, 65536);
    const std::string config = m_dir.Path("yes.ini");
    WriteText(config, "[BRELLIN]\nScan File Sizes = yes\n");
    Result r = m_qz({"--config", config, "catalogue", image});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.HasCode(0xC000139F)) << r.err;
    EXPECT_NE(r.err.find("Scan File Sizes = \"yes\""), std::string::npos) << r.err;
    r = m_qz({"list", "--all", image});
    const std::map<std::string, Listed> listed = ListedFiles(r.out);
    ASSERT_EQ(listed.count(StorageName(1)), 1u) << r.out;
    EXPECT_EQ(listed.at(StorageName(1)).size, Padded(padded, 65536).size());
}

TEST_F(RawTapeProgram, TapesThatAreNotRawTapesAreNotRecognised)
{
    const struct {
        const char* label;
        std::string header;
        bool firstIsMxf;
        bool mark;
        DWORD code;
    } cases[] = {
        {"first file not MXF", rawtapetest::StandardHeader(), false, true, 0xC0003714},
        {"no tape mark after the header", rawtapetest::StandardHeader(), true, false, 0xC0003714},
        {"header lines end in CR LF", "554362111000\r\nb\r\nc\r\nd\r\ne\r\n01/02/2020 03:04\r\n", true, true,
         0xC0003715},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        rawtapetest::RawTape tape;
        tape.header = c.header;
        tape.markAfterHeader = c.mark;
        tape.files = {c.firstIsMxf ? Fixture("op1a.mxf") : Bytes(2000, 'x')};
        const std::string image = m_dir.Path("not.tap");
        ASSERT_TRUE(tape.Write(image));
        const Result r = m_qz({"-v", "recognise", image});
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(c.code)) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
}

}  // namespace
