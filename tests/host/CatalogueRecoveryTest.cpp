// A catalogue folder that is damaged, read-only or left by a killed run: a damaged
// catalogue names itself and is moved aside by the next catalogue run, a damaged
// service database names itself and says how to go on, a folder that cannot be
// written is read as it is and refuses a catalogue run before anything changes, and a
// first catalogue killed after a commit keeps what it committed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;
namespace fs = std::filesystem;

namespace {

class HostCatalogueFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeTree(m_dir.Path(), 12);
        const Result r = Exec(Qz(Cat(), {"catalogue", Tape()}), ".");
        ASSERT_EQ(r.code, 0) << r.err;
        const auto files = FilesNamed(Cat(), ".qzc");
        ASSERT_EQ(files.size(), 1u);
        m_catalogue = Cat() + "/" + files[0];
    }
    std::string Tape() const { return m_dir.Path("t.tar"); }
    std::string Cat() const { return m_dir.Path("cat"); }
    Result Qzs(const std::vector<std::string>& args) const { return Exec(Qz(Cat(), args), "."); }

    TempDir m_dir;
    std::string m_catalogue;
};

// Damage as a disk or a careless hand does it: a file cut short, a page of zeros in
// the middle, a header overwritten.
void Damage(const std::string& path, int how)
{
    const std::string p = Quote(path);
    const std::string script[] = {
        "truncate -s 12288 " + p,
        "dd if=/dev/zero of=" + p + " bs=4096 seek=2 count=1 conv=notrunc 2>/dev/null",
        "printf 'not a catalogue at all' | dd of=" + p + " conv=notrunc 2>/dev/null",
    };
    const Result r = Sh(script[how], ".");
    ASSERT_EQ(r.code, 0) << r.err;
}

TEST_F(HostCatalogueFolder, ADamagedCatalogueIsNamedAndMovedAsideByTheNextCatalogue)
{
    const std::vector<BYTE> whole = ReadFile(m_catalogue);
    const std::string listing = Qzs({"list", Tape()}).out;
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        WriteFile(m_catalogue, whole);
        Damage(m_catalogue, how);
        const std::vector<BYTE> damaged = ReadFile(m_catalogue);

        // The commands that read it say which file is damaged and what to do.
        const std::string said = Tape() + ": its catalogue file " + m_catalogue +
                                 " is damaged: run 'qzservice catalogue " + Tape() + "'";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list", Tape()}, {"restore", Tape(), "--to", m_dir.Path("out")},
              {"read", Tape(), "./f3", "--offset", "0", "--length", "10"}, {"recognise", Tape()}}) {
            SCOPED_TRACE(args[0]);
            const Result r = Qzs(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        }

        // The next catalogue keeps it aside, as it was, and makes a new one.
        Result r = Qzs({"catalogue", Tape()});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string moved = m_catalogue + ".damaged-";
        EXPECT_NE(r.err.find("warning: " + Tape() + ": its catalogue file " + m_catalogue +
                             " is damaged: moved it aside to " + moved),
                  std::string::npos)
            << r.err;
        const auto aside = FilesNamed(Cat(), ".damaged-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(ReadFile(Cat() + "/" + aside[0]) == damaged);
        fs::remove(Cat() + "/" + aside[0]);
        r = Qzs({"list", Tape()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, listing);
    }
}

// A damaged service database is named, not the tape; moved aside as it says, the
// catalogues are there still.
TEST_F(HostCatalogueFolder, ADamagedServiceDatabaseSaysHowToGoOn)
{
    const std::string db = Cat() + "/service.db";
    Damage(db, 2);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", Tape()}, {"catalogue", Tape()}, {"recognise", Tape()}}) {
        SCOPED_TRACE(args[0]);
        const Result r = Qzs(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(LinesOf(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("the service database " + db + " is damaged. To go on, move it aside: the catalogues "
                             "are kept"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(Tape()), std::string::npos) << r.err;
    }
    fs::rename(db, db + ".old");
    const Result r = Qzs({"list", Tape()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ListedNames(r.out), TarNames(Tape()));
}

// Runs a command with the given paths read-only to it: as root (for whom the mode
// bits do not count) through read-only bind mounts in a mount namespace of its own,
// else by taking the write bits away. False when neither can be done here.
bool RunWithReadOnly(const std::vector<std::string>& paths, const std::vector<std::string>& argv, Result& result)
{
    if (::geteuid() != 0) {
        for (const std::string& path : paths)
            if (::chmod(path.c_str(), fs::is_directory(path) ? 0555 : 0444) != 0)
                return false;
        result = Exec(argv, ".");
        for (const std::string& path : paths)
            ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
        return true;
    }
    std::string mounts;
    for (const std::string& path : paths)
        mounts += "mount --bind -o ro " + Quote(path) + " " + Quote(path) + " && ";
    if (Sh("unshare -rm sh -c " + Quote(mounts + "true"), ".").code != 0)
        return false;
    std::string command;
    for (const std::string& word : argv)
        command += " " + Quote(word);
    result = Sh("unshare -rm sh -c " + Quote(mounts + "exec" + command), ".");
    return true;
}

// What a folder holds: names, sizes and times, to see that nothing changed.
std::map<std::string, std::pair<std::uintmax_t, long long>> Snapshot(const std::string& folder)
{
    std::map<std::string, std::pair<std::uintmax_t, long long>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        files[entry.path().filename().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                                   st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
}

TEST_F(HostCatalogueFolder, AFolderThatCannotBeWrittenIsReadAndNotCatalogued)
{
    const std::string listing = Qzs({"list", Tape()}).out;
    const std::string part = Qzs({"read", Tape(), "./f3", "--offset", "0", "--length", "100"}).out;
    const auto before = Snapshot(Cat());
    Result r;
    if (!RunWithReadOnly({Cat()}, Qz(Cat(), {"list", Tape()}), r))
        GTEST_SKIP() << "no read-only bind mount can be made here (unshare -rm), and permissions do not apply to root";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listing);

    ASSERT_TRUE(RunWithReadOnly({Cat()}, Qz(Cat(), {"read", Tape(), "./f3", "--offset", "0", "--length", "100"}), r));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, part);
    ASSERT_TRUE(RunWithReadOnly({Cat()}, Qz(Cat(), {"restore", Tape(), "--to", m_dir.Path("out")}), r));
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(m_dir.Path("out"), Extract(Tape(), m_dir.Path("ref")), TarTypes(Tape()));

    // A catalogue run fails at once, naming the folder.
    ASSERT_TRUE(RunWithReadOnly({Cat()}, Qz(Cat(), {"catalogue", Tape()}), r));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LinesOf(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot write " + Cat() + ": "), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(Cat()), before);
}

// The folder can be written but the service database cannot: a catalogue run of a
// new tape fails before it puts a catalogue in place.
TEST_F(HostCatalogueFolder, AStoreThatCannotBeWrittenStopsACatalogueBeforeItChangesAnything)
{
    const Result made = Sh("mkdir other && echo new > other/n && cd other && tar -cf ../other.tar n", m_dir.Path());
    ASSERT_EQ(made.code, 0) << made.err;
    const auto before = Snapshot(Cat());
    const std::string db = Cat() + "/service.db";
    Result r;
    if (!RunWithReadOnly({db}, Qz(Cat(), {"catalogue", m_dir.Path("other.tar")}), r))
        GTEST_SKIP() << "no read-only bind mount can be made here (unshare -rm), and permissions do not apply to root";
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot write " + db + ": "), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(Cat()), before);
    r = Qzs({"list", m_dir.Path("other.tar")});
    EXPECT_NE(r.err.find("no catalogue yet"), std::string::npos) << r.err;
}

// The block and the files an incomplete catalogue's warning gives: "its analysis
// stopped at block B after F files".
std::pair<unsigned long long, unsigned long long> StoppedAt(const std::string& warning)
{
    const std::string lead = "its analysis stopped at block ";
    const std::size_t at = warning.find(lead);
    if (at == std::string::npos)
        return {0, 0};
    std::size_t end = 0;
    const unsigned long long block = std::stoull(warning.substr(at + lead.size()), &end);
    const std::size_t files = at + lead.size() + end + sizeof " after" - 1;
    return {block, std::stoull(warning.substr(files))};
}

// A first catalogue killed after it committed a batch, or once its analysis had ended
// but before its catalogue was put in place: the next command that opens the tape
// takes up what was committed, marked incomplete, giving the block and the files it
// holds, and the files the run left go.
TEST(HostKilledFirstCatalogue, KeepsWhatItCommitted)
{
    TempDir dir;
    // More members than one batch of the catalogue holds (8,192 items).
    const Result made = Sh("mkdir src && cd src && seq -f 'file%05g' 1 9000 | xargs touch && tar -cf ../t.tar .",
                           dir.Path());
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string tape = dir.Path("t.tar");
    const auto all = TarNames(tape);
    const unsigned long long blocks = fs::file_size(tape) / 512;
    const struct {
        const char* moment;
        const char* why;
    } kills[] = {
        {"8600", "(the process that catalogued it ended before it was done)"},
        {"sealed", "(the process that catalogued it ended after the analysis, before it put the catalogue in place)"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.moment);
        const std::string cat = dir.Path(std::string("cat-") + kill.moment);
        Child run(Qz(cat, {"catalogue", tape}), ".", {std::string("QZSERVICE_TEST_PAUSE_AT=") + kill.moment});
        ASSERT_TRUE(run.WaitStopped());
        run.Signal(SIGKILL);
        EXPECT_EQ(run.Wait().code, 128 + SIGKILL);
        ASSERT_FALSE(FilesNamed(cat, ".build-").empty());

        Result r = Exec(Qz(cat, {"list", tape}), ".");
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.err.find("is incomplete: its analysis stopped at block "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(kill.why), std::string::npos) << r.err;
        const auto listed = ListedNames(r.out);
        const auto files = std::count_if(listed.begin(), listed.end(), [](const std::string& n) { return n != "."; });
        const auto [block, said] = StoppedAt(r.err);
        EXPECT_EQ(said, static_cast<unsigned long long>(files)) << r.err;
        if (std::string(kill.moment) == "sealed") {
            EXPECT_EQ(listed, all);
            EXPECT_GE(block, blocks) << r.err;
        } else {
            EXPECT_GE(listed.size(), 8000u);
            EXPECT_LT(listed.size(), all.size());
            EXPECT_GT(block, 0u) << r.err;
            EXPECT_LT(block, blocks) << r.err;
        }
        for (const std::string& name : listed)
            EXPECT_EQ(all.count(name), 1u) << name;
        EXPECT_EQ(FilesNamed(cat, ".build-"), std::vector<std::string>{});
        EXPECT_EQ(FilesNamed(cat, ".qzc").size(), 1u);

        const std::string name = *std::prev(listed.end());
        r = Exec(Qz(cat, {"restore", tape, name, "--to", dir.Path("out")}), ".");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir.Path("out/" + name))) << name;
        r = Exec(Qz(cat, {"catalogue", tape}), ".");
        EXPECT_EQ(r.code, 0) << r.err;
        r = Exec(Qz(cat, {"list", tape}), ".");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ListedNames(r.out), all);
    }
}

// A tar whose header in the middle is damaged: the catalogue says that the header at
// that block is damaged, that it holds the files before it and that the files after
// it are not catalogued; another run would stop there too, so it does not say to run
// one. What it holds restores as tar extracts it (tar skips the damaged header).
TEST(HostDamagedTape, TheCatalogueSaysWhatItHoldsAndThatTheRestIsNotCatalogued)
{
    TempDir dir;
    MakeTree(dir.Path(), 12);
    const std::string whole = dir.Path("t.tar");
    const std::string tape = dir.Path("damaged.tar");
    // The 7th member's header gets a size that is not an octal number, its checksum
    // made right again: the header itself reads, its field does not.
    const Result listed = Sh("tar -tvR -f " + Quote(whole), ".");
    ASSERT_EQ(listed.code, 0) << listed.err;
    const auto lines = LinesOf(listed.out);
    ASSERT_GT(lines.size(), 9u);
    const unsigned long long header = std::stoull(lines[7].substr(sizeof "block " - 1));
    std::vector<BYTE> bytes = ReadFile(whole);
    BYTE* h = bytes.data() + header * 512;
    std::memcpy(h + 124, "zzzzzzzzzzz", 11);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    WriteFile(tape, bytes);
    // "block N: TYPE... NAME", a folder's name ending in a slash.
    std::multiset<std::string> before;
    long filesBefore = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        std::string name = Unescape(lines[i].substr(lines[i].rfind(' ') + 1));
        if (name.size() > 1 && name.back() == '/')
            name.pop_back();
        before.insert(name);
        filesBefore += lines[i][lines[i].find(": ") + 2] == '-';
    }

    const std::string cat = dir.Path("cat");
    Result r = Exec(Qz(cat, {"catalogue", tape}), ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const auto said = LinesOf(r.err);
    ASSERT_EQ(said.size(), 2u) << r.err;
    EXPECT_NE(said[0].find("not an octal number"), std::string::npos) << r.err;
    EXPECT_EQ(said[1], "qzservice: " + tape + ": the header at block " + std::to_string(header) +
                           " is damaged: the catalogue is kept with the " + std::to_string(filesBefore) +
                           " files before it, marked incomplete; the files after it are not catalogued");
    EXPECT_EQ(r.err.find("again"), std::string::npos) << r.err;

    r = Exec(Qz(cat, {"list", tape}), ".");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(ListedNames(r.out), before);
    EXPECT_NE(r.err.find("; the files after those are not catalogued (another catalogue run stops there too)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("run 'qzservice catalogue"), std::string::npos) << r.err;

    // Every file it holds restores as tar extracts it; a restore of everything is not
    // a success.
    const std::string extract = dir.Path("ref");
    Sh("mkdir -p " + Quote(extract) + " && tar -xf " + Quote(tape) + " -C " + Quote(extract), ".");
    r = Exec(Qz(cat, {"restore", tape, "--to", dir.Path("out")}), ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
    EXPECT_EQ(ExpectRestoredFilesWhole(dir.Path("out"), extract), static_cast<std::size_t>(filesBefore));
}

}  // namespace
