// Tapes beyond one plain archive: several archives one after another, the "Ada"
// dialect whose archives each begin with a "GlobalHead.1" member, sparse members, and
// names from tape that would lead a restore out of its folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "PallockTestSupport.h"

using namespace pallocktest;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kCodeNoGlobalHeader = 0xC000377F;
constexpr DWORD kCodeSparseMember = 0xC0003780;
constexpr DWORD kCodeUnsafeName = 0xC0001395;

bool Exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Three archives by three writers, a tape mark after each; one name in all three.
TEST(PallockSeveralArchives, EveryArchiveIsCataloguedAndTheLatestVersionRestores)
{
    TempDir dir;
    const char* writers[] = {
        "tar --format=gnu -cf ../1.tar .",
        "LC_ALL=C.UTF-8 bsdtar --format=pax -cf ../2.tar .",
        "pax -w -x ustar -f ../3.tar .",
    };
    std::vector<std::string> archives;
    std::multiset<std::string> tarNames;
    for (int i = 1; i <= 3; ++i) {
        const std::string src = dir.Path("s" + std::to_string(i));
        WriteText(src + "/only" + std::to_string(i), "archive " + std::to_string(i) + "\n");
        WriteFile(src + "/same.bin", Bytes(2000 + i * 700, i));
        const Result made = Sh(writers[i - 1], src);
        ASSERT_EQ(made.code, 0) << made.err;
        archives.push_back(dir.Path(std::to_string(i) + ".tar"));
        for (const std::string& name : TarNames(archives.back()))
            tarNames.insert(name);
    }
    BuildSimh(dir.Path("t.tap"), archives, 10240, true);

    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = qz({"list", dir.Path("t.tap")});
    // Each archive's "." is one directory of the catalogue.
    std::set<std::string> unique(tarNames.begin(), tarNames.end());
    const std::multiset<std::string> listed = ListedNames(r.out);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), unique);
    EXPECT_EQ(listed.count("./same.bin"), 3u) << r.out;

    r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
    EXPECT_EQ(r.code, 0) << r.err;
    // The writers' extracts, one after another into one folder: the last same.bin wins.
    ASSERT_EQ(::mkdir(dir.Path("extract").c_str(), 0755), 0);
    std::map<std::string, char> types;
    for (const std::string& archive : archives) {
        ASSERT_EQ(Exec({"tar", "-xf", archive, "-C", dir.Path("extract")}, ".").code, 0);
        for (const auto& t : TarTypes(archive))
            types.insert(t);
    }
    ExpectSameAsExtract(dir.Path("restored"), dir.Path("extract"), types);
}

class PallockAdaTape : public ::testing::Test {
protected:
    // An archive that begins with a "GlobalHead.1" global header holding ARCHIVE_DATE.
    std::string AdaArchive(int i)
    {
        const std::string src = m_dir.Path("s" + std::to_string(i));
        WriteText(src + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
        WriteFile(src + "/d/data.bin", Bytes(5000 + i, i));
        const std::string archive = m_dir.Path("ada" + std::to_string(i) + ".tar");
        const Result made = Sh("tar --format=posix --pax-option='globexthdr.name=GlobalHead.1,"
                               "ARCHIVE_DATE=2010/03/24-12:34:56' -cf " +
                                   Quote(archive) + " .",
                               src);
        EXPECT_EQ(made.code, 0) << made.err;
        return archive;
    }
    std::string PlainArchive(int i)
    {
        const std::string src = m_dir.Path("p" + std::to_string(i));
        WriteText(src + "/plain.txt", "plain\n");
        const std::string archive = m_dir.Path("plain" + std::to_string(i) + ".tar");
        EXPECT_EQ(Sh("tar --format=posix -cf " + Quote(archive) + " .", src).code, 0);
        return archive;
    }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

TEST_F(PallockAdaTape, IsKnownByItsArchiveDateAndRestoresEveryArchive)
{
    const std::vector<std::string> archives{AdaArchive(1), AdaArchive(2), AdaArchive(3)};
    const std::string tape = m_dir.Path("ada.tap");
    BuildSimh(tape, archives);

    // 2010-03-24 12:34:56, read in local time (UTC here).
    EXPECT_EQ(m_qz.VolumeID(tape), "1.9.1269434096");
    Result r = m_qz({"catalogue", tape});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(m_qz.VolumeID(tape), "1.9.1269434096") << "a catalogued Ada tape keeps its volume ID";

    std::multiset<std::string> tarNames;
    std::map<std::string, char> types;
    ASSERT_EQ(::mkdir(m_dir.Path("extract").c_str(), 0755), 0);
    for (const std::string& archive : archives) {
        for (const std::string& name : TarNames(archive))
            tarNames.insert(name);
        for (const auto& t : TarTypes(archive))
            types.insert(t);
        ASSERT_EQ(Exec({"tar", "-xf", archive, "-C", m_dir.Path("extract")}, ".").code, 0);
    }
    r = m_qz({"list", tape});
    const std::multiset<std::string> listed = ListedNames(r.out);
    // The global headers are not files; each archive's "." and "./d" are one directory each.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              std::set<std::string>(tarNames.begin(), tarNames.end()));
    EXPECT_EQ(listed.count("./d/data.bin"), 3u);

    r = m_qz({"restore", tape, "--to", m_dir.Path("restored")});
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(m_dir.Path("restored"), m_dir.Path("extract"), types);
}

// Members written by Python's tarfile, whose "x" headers hold 0 as their own time, the
// member's time in a record: each is catalogued with its own time, and restores (its
// own header read without the records) as tar extracts it.
TEST_F(PallockAdaTape, PaxMembersRestoreWithTheirOwnTimes)
{
    const std::string src = m_dir.Path("py");
    WriteText(src + "/frac.txt", "fraction\n");
    WriteText(src + "/old.txt", "before 1970\n");
    ASSERT_EQ(Sh("touch -d @1238877600.5 frac.txt && touch -d @-305294400 old.txt && python3 -c \"import tarfile; "
                 "t = tarfile.open('../py.tar', 'w', format=tarfile.PAX_FORMAT); t.add('frac.txt'); t.add('old.txt'); "
                 "t.close()\"",
                 src)
                  .code,
              0);
    const std::string date = "36 ARCHIVE_DATE=2010/03/24-12:34:56\n";
    craft::Header global;
    global.name = "GlobalHead.1";
    global.typeflag = 'g';
    global.size = date.size();
    craft::Archive archive;
    archive.Add(craft::MakeHeader(global)).Add(craft::Padded(date)).Add(ReadFile(m_dir.Path("py.tar")));
    archive.Write(m_dir.Path("ada.tar"));
    const std::string tape = m_dir.Path("ada.tap");
    BuildSimh(tape, {m_dir.Path("ada.tar")});

    Result r = m_qz({"catalogue", tape});
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"restore", tape, "--to", m_dir.Path("restored")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(::mkdir(m_dir.Path("extract").c_str(), 0755), 0);
    ASSERT_EQ(Exec({"tar", "-xf", m_dir.Path("ada.tar"), "-C", m_dir.Path("extract")}, ".").code, 0);
    for (const char* name : {"frac.txt", "old.txt"}) {
        struct stat mine {}, theirs {};
        ASSERT_EQ(::stat(m_dir.Path(std::string("restored/") + name).c_str(), &mine), 0) << name;
        ASSERT_EQ(::stat(m_dir.Path(std::string("extract/") + name).c_str(), &theirs), 0) << name;
        EXPECT_EQ(ReadFile(m_dir.Path(std::string("restored/") + name)), ReadFile(src + "/" + name));
        EXPECT_EQ(mine.st_mtim.tv_sec, theirs.st_mtim.tv_sec) << name;
        EXPECT_EQ(mine.st_mtim.tv_nsec, theirs.st_mtim.tv_nsec) << name;
    }
}

TEST_F(PallockAdaTape, AnArchiveWithoutTheGlobalHeaderStopsTheAnalysis)
{
    const std::string tape = m_dir.Path("ada.tap");
    BuildSimh(tape, {AdaArchive(1), PlainArchive(2), AdaArchive(3)});
    const Result r = m_qz({"catalogue", tape});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNoGlobalHeader)) << r.err;
    // What the walk found before is kept.
    const Result list = m_qz({"list", tape});
    EXPECT_EQ(ListedNames(list.out).count("./f1.txt"), 1u) << list.out;
}

// Sizes by name: of a "qzservice list" ("%12llu  date time  name") or of "tar -tv"
// (mode, owner, size, date, time, name).
std::map<std::string, unsigned long long> Sizes(const std::string& listing, bool tar)
{
    std::map<std::string, unsigned long long> sizes;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, date, time, name;
        unsigned long long size = 0;
        if (tar)
            fields >> mode >> owner;
        fields >> size >> date >> time;
        std::getline(fields >> std::ws, name);
        sizes[name] = size;
    }
    return sizes;
}

// Sparse members are catalogued with the size of the file they hold, as tar lists
// them, but their packed data is not the file: a restore is refused and leaves
// nothing behind; the members after them, behind a GNU sparse map's extension
// blocks too, are catalogued and restore.
struct SparseRow {
    const char* label;
    const char* options;
};

void PrintTo(const SparseRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockSparseMembers : public ::testing::TestWithParam<SparseRow> {};

TEST_P(PallockSparseMembers, AreCataloguedButTheirRestoreIsRefused)
{
    TempDir dir;
    WriteText(dir.Path("src/plain"), "plain\n");
    WriteText(dir.Path("src/after"), "after\n");
    WriteSparseFile(dir.Path("src/holes"));
    // Thirty pieces of data: a GNU "S" header maps four, extension blocks the rest.
    ASSERT_EQ(Sh("truncate -s 1M many && for i in $(seq 1 30); do printf x | "
                 "dd of=many bs=1 seek=$((i * 32768)) conv=notrunc 2>/dev/null; done",
                 dir.Path("src"))
                  .code,
              0);
    const Result made =
        Sh(std::string("tar -S ") + GetParam().options + " -cf ../t.tar plain holes many after", dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});
    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = qz({"list", dir.Path("t.tap")});
    // Sparse members are listed under their real name, as tar -t shows them (pax forms
    // keep it apart from the stand-in name of their header).
    const auto listed = Sizes(r.out, false);
    EXPECT_EQ(listed, Sizes(Exec({"tar", "-tvf", dir.Path("t.tar")}, ".").out, true)) << r.out;
    EXPECT_EQ(listed.at("holes"), 1u << 20);
    EXPECT_EQ(listed.at("many"), 1u << 20);

    r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeSparseMember)) << r.err;
    for (const char* sparse : {"holes", "many"})
        EXPECT_FALSE(Exists(dir.Path(std::string("restored/") + sparse))) << "a refused restore left " << sparse;
    for (const char* plain : {"plain", "after"})
        EXPECT_EQ(ReadFile(dir.Path(std::string("restored/") + plain)), ReadFile(dir.Path(std::string("src/") + plain)));
}

const SparseRow kSparse[] = {
    {"GnuS", "--format=gnu"},
    {"OldGnuS", "--format=oldgnu"},
    {"Pax00", "--format=posix --sparse-version=0.0"},
    {"Pax01", "--format=posix --sparse-version=0.1"},
    {"Pax10", "--format=posix --sparse-version=1.0"},
};
INSTANTIATE_TEST_SUITE_P(Formats, PallockSparseMembers, ::testing::ValuesIn(kSparse),
                         [](const auto& info) { return std::string(info.param.label); });

// Names from tape are catalogued as they stand; a restore puts nothing outside the
// folder it was given.
TEST(PallockTapeNames, AreCataloguedAsTheyStandAndConfinedAtRestore)
{
    TempDir dir;
    craft::Archive archive;
    archive.File("first", "1\n")
        .File("/abs/file", "abs\n")
        .File("../up", "up\n")
        .File("a/../../climb", "climb\n")
        .File("back\\slash", "bs\n")
        .PaxFile("nul", craft::PaxRecord("path", std::string("nul\0hidden", 10)), "nul\n")
        .File("ok", "ok\n")
        .End();
    archive.Write(dir.Path("names.tar"));
    BuildSimh(dir.Path("names.tap"), {dir.Path("names.tar")});
    // And the same kinds of name from GNU tar itself (-P keeps them). Two files: one
    // file named twice would be a hard link the second time, which is not restored.
    WriteText(dir.Path("w/inner/x"), "x\n");
    WriteText(dir.Path("w/up.txt"), "up\n");
    WriteText(dir.Path("w/abs.txt"), "abs\n");
    ASSERT_EQ(Sh("tar --format=gnu -P -cf ../../gnu.tar ../up.txt " + Quote(dir.Path("w/abs.txt")), dir.Path("w/inner"))
                  .code,
              0);
    BuildSimh(dir.Path("gnu.tap"), {dir.Path("gnu.tar")});

    Service qz(dir.Path("catalogues"));
    ASSERT_EQ(qz({"catalogue", dir.Path("names.tap")}).code, 0);
    ASSERT_EQ(qz({"catalogue", dir.Path("gnu.tap")}).code, 0);
    const std::multiset<std::string> listed = ListedNames(qz({"list", dir.Path("names.tap")}).out);
    for (const char* name : {"/abs/file", "../up", "a/../../climb", "back\\slash", "ok"})
        EXPECT_EQ(listed.count(name), 1u) << name;
    const std::multiset<std::string> gnuListed = ListedNames(qz({"list", dir.Path("gnu.tap")}).out);
    EXPECT_EQ(gnuListed.count("../up.txt"), 1u);
    EXPECT_EQ(gnuListed.count(dir.Path("w/abs.txt")), 1u);

    // The restore folder sits two levels down, so a climb of one or two levels would
    // land in folders the test can see.
    const std::string out = dir.Path("r1/r2/out");
    Result r = qz({"restore", dir.Path("names.tap"), "--to", out});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeUnsafeName)) << r.err;
    EXPECT_EQ(ReadFile(out + "/abs/file"), std::vector<BYTE>({'a', 'b', 's', '\n'}));
    EXPECT_TRUE(Exists(out + "/back\\slash"));
    EXPECT_TRUE(Exists(out + "/ok"));
    EXPECT_FALSE(Exists(out + "/nul")) << "a name with a NUL was cut short";
    r = qz({"restore", dir.Path("gnu.tap"), "--to", out});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(ReadFile(out + dir.Path("w/abs.txt")), std::vector<BYTE>({'a', 'b', 's', '\n'}))
        << "an absolute name lands under the folder";

    // Nothing outside out/.
    for (const char* stray : {"r1/r2/up", "r1/up", "r1/r2/climb", "r1/climb", "r1/r2/up.txt", "r1/up.txt"})
        EXPECT_FALSE(Exists(dir.Path(stray))) << stray;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path("r1/r2")))
        ++entries;
    EXPECT_EQ(entries, 1u) << "only out/ under the restore folder's parent";
}

}  // namespace
