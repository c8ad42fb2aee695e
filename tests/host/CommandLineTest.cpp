// The command line as tar users expect it: options before or after the command,
// usage errors that exit 2 with one line and a hint, help and version; failures in
// the system's words, naming what they concern; -v for names, -vv for the service.
#include <filesystem>

#include "CommandLine.h"
#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;
using qzhost::CommandKind;
using qzhost::ParseCommandLine;

namespace {

TEST(HostCommandLine, TakesOptionsBeforeAndAfterTheCommand)
{
    // Without flags the verbosity level is 1, and each v adds one, so -v gives 2 here and -vv
    // gives 3 below. A value may follow its option as the next word or after an equals sign. The
    // 512 has to be consumed as the block size, or it would be taken for a tape beside X.
    auto line = ParseCommandLine({"catalogue", "--block-size", "512", "X", "--catalogues=c", "-v"});
    ASSERT_FALSE(line.usageError) << *line.usageError;
    EXPECT_EQ(line.command, CommandKind::Catalogue);
    EXPECT_EQ(line.options.plainBlockSize, 512u);
    EXPECT_EQ(line.options.catalogueFolder, "c");
    EXPECT_EQ(line.tapes, std::vector<std::string>{"X"});
    EXPECT_EQ(line.verbosity, 2);

    // After restore the first plain word is the tape and later ones are names. --to takes exactly
    // one word, so b is a name again, while --mount goes on taking words until the next option,
    // here --image=plain. After -- nothing is an option any more: -odd and the second --to become
    // names, and the folder stays d.
    line = ParseCommandLine({"-vv", "--plugins", "p", "restore", "T", "a", "--to", "d", "b", "--mount", "v2", "v3",
                             "--image=plain", "--", "-odd", "--to"});
    ASSERT_FALSE(line.usageError) << *line.usageError;
    EXPECT_EQ(line.verbosity, 3);
    EXPECT_EQ(line.options.pluginFolder, "p");
    EXPECT_EQ(line.folder, "d");
    EXPECT_EQ(line.names, (std::vector<std::string>{"a", "b", "-odd", "--to"}));
    EXPECT_EQ(line.mounts, (std::vector<std::string>{"v2", "v3"}));

    // No option follows the --mount list here, so it runs to the end of the arguments: v2 and v3
    // are mounts, and the only name is a.
    line = ParseCommandLine({"read", "T", "a", "--offset=1", "--length", "2", "--mount", "v2", "v3"});
    ASSERT_FALSE(line.usageError) << *line.usageError;
    EXPECT_EQ(line.names, std::vector<std::string>{"a"});
    EXPECT_EQ(line.mounts, (std::vector<std::string>{"v2", "v3"}));

    // An empty value is still a value. propertyHasValue tells setting NextVolume to an empty text
    // from merely asking for it, which the text alone could not do.
    line = ParseCommandLine({"property", "T", "NextVolume", ""});
    ASSERT_FALSE(line.usageError);
    EXPECT_TRUE(line.propertyHasValue);
    // -q brings the level down from 1 to 0. The tape is found although it comes after the options
    // of list.
    line = ParseCommandLine({"-q", "list", "--sort=name", "--utc", "T"});
    ASSERT_FALSE(line.usageError);
    EXPECT_EQ(line.verbosity, 0);
    EXPECT_TRUE(line.sortByName && line.utc);
}

TEST(HostCommandLine, RefusesWhatItCannotRead)
{
    // The hint depends on how far parsing got: until a command is accepted it points to the
    // general help, afterwards to the help of that command. That is why --all before list gets the
    // general hint, though list knows the option. In the --offset -5 case the word after the
    // option is taken as its value even with a leading dash, so the complaint is about the offset
    // and not about an unknown option -5.
    const struct {
        std::vector<std::string> args;
        const char* error;
        const char* hint;
    } cases[] = {
        {{}, "no command given", "qzservice --help"},
        {{"frobnicate", "T"}, "unknown command 'frobnicate'", "qzservice --help"},
        {{"--all", "list", "T"}, "option '--all' belongs after its command", "qzservice --help"},
        {{"list", "T", "--nope"}, "unrecognised option '--nope'", "qzservice list --help"},
        {{"list", "T", "-x"}, "unrecognised option '-x'", "qzservice list --help"},
        {{"list", "T", "U"}, "unexpected argument 'U'", "qzservice list --help"},
        {{"list", "T", "--all=yes"}, "option '--all' takes no value", "qzservice list --help"},
        {{"list", "T", "--mount", "U"}, "unrecognised option '--mount'", "qzservice list --help"},
        {{"list", "T", "--sort=size"}, "invalid sort order 'size'", "qzservice list --help"},
        {{"list"}, "no TAPE given", "qzservice list --help"},
        {{"restore", "T", "a"}, "restore needs --to DIR", "qzservice restore --help"},
        {{"read", "T", "n", "--offset", "1"}, "read needs --offset N and --length M", "qzservice read --help"},
        {{"read", "T", "n", "--offset", "-5", "--length", "1"}, "invalid offset '-5'", "qzservice read --help"},
        {{"recognise", "T", "--image", "tape"}, "invalid image kind 'tape'", "qzservice recognise --help"},
        {{"recognise", "T", "--block-size", "0"}, "invalid block size '0'", "qzservice recognise --help"},
        {{"catalogue", "T", "--lock-timeout"}, "option '--lock-timeout' needs a value", "qzservice catalogue --help"},
    };
    for (const auto& c : cases) {
        const auto line = ParseCommandLine(c.args);
        // This must be an ASSERT, since the next line dereferences the optional, which is
        // undefined when it is empty.
        ASSERT_TRUE(line.usageError) << c.error;
        EXPECT_NE(line.usageError->find(c.error), std::string::npos) << *line.usageError;
        EXPECT_NE(qzhost::UsageHint(line).find(c.hint), std::string::npos) << qzhost::UsageHint(line);
    }
}

TEST(HostCommandLine, HelpNamesEveryCommandAndEveryCommandsHelpTheGlobalOptions)
{
    const auto program = ParseCommandLine({"--help"});
    ASSERT_TRUE(program.help);
    for (const char* command : {"recognise", "catalogue", "list", "property", "restore", "read"}) {
        // The two leading spaces match the indented entry in the command list, so a command that
        // is only mentioned within a sentence does not count.
        EXPECT_NE(program.help->find(std::string("  ") + command), std::string::npos) << command;
        const auto line = ParseCommandLine({command, "--help"});
        ASSERT_TRUE(line.help) << command;
        // rfind with start position 0 can only match at the very beginning, so this is a test for
        // a prefix. The same form is used for output further down.
        EXPECT_EQ(line.help->rfind(std::string("Usage: qzservice ") + command, 0), 0u) << *line.help;
        for (const char* option : {"--catalogues", "--plugins", "--config", "--image", "--block-size", "--lock-timeout",
                                   "-v, --verbose", "-q, --quiet"})
            EXPECT_NE(line.help->find(option), std::string::npos) << command << " " << option;
    }
}

// The program itself: usage errors, help, version, and failures named in words.
class HostProgram : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with its own tape and nothing
    // catalogued. A test that restores, reads or sets properties has to run catalogue first.
    void SetUp() override { MakeTree(m_dir.Path(), 6); }
    Result Run(const std::vector<std::string>& args) const { return Exec(Qz(m_dir.Path("cat"), args), "."); }
    std::string Tape() const { return m_dir.Path("t.tar"); }

    TempDir m_dir;
};

TEST_F(HostProgram, AnswersUsageHelpAndVersionAsTarDoes)
{
    Result r = Run({"frobnicate"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qzservice: unknown command 'frobnicate'\nTry 'qzservice --help' for more information.\n");
    EXPECT_EQ(r.out, "");

    // The tape is catalogued first, so the list below would have a listing to print; --help still
    // wins over it, even after a complete and valid command.
    r = Run({"catalogue", "--block-size", "512", Tape()});
    EXPECT_EQ(r.code, 0) << r.err;
    r = Run({"list", Tape(), "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: qzservice list", 0), 0u) << r.out;
    r = Run({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("qzservice ", 0), 0u) << r.out;
}

TEST_F(HostProgram, SaysWhatFailedInWordsAndNamesIt)
{
    const std::string file = m_dir.Path("afile");
    WriteText(file, "x");
    // A pipe with no writer: opening it must not wait for one.
    ASSERT_EQ(Exec({"mkfifo", m_dir.Path("pipe")}, ".").code, 0);
    // Expected texts begin with the last part of the path, because the message carries the whole
    // path before it. Where a text ends in a newline, nothing may follow the reason on that line.
    // The last case needs a tape without a catalogue, so this table has to run before the
    // catalogue call further down.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"recognise", m_dir.Path("missing.tar")}, "missing.tar: No such file or directory\n"},
        {{"recognise", m_dir.Path("src")}, "src: not a tape image file: it is a folder (0xC00013AC)\n"},
        {{"recognise", "/dev/null"}, "/dev/null: not a tape image file: it is a character device (0xC00013AC)\n"},
        {{"catalogue", m_dir.Path("pipe")}, "pipe: not a tape image file: it is a pipe (0xC00013AC)\n"},
        {{"--image", "simh", "recognise", Tape()}, "t.tar: not a SIMH tape image: its first record is not framed"},
        {{"--config", m_dir.Path("missing.ini"), "recognise", Tape()}, "missing.ini: No such file or directory\n"},
        {{"list", Tape()}, "t.tar: no catalogue yet: run 'qzservice catalogue "},
    };
    for (const auto& c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.code, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("operating-system error"), std::string::npos) << r.err;
        // The error site is a suffix in square brackets which appears from -v on; the check after
        // the loop shows that it does come then.
        EXPECT_EQ(r.err.find(" ["), std::string::npos) << "an error site without -v: " << r.err;
    }
    EXPECT_NE(Run({"-v", "recognise", m_dir.Path("missing.tar")}).err.find(" [TapeImage:"), std::string::npos);

    // One line for a plain image read as SIMH, not one for each file system.
    EXPECT_EQ(LinesOf(Run({"--image", "simh", "recognise", Tape()}).err).size(), 1u);

    ASSERT_EQ(Run({"catalogue", Tape()}).code, 0);
    // Both targets must give the same message: for afile/sub the part of the path that is in the
    // way is afile, so that is what gets named, not the folder asked for.
    for (const std::string& to : {file, file + "/sub"}) {
        const Result r = Run({"restore", Tape(), "--to", to});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "qzservice: " + file + " is not a folder (0xC00013A5)\n");
    }
    // The folder is found with or without its trailing slash, and the message repeats the name as
    // it was typed.
    for (const char* folder : {"./d1/", "./d1"}) {
        const Result r = Run({"read", Tape(), folder, "--offset", "0", "--length", "1"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, std::string("qzservice: ") + folder +
                             " is a folder: read reads part of a file (restore restores a folder) (0xC00013AE)\n")
            << folder;
    }
    // Asking for one property that is not set is a failure, while listing the properties of a tape
    // that has none succeeds with empty output.
    Result r = Run({"property", Tape(), "NextVolume"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("NextVolume is not set"), std::string::npos) << r.err;
    r = Run({"property", Tape()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // With neither XDG_DATA_HOME nor HOME there is no folder to guess.
    r = Sh("env -u HOME -u XDG_DATA_HOME " + Quote(QzservicePath()) + " list " + Quote(Tape()), ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("give one with --catalogues"), std::string::npos) << r.err;
}

// recognise takes several tapes as catalogue does: a line each, which names the tape;
// one that is not recognised is reported and the others are still answered.
TEST_F(HostProgram, RecognisesEachOfSeveralTapes)
{
    const Result one = Run({"recognise", Tape()});
    ASSERT_EQ(one.code, 0) << one.err;
    ASSERT_EQ(one.out.rfind("GenericTar\t", 0), 0u) << one.out;  // one tape: no name before it
    // The missing tape stands in the middle to show that work goes on after a failure, which still
    // makes the exit code 1. The same tape given twice is answered twice. Each answer is the tape,
    // a tab and the line that a single tape gets, whose own newline ends it.
    const Result r = Run({"recognise", Tape(), m_dir.Path("missing.tar"), Tape()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, Tape() + "\t" + one.out + Tape() + "\t" + one.out);
    EXPECT_NE(r.err.find("missing.tar: No such file or directory"), std::string::npos) << r.err;
}

// -v lists names as tar -v does, on standard output; -vv adds the service's messages.
TEST_F(HostProgram, VerboseListsTheNamesAndTwiceTheServiceMessages)
{
    Result r = Run({"catalogue", "-v", Tape()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // nor why the other file systems did not take the tape
    auto lines = LinesOf(r.out);
    lines.pop_back();  // the summary
    // A multiset ignores the order but still counts a name that occurs twice.
    std::multiset<std::string> names;
    for (const std::string& line : lines)
        names.insert(line.size() > 1 && line.back() == '/' ? line.substr(0, line.size() - 1) : line);
    EXPECT_EQ(names, TarNames(Tape()));

    r = Run({"-v", "restore", Tape(), "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LinesOf(r.out).size(), TarNames(Tape()).size() - 1) << r.out;  // all but "."
    EXPECT_EQ(r.err.find("loaded plug-in"), std::string::npos);
    EXPECT_NE(Run({"-vv", "list", Tape()}).err.find("loaded plug-in libPallock.so"), std::string::npos);

    // A tape that no file system takes: -v says why each did not.
    WriteFile(m_dir.Path("noise.img"), Bytes(10240, 3));
    r = Run({"-v", "recognise", m_dir.Path("noise.img")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("GenericTar did not recognise the tape: "), std::string::npos) << r.err;
}

// On a terminal, long work shows what it has done: files and bytes.
TEST_F(HostProgram, ShowsProgressOnATerminal)
{
    const auto underTerminal = [&](const std::vector<std::string>& args) {
        std::string command;
        for (const std::string& word : Qz(m_dir.Path("cat"), args))
            command += Quote(word) + " ";
        // script runs the command on a pseudo-terminal, so its standard output and error arrive
        // together in r.out. -e passes on the command's exit code, without which the checks on
        // r.code would prove nothing, and -c hands the text to a shell, hence the quoting of each
        // word.
        return Exec({"script", "-qec", command, "/dev/null"}, ".");
    };
    Result r = underTerminal({"catalogue", Tape()});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("cataloguing " + Tape() + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" files, "), std::string::npos) << r.out;
    r = underTerminal({"restore", Tape(), "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.out;
    // The total is known from the first file on, since restore works from the catalogue made just
    // above. The tree that SetUp makes with 6 counts as 7 files here.
    EXPECT_NE(r.out.find("restoring: 1 of 7 files"), std::string::npos) << r.out;
    // Not on a terminal: none.
    r = Run({"restore", Tape(), "--to", m_dir.Path("again")});
    EXPECT_EQ(r.err.find("restoring:"), std::string::npos) << r.err;
}

}  // namespace
