// What the program writes and answers: output that does not arrive is a failure,
// numbers are read strictly, names from tape are escaped as tar escapes them, and
// names that are not in the catalogue are reported while the others are restored.
#include <filesystem>
#include <set>

#include "HostTestSupport.h"
#include "Output.h"

using namespace pallocktest;
using namespace hosttest;
namespace fs = std::filesystem;

namespace {

class HostOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeTree(m_dir.Path(), 12);
        const Result r = Exec(Qz(Cat(), {"catalogue", Tape()}), ".");
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::string Tape() const { return m_dir.Path("t.tar"); }
    std::string Cat() const { return m_dir.Path("cat"); }
    std::string Command(const std::vector<std::string>& args) const
    {
        std::string text;
        for (const std::string& word : Qz(Cat(), args))
            text += Quote(word) + " ";
        return text;
    }

    TempDir m_dir;
};

TEST_F(HostOutput, OutputToAFullDeviceFails)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", Tape()}, {"read", Tape(), "./f3", "--offset", "0", "--length", "100"},
          {"recognise", Tape()}, {"--help"}, {"-v", "restore", Tape(), "--to", m_dir.Path("out")}}) {
        const Result r = Sh(Command(args) + "> /dev/full", ".");
        EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("standard output: No space left on device"), std::string::npos) << args[0] << ": " << r.err;
    }
}

TEST_F(HostOutput, NumbersAreReadStrictly)
{
    // f3 holds 3711 bytes.
    const struct {
        const char* offset;
        const char* length;
        int code;
        std::size_t bytes;
    } cases[] = {
        {"-5", "10", 2, 0},
        {"18446744073709551616", "10", 2, 0},
        {"0", "18446744073709551616", 2, 0},
        {"1x", "10", 2, 0},
        {"+1", "10", 2, 0},
        {"", "10", 2, 0},
        {"0", "-1", 2, 0},
        {"18446744073709551615", "10", 0, 0},
        {"3711", "10", 0, 0},
        {"3710", "10", 0, 1},
        {"0", "18446744073709551615", 0, 3711},
    };
    for (const auto& c : cases) {
        const Result r = Exec(Qz(Cat(), {"read", Tape(), "./f3", "--offset", c.offset, "--length", c.length}), ".");
        EXPECT_EQ(r.code, c.code) << c.offset << " " << c.length << ": " << r.err;
        EXPECT_EQ(r.out.size(), c.bytes) << c.offset << " " << c.length;
        if (c.code == 2) {
            EXPECT_EQ(LinesOf(r.err).size(), 2u) << r.err;
            EXPECT_NE(r.err.find("Try 'qzservice read --help'"), std::string::npos) << r.err;
        }
    }
}

// A tape may name a file with any byte: listings, the names -v prints and messages
// show them as tar -t does, so no name can forge a line or reach the terminal raw.
TEST(HostNames, AreEscapedAsTarEscapesThem)
{
    TempDir dir;
    const Result made = Sh("mkdir src && cd src && for n in \"$(printf 'new\\nline')\" \"$(printf 'esc\\033[31mred')\" "
                           "'back\\slash' \"$(printf 'tab\\tname')\" \"$(printf 'del\\177')\" plain; do "
                           "echo x > \"$n\"; done && tar -cf ../t.tar *",
                           dir.Path());
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string cat = dir.Path("cat");
    const std::string tape = dir.Path("t.tar");
    const Result tarList = Exec({"tar", "-tf", tape}, ".");  // tar's own escapes
    ASSERT_EQ(tarList.code, 0) << tarList.err;
    const auto tarLines = LinesOf(tarList.out);
    ASSERT_EQ(tarLines.size(), 6u) << tarList.out;
    EXPECT_NE(tarList.out.find("new\\nline"), std::string::npos) << tarList.out;
    const std::multiset<std::string> expected(tarLines.begin(), tarLines.end());

    Result r = Exec(Qz(cat, {"-v", "catalogue", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = LinesOf(r.out);
    lines.pop_back();  // the summary
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);

    r = Exec(Qz(cat, {"list", tape}), ".");
    std::multiset<std::string> listed;
    for (const std::string& line : LinesOf(r.out))
        listed.insert(line.substr(35));
    EXPECT_EQ(listed, expected);
    for (char c : r.out + r.err)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);

    // The restore refuses names with control characters; its messages stay one line each.
    r = Exec(Qz(cat, {"restore", tape, "--to", dir.Path("out")}), ".");
    for (const std::string& line : LinesOf(r.err))
        EXPECT_EQ(line.rfind("qzservice: ", 0), 0u) << line;
    for (char c : r.err)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

// A name given as the listing shows it reads back to its bytes; a backslash that
// starts none of the escapes is no listed form.
TEST(HostNames, ListedFormsReadBackToTheirBytes)
{
    std::vector<std::string> names = {"back\\slash", "a\nb", "caf\xc3\xa9", "bad\xff\xc3", std::string("nul\0\0", 5)};
    for (int c = 0; c < 256; ++c)
        names.push_back(std::string("x") + static_cast<char>(c) + "y");
    for (const std::string& name : names) {
        std::string bytes;
        ASSERT_TRUE(qzhost::Unescape(qzhost::Escape(name), bytes)) << qzhost::Escape(name);
        EXPECT_EQ(bytes, name) << qzhost::Escape(name);
    }
    for (const char* shown : {"a\\", "\\q", "\\8", "\\400", "\\12", "x\\0"}) {
        std::string bytes = "kept";
        EXPECT_FALSE(qzhost::Unescape(shown, bytes)) << shown;
        EXPECT_EQ(bytes, "kept");
    }
}

TEST_F(HostOutput, NamesNotInTheCatalogueAreReportedAndTheRestRestored)
{
    const Result r = Exec(Qz(Cat(), {"restore", Tape(), "./f3", "nosuch", "./d1", "./f3/", "--to", m_dir.Path("out")}),
                          ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qzservice: nosuch: not in the catalogue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 not in the catalogue"), std::string::npos) << r.err;
    const auto restored = RegularFiles(m_dir.Path("out"));
    EXPECT_EQ(restored.count("f3"), 1u);
    EXPECT_EQ(restored.count("d1/f1"), 1u);
    EXPECT_EQ(restored.count("f6"), 0u);
    ExpectRestoredFilesWhole(m_dir.Path("out"), Extract(Tape(), m_dir.Path("ref")));

    // A part read of such a name says so once.
    const Result read = Exec(Qz(Cat(), {"read", Tape(), "nosuch", "--offset", "0", "--length", "1"}), ".");
    EXPECT_EQ(read.code, 1);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err.rfind("qzservice: nosuch: not in the catalogue", 0), 0u) << read.err;
    EXPECT_EQ(LinesOf(read.err).size(), 1u) << read.err;
}

// The files of a folder that is a symbolic link to elsewhere cannot be made: each is
// reported failed once the writer that tried it is done, nothing is written through
// the link, and the other files are restored.
TEST_F(HostOutput, FilesThatCannotBeMadeFailAndTheOthersAreRestored)
{
    const std::string out = m_dir.Path("out");
    const std::string outside = m_dir.Path("outside");
    fs::create_directories(out);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, out + "/d1");
    const Result r = Exec(Qz(Cat(), {"restore", Tape(), "--to", out}), ".");
    EXPECT_EQ(r.code, 1);
    for (const std::string& name : {std::string("./d1/f1"), std::string("./d1/f5"), "./d1/" + std::string(150, 'L')})
        EXPECT_NE(r.err.find("qzservice: " + name + ": the name \"" + name +
                             "\" cannot be restored inside the restore folder: its path leads through a symbolic link"),
                  std::string::npos)
            << name << ": " << r.err;
    EXPECT_NE(r.err.find("restored 10 files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 4 failed"), std::string::npos) << r.err;  // the folder d1 and its three files
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(ExpectRestoredFilesWhole(out, Extract(Tape(), m_dir.Path("ref"))), 10u);
}

}  // namespace
