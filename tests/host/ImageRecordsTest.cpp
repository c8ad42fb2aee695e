// The records of SIMH images as the program reads them: a record shorter than the
// others (the last of a tape file, as qztape, dd and tar write it) is data, on tapes
// of every format that has tape files of fixed-size blocks.
#include <cstdio>
#include <functional>
#include <ostream>

#include "HostTestSupport.h"
#include "RawTapeWriter.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

// A tape and what a restore of all of it must give: the files of a folder.
struct Written {
    std::string image;
    std::string reference;
};

// GNU tar's archive of files of dir/src.
std::string GnuTar(const TempDir& dir, const std::string& name, const std::string& options,
                   const std::string& files = "a b c")
{
    const Result r = Sh("tar " + options + " -cf ../" + name + " " + files, dir.Path("src"));
    EXPECT_EQ(r.code, 0) << r.err;
    return dir.Path(name);
}

// A tar archive on a SIMH image of qztape's records, the last one short.
Written TarInRecords(const TempDir& dir, const std::string& tar, DWORD recordSize)
{
    EXPECT_NE(ReadFile(tar).size() % recordSize, 0u) << "the last record is not short";
    BuildSimh(dir.Path("t.tap"), {tar}, recordSize);
    return {dir.Path("t.tap"), Extract(tar, dir.Path("ref"))};
}

// An MXF file and two others for a raw tape.
rawtapetest::RawTape RawFiles()
{
    rawtapetest::RawTape tape;
    const std::string fixtures = std::string(QZ_SOURCE_DIR) + "/tests/brellin/fixtures/";
    tape.files = {rawtapetest::ReadBytes(fixtures + "op1a.mxf"), Bytes(70000, 1), Bytes(300, 2)};
    return tape;
}

// The files a restore of a raw tape gives: the MXF file by its package's name, the
// others by their start blocks.
std::string RawReference(const TempDir& dir, const rawtapetest::RawTape& tape)
{
    WriteFile(dir.Path("ref/adab4424-2f25-4dc7-92ff-000d00000000.mxf"), tape.files[0]);
    for (std::size_t i = 1; i < tape.files.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%08llu.dat", static_cast<unsigned long long>(tape.StartOf(i)));
        WriteFile(dir.Path("ref/") + name, tape.files[i]);
    }
    return dir.Path("ref");
}

struct ShortRecordCase {
    const char* name;
    std::function<Written(const TempDir&)> write;
};

const ShortRecordCase kShortRecordCases[] = {
    {"TarBlockingFactor1InQztapeDefaultRecords",
     [](const TempDir& dir) { return TarInRecords(dir, GnuTar(dir, "t.tar", "-b 1"), 10240); }},
    {"TarIn64KiBRecords", [](const TempDir& dir) { return TarInRecords(dir, GnuTar(dir, "t.tar", "-b 20"), 65536); }},
    // The recorded bytes end where the archive's zero blocks would be: its end, as
    // GNU tar reads it.
    {"TarWithoutItsZeroBlocks",
     [](const TempDir& dir) {
         std::vector<BYTE> bytes = ReadFile(GnuTar(dir, "t.tar", "-b 1"));
         bytes.resize(bytes.size() - 1024);
         WriteFile(dir.Path("cut.tar"), bytes);
         return TarInRecords(dir, dir.Path("cut.tar"), 10240);
     }},
    {"ActiveCircleArchivesEachEndingInAShortRecord",
     [](const TempDir& dir) {
         const std::string one = GnuTar(dir, "1.tar", "-b 1", "a b");
         const std::string two = GnuTar(dir, "2.tar", "-b 1", "c");
         const Result r = Exec({"python3", SURRAND_GENERATOR, "tape", dir.Path("t.tap"), one, two, "--block-size",
                                "10240", "--short-last-record"},
                               ".");
         EXPECT_EQ(r.code, 0) << r.err;
         Extract(one, dir.Path("ref"));
         return Written{dir.Path("t.tap"), Extract(two, dir.Path("ref"))};
     }},
    // The label block and each archive a tape file of qztape's default records.
    {"ActiveCircleArchivesInQztapeDefaultRecords",
     [](const TempDir& dir) {
         std::string label = "ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001";
         label.resize(10240, '\0');
         WriteText(dir.Path("label"), label);
         const std::string one = GnuTar(dir, "1.tar", "-b 1", "a b");
         const std::string two = GnuTar(dir, "2.tar", "-b 1", "c");
         BuildSimh(dir.Path("t.tap"), {dir.Path("label"), one, two});
         Extract(one, dir.Path("ref"));
         return Written{dir.Path("t.tap"), Extract(two, dir.Path("ref"))};
     }},
    // Tape files of 4096-byte blocks, each ending in a short one: the files restore
    // with the bytes their tape files hold.
    {"RawTapeFilesEndingInAShortBlock",
     [](const TempDir& dir) {
         rawtapetest::RawTape tape = RawFiles();
         tape.blockSize = 4096;
         tape.padLastBlock = false;
         EXPECT_TRUE(tape.Write(dir.Path("t.tap")));
         return Written{dir.Path("t.tap"), RawReference(dir, tape)};
     }},
    // The header and each file a tape file of qztape's default records.
    {"RawTapeFilesInQztapeDefaultRecords",
     [](const TempDir& dir) {
         rawtapetest::RawTape tape = RawFiles();
         tape.blockSize = 10240;
         std::string header = tape.header;
         header.resize(tape.blockSize, '\0');
         WriteText(dir.Path("header"), header);
         std::vector<std::string> inputs{dir.Path("header")};
         for (std::size_t i = 0; i < tape.files.size(); ++i) {
             inputs.push_back(dir.Path("in" + std::to_string(i)));
             WriteFile(inputs.back(), tape.files[i]);
         }
         BuildSimh(dir.Path("t.tap"), inputs);
         return Written{dir.Path("t.tap"), RawReference(dir, tape)};
     }},
};

void PrintTo(const ShortRecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class ImageShortRecords : public ::testing::TestWithParam<ShortRecordCase> {
protected:
    ImageShortRecords()
    {
        WriteFile(m_dir.Path("src/a"), Bytes(70000, 1));
        WriteFile(m_dir.Path("src/b"), Bytes(300, 2));
        WriteFile(m_dir.Path("src/c"), Bytes(9000, 3));
    }
    Result Run(const std::vector<std::string>& args) const { return Exec(Qz(m_dir.Path("cat"), args), "."); }

    TempDir m_dir;
};

TEST_P(ImageShortRecords, AreDataThatRestoreWhole)
{
    const Written tape = GetParam().write(m_dir);
    Result r = Run({"catalogue", tape.image});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"restore", tape.image, "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto restored = RegularFiles(m_dir.Path("out"));
    const auto reference = RegularFiles(tape.reference);
    ASSERT_EQ(restored.size(), reference.size());
    for (const auto& [path, file] : reference) {
        const auto got = restored.find(path);
        ASSERT_NE(got, restored.end()) << path << " was not restored";
        EXPECT_TRUE(got->second.bytes == file.bytes) << path << ": restored bytes differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageShortRecords, ::testing::ValuesIn(kShortRecordCases),
                         [](const ::testing::TestParamInfo<ShortRecordCase>& info) { return info.param.name; });

}  // namespace
