/*
 * Runs the built qztape program through a shell and checks its exit code, its output and the
 * images it writes. The fixture's Shell works inside a temporary folder and returns both output
 * streams as text, while Describe turns an image's record index into the short layout notation so
 * that it can be compared as a string. Images made by the build command are opened again with the
 * tape library and read back, so the tool is checked against the reader. The list command is
 * checked by its exact text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "TapeTestImages.h"

namespace {

struct RunResult {
    // Stays -1 when the shell did not exit normally, for example after a signal.
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Text(const std::vector<BYTE>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class QztapeTool : public ::testing::Test {
protected:
    // Runs a shell command line in the test folder; "qztape" stands for the tool.
    RunResult Shell(const std::string& line)
    {
        const std::string tool = std::string(QZ_BINARY_DIR) + "/bin/qztape";
        std::string command = line;
        // The search resumes after the inserted path, because that path itself ends in "qztape"
        // and would otherwise be found and replaced without end. File names in a command line must
        // not contain the word, since they would be replaced too.
        for (std::size_t at = 0; (at = command.find("qztape", at)) != std::string::npos; at += tool.size())
            command.replace(at, 6, tool);
        // The braces make the redirections cover the whole line, pipelines included. The paths
        // stand in single quotes, so the folder's name must not contain one.
        const std::string full = "cd '" + m_folder.Path("") + "' && { " + command + " ; } >'" + m_folder.Path("out.txt") +
                                 "' 2>'" + m_folder.Path("err.txt") + "'";
        const int raw = std::system(full.c_str());
        RunResult result;
        // For a pipeline this is the exit code of its last command.
        result.exitCode = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = Text(ReadWholeFile(m_folder.Path("out.txt")));
        result.err = Text(ReadWholeFile(m_folder.Path("err.txt")));
        return result;
    }

    // Writes runs in the notation the expected layouts use: three data records of 8192 bytes
    // become "D8192x3" and two marks "Mx2". Whatever is not a mark is written as D, so bad or
    // damaged records do not stand out here.
    std::string Describe(const CTapeRecordIndex& index)
    {
        std::string text;
        for (const TapeRecordRun& run : index.GetRuns()) {
            text += text.empty() ? "" : " ";
            text += run.kind == TapeRecordKind::Mark ? "M" : "D" + std::to_string(run.length);
            if (run.count > 1)
                text += "x" + std::to_string(run.count);
        }
        return text;
    }

    CTempFolder m_folder;
};

TEST_F(QztapeTool, BuildMakesATapeFilePerInput)
{
    const std::vector<BYTE> a = RecordData(1, 25000);
    const std::vector<BYTE> c = RecordData(2, 10240);
    WriteFile(m_folder.Path("a"), a);
    WriteFile(m_folder.Path("b"), {});
    WriteFile(m_folder.Path("c"), c);

    struct Case {
        const char* args;
        const char* layout;
    };
    // File a, of 25000 bytes, is two blocks of 10240 and one of 4520. The empty b adds nothing but
    // its mark, which joins a's mark as "Mx2". With --pad, 25000 bytes fill seven blocks of 4096,
    // and "-" takes the input from standard input.
    const Case cases[] = {
        {"a b c", "D10240x2 D4520 Mx2 D10240 M"},
        {"--block-size 4096 --pad a", "D4096x7 M"},
        {"--block-size=8192 - <a", "D8192x3 D424 M"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        const RunResult run = Shell(std::string("qztape build x.tap ") + k.args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        auto drive = OpenSimh(m_folder.Path("x.tap"));
        ASSERT_TRUE(drive);
        EXPECT_EQ(Describe(drive->GetIndex()), k.layout);
        EXPECT_EQ(drive->GetIndex().GetEnd(), TapeEnd::EndOfMedium);

        // The first tape file reads back as file a, padded with zeros by --pad.
        drive->SetPhysicalBlockSize(0);
        std::vector<BYTE> first;
        // With the physical size at 0, r counts records. The loop collects one record per read and
        // stops at the first tape mark, whose code is not 0. The 1 MiB asked for is more than any
        // record here holds.
        for (ULONGLONG r = 0;; ++r) {
            const ReadOutcome read = ReadTape(*drive, r, 1 << 20);
            if (read.code != 0)
                break;
            first.insert(first.end(), read.data.begin(), read.data.end());
        }
        std::vector<BYTE> expected = a;
        // Padding fills the last block, so the data grows from 25000 to 28672 bytes.
        if (std::string(k.args).find("--pad") != std::string::npos)
            expected.resize(7 * 4096, 0);
        EXPECT_EQ(first, expected);
    }
}

TEST_F(QztapeTool, ListShowsRunsMarksDamageAndGaps)
{
    WriteSimh(m_folder.Path("x.tap"), "D10240x100 M B512 E H D80 D80 M M");
    RunResult run = Shell("qztape list x.tap");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // A data record takes 8 bytes of framing, so 100 of them end at 1024800, the mark at 1024804
    // and the bad record at 1025324, where the gaps start. The gaps take 10 bytes, the two records
    // of 80 bytes take 176 and the two marks 8, which gives 1025518. The end position, 106, counts
    // marks and the bad record too.
    EXPECT_EQ(run.out,
              "x.tap: SIMH image\n"
              "records 0-99: 100 x 10240 bytes\n"
              "record 100: tape mark\n"
              "record 101: bad record, 512 bytes\n"
              "gap before record 102: 2 erase gaps, 1 half gap at byte 1025324\n"
              "records 102-103: 2 x 80 bytes\n"
              "records 104-105: 2 x tape mark\n"
              "end: position 106, recorded data ends at byte 1025518 (end of the image)\n");

    WriteFile(m_folder.Path("y.img"), RecordData(0, 25000));
    run = Shell("qztape list y.img --block-size 10240");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The implied mark takes record number 3 and moves the end to position 4, but has no bytes, so
    // the recorded data still ends at 25000.
    EXPECT_EQ(run.out,
              "y.img: plain image in blocks of 10240 bytes\n"
              "records 0-1: 2 x 10240 bytes\n"
              "record 2: 4520 bytes\n"
              "record 3: tape mark (implied)\n"
              "end: position 4, recorded data ends at byte 25000 (end of the image)\n");
}

TEST_F(QztapeTool, ImageOfAGnuTarArchive)
{
    if (std::system("tar --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU tar is not installed";
    std::filesystem::create_directory(m_folder.Path("src"));
    WriteFile(m_folder.Path("src/one"), RecordData(3, 70000));
    WriteFile(m_folder.Path("src/two"), RecordData(4, 5));
    // tee saves the very bytes that go down the pipe, so the image is compared with this run's
    // archive and not with a second one. "-b 20" makes tar write records of 20 * 512 = 10240
    // bytes.
    const RunResult run =
        Shell("tar --format=ustar -b 20 -C src -cf - one two | tee ref.tar | qztape build archive.tap -");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<BYTE> archive = ReadWholeFile(m_folder.Path("ref.tar"));
    // The expected layout has only full records, which holds only if the archive is a whole number
    // of them.
    ASSERT_EQ(archive.size() % 10240, 0u);

    auto drive = OpenSimh(m_folder.Path("archive.tap"));
    ASSERT_TRUE(drive);
    EXPECT_EQ(Describe(drive->GetIndex()), "D10240x" + std::to_string(archive.size() / 10240) + " M");
    EXPECT_EQ(drive->GetPhysicalBlockSize(), 10240u);
    const ReadOutcome read = ReadTape(*drive, 0, archive.size());
    EXPECT_EQ(read.code, 0u);
    EXPECT_EQ(read.data, archive);
    EXPECT_EQ(Text(std::vector<BYTE>(read.data.begin() + 257, read.data.begin() + 262)), "ustar");
    // Positions count 512-byte units here, so the mark comes right after the archive's last unit.
    EXPECT_EQ(ReadTape(*drive, archive.size() / 512, 512).code, qz::kCodeTapeMark);
}

TEST_F(QztapeTool, UsageAndFailures)
{
    WriteFile(m_folder.Path("a"), RecordData(0, 100));
    struct Case {
        const char* line;
        // 2 stands for a command line the tool cannot accept, 1 for a correct one that fails when
        // carried out.
        int exitCode;
        const char* message;  // in standard error
    };
    const Case cases[] = {
        {"qztape", 2, "missing command"},
        {"qztape frobnicate", 2, "unknown command"},
        {"qztape build x.tap", 2, "at least one file"},
        {"qztape build x.tap --block-size 0 a", 2, "invalid block size"},
        {"qztape build x.tap --block-size 16777216 a", 2, "invalid block size"},
        {"qztape build x.tap --block-size", 2, "needs a value"},
        {"qztape build x.tap a missing", 1, "cannot open missing"},
        {"qztape build no/such/x.tap a", 1, "cannot write no/such/x.tap"},
        {"qztape list", 2, "exactly one image"},
        {"qztape list missing.tap", 1, "cannot open missing.tap: no such file"},
        {"qztape list a --image tar", 2, "invalid image kind"},
        {"qztape list a --block-size 0", 2, "invalid block size"},
        {"qztape list a --verbose", 2, "unknown option --verbose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult run = Shell(c.line);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Error text goes to standard error alone, so nothing of it can end up in piped output.
        EXPECT_TRUE(run.out.empty());
    }
    // A failed build leaves no partial image behind.
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path("x.tap")));

    // Help is no error: it exits with 0, goes to standard output and shows the usage of both
    // commands, whichever one was asked about.
    for (const char* line : {"qztape --help", "qztape build --help", "qztape list -h"}) {
        const RunResult run = Shell(line);
        EXPECT_EQ(run.exitCode, 0) << line;
        EXPECT_NE(run.out.find("qztape build OUT.tap"), std::string::npos) << line;
        EXPECT_NE(run.out.find("qztape list IMAGE"), std::string::npos) << line;
    }
}

}  // namespace
