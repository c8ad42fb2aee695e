// What a restore meets in the folder it writes to: a file or folder in the way is
// reported in the system's words and named, and of the files that look like a
// restore's temporaries only those of a file it writes, left by a killed restore, go.
#include <filesystem>

#include "EndedProcess.h"
#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace fs = std::filesystem;

namespace {

// A tape of a file and a folder with a file in it, as GNU tar writes it.
class HostRestoreTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Result made = Sh("mkdir -p src/d && echo hello > src/a.txt && echo inner > src/d/f.txt && "
                               "cd src && tar -cf ../t.tar a.txt d",
                               m_dir.Path());
        ASSERT_EQ(made.code, 0) << made.err;
        ASSERT_EQ(Run({"catalogue", Tape()}).code, 0);
    }
    Result Run(const std::vector<std::string>& args) const { return Exec(Qz(m_dir.Path("cat"), args), "."); }
    std::string Tape() const { return m_dir.Path("t.tar"); }

    TempDir m_dir;
};

// Each line of the restore's standard error, then the summary.
void ExpectErrorLines(const Result& r, const std::vector<std::string>& lines, const std::string& summary)
{
    EXPECT_EQ(r.code, 1) << r.err;
    std::string want;
    for (const std::string& line : lines)
        want += "qzservice: " + line + "\n";
    if (!summary.empty())
        want += "qzservice: " + summary + "\n";
    EXPECT_EQ(r.err, want);
}

TEST_F(HostRestoreTarget, SaysWhatTheSystemSaidOfTheFileInTheWay)
{
    // A folder where a file goes: the rename says EISDIR.
    const std::string out1 = m_dir.Path("out1");
    fs::create_directories(out1 + "/a.txt/kept");
    Result r = Run({"restore", Tape(), "--to", out1});
    ExpectErrorLines(r, {"a.txt: Is a directory"}, "restored 1 file (6 bytes), 1 folder, 1 failed");
    EXPECT_TRUE(fs::is_directory(out1 + "/a.txt/kept"));
    EXPECT_EQ(ReadFile(out1 + "/d/f.txt").size(), 6u);

    // A file where a folder goes: ENOTDIR, for the folder and the file in it.
    const std::string out2 = m_dir.Path("out2");
    WriteText(out2 + "/d", "a file of the user's\n");
    r = Run({"restore", Tape(), "--to", out2});
    ExpectErrorLines(r, {"d: Not a directory", "d/f.txt: Not a directory"},
                     "restored 1 file (6 bytes), 0 folders, 2 failed");
    EXPECT_EQ(ReadFile(out2 + "/d").size(), 21u);
    EXPECT_EQ(ReadFile(out2 + "/a.txt").size(), 6u);

    // --to a symbolic link that leads nowhere, itself or on the way: what opening it
    // says, of the link, and where it leads; nothing is made there.
    const std::string nowhere = m_dir.Path("nowhere");
    fs::create_symlink(nowhere, m_dir.Path("link"));
    for (const std::string& to : {m_dir.Path("link"), m_dir.Path("link/sub/")}) {
        r = Run({"restore", Tape(), "--to", to});
        ExpectErrorLines(r, {m_dir.Path("link") + ": No such file or directory (a symbolic link to " + nowhere + ")"},
                         "");
    }
    EXPECT_FALSE(fs::exists(nowhere));

    // A tape that holds a file x and then a folder x/: the folder is made first.
    r = Sh("mkdir t2 && cd t2 && echo one > x && tar -cf ../t2.tar x && rm x && mkdir x && echo two > x/y && "
           "tar -rf ../t2.tar x",
           m_dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(Run({"catalogue", m_dir.Path("t2.tar")}).code, 0);
    const std::string out3 = m_dir.Path("out3");
    r = Run({"restore", m_dir.Path("t2.tar"), "--to", out3});
    ExpectErrorLines(r, {"x: Is a directory"}, "restored 1 file (4 bytes), 1 folder, 1 failed");
    EXPECT_EQ(ReadFile(out3 + "/x/y").size(), 4u);
}

// A file that merely has the form of a temporary name stays; the temporary of a file
// that the restore writes, whose restore no longer runs (what a killed restore of it
// left), goes with the restore of that file and only then.
TEST_F(HostRestoreTarget, RemovesOnlyTheLeftoversOfTheFilesItWrites)
{
    const std::string gone = std::to_string(qztest::EndedProcess());
    const std::string out = m_dir.Path("out");
    const std::string mine = out + "/.mine.qzrestore-" + gone + "-1";
    const std::string leftA = out + "/.a.txt.qzrestore-" + gone + "-1";
    const std::string leftF = out + "/d/.f.txt.qzrestore-" + gone + "-3";
    WriteText(mine, "USER\n");
    WriteText(leftA, "a short a.txt\n");
    WriteText(leftF, "a short f.txt\n");

    Result r = Run({"restore", Tape(), "d/f.txt", "--to", out});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(leftF));
    EXPECT_TRUE(fs::exists(leftA)) << "of a file this restore did not write";

    r = Run({"restore", Tape(), "a.txt", "--to", out});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "qzservice: restored 1 file (6 bytes), 0 folders\n");
    EXPECT_FALSE(fs::exists(leftA));
    EXPECT_EQ(ReadFile(out + "/a.txt").size(), 6u);

    r = Run({"restore", Tape(), "--to", out});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<BYTE> kept = ReadFile(mine);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "USER\n");
    EXPECT_EQ(FilesNamed(out, ".qzrestore-"), std::vector<std::string>{".mine.qzrestore-" + gone + "-1"});
    EXPECT_EQ(FilesNamed(out + "/d", ".qzrestore-"), std::vector<std::string>{});
}

}  // namespace
