// Members' modification times: a pax "mtime" record, else the member's own header
// (octal or base-256, before 1970 and after 2038 alike), never the "x" header's own
// field. The listing agrees with tar -tv, the restored files with tar -x; the tape's
// identity keeps taking its time from the first header block. A folder takes the time
// of its folder member wherever the member stands: before the folder's files, after
// them, or on another volume of a set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InProcessService.h"
#include "PallockTestSupport.h"

using namespace pallocktest;

namespace {

// The time of each name in a "qzservice list --utc", to the second.
std::map<std::string, std::string> ListedTimes(const std::string& listing)
{
    std::map<std::string, std::string> times;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // "%12llu  YYYY-MM-DD HH:MM:SS  name"
        if (line.size() < 35)
            continue;
        std::string name = line.substr(35);
        if (name.size() > 1 && name.back() == '/')
            name.pop_back();
        times[name] = line.substr(14, 19);
    }
    return times;
}

// The members "tar -tv --full-time --utc" lists: type letter, name (a folder's without
// its "/") and time cut to the second; and tar's exit code.
struct TarMember {
    char type;
    std::string name;
    std::string time;
};

std::vector<TarMember> TarMembers(const std::string& archive, int& code)
{
    const Result r = Exec({"tar", "-tvf", archive, "--full-time", "--utc"}, ".");
    code = r.code;
    std::vector<TarMember> members;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        fields >> mode >> owner >> size >> date >> time;
        std::getline(fields >> std::ws, name);
        if (name.size() > 1 && name.back() == '/')
            name.pop_back();
        members.push_back({mode.empty() ? '?' : mode[0], name, date + " " + time.substr(0, 8)});
    }
    return members;
}

// The time of each name in "tar -tv --full-time --utc".
std::map<std::string, std::string> TarTimes(const std::string& archive)
{
    int code = -1;
    std::map<std::string, std::string> times;
    for (const TarMember& m : TarMembers(archive, code))
        times[m.name] = m.time;
    EXPECT_EQ(code, 0);
    return times;
}

// A file's modification time in 100 ns units since 1970, as a FILETIME holds it.
long long MtimeTicks(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return ns >= 0 || ns % 100 == 0 ? ns / 100 : ns / 100 - 1;
}

struct TimeRow {
    const char* label;
    const char* write;  // run in the source folder; writes ../t.tar
};

void PrintTo(const TimeRow& row, std::ostream* os)
{
    *os << row.label;
}

// Names of the source files, and their times: before 1970, after 2038 with a
// fraction, in 2040, and a fraction of a second before 1970.
const char* const kSetTimes =
    "touch -d @-305294400 old && touch -d @4115491200.25 far && touch -d @2208988800 late"
    " && touch -d @-0.75 before && touch -d @1238877600 .";

class PallockMemberTimes : public ::testing::TestWithParam<TimeRow> {};

TEST_P(PallockMemberTimes, ListAsTarListsAndRestoreAsTarExtracts)
{
    TempDir dir;
    for (const char* name : {"old", "far", "late", "before"})
        WriteText(dir.Path(std::string("src/") + name), std::string(name) + "\n");
    ASSERT_EQ(Sh(kSetTimes, dir.Path("src")).code, 0);
    const Result made = Sh(GetParam().write, dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string tar = dir.Path("t.tar");
    // bsdtar leaves its last record short; a tape drive pads it.
    BuildSimh(dir.Path("t.tap"), {tar}, 10240, true);

    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = qz({"list", "--utc", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto listed = ListedTimes(r.out);
    const auto tarTimes = TarTimes(tar);
    ASSERT_EQ(listed.size(), tarTimes.size()) << r.out;
    for (const auto& [name, time] : tarTimes) {
        // tar -tv shows a time a fraction of a second before 1970 one second late;
        // tar -x sets it as the record says, and so does the restore (below).
        if (name == "./before")
            continue;
        const auto it = listed.find(name);
        ASSERT_NE(it, listed.end()) << name << "\n" << r.out;
        EXPECT_EQ(it->second, time) << name;
    }

    r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(::mkdir(dir.Path("extract").c_str(), 0755), 0);
    ASSERT_EQ(Exec({"tar", "-xf", tar, "-C", dir.Path("extract")}, ".").code, 0);
    for (const char* name : {"old", "far", "late", "before"}) {
        EXPECT_EQ(ReadFile(dir.Path(std::string("restored/") + name)), ReadFile(dir.Path(std::string("src/") + name)));
        EXPECT_EQ(MtimeTicks(dir.Path(std::string("restored/") + name)),
                  MtimeTicks(dir.Path(std::string("extract/") + name)))
            << name;
    }
}

const TimeRow kTimeRows[] = {
    {"GnuTarPosix", "tar --format=posix -cf ../t.tar ."},
    {"GnuTarGnu", "tar --format=gnu -cf ../t.tar ."},
    {"GnuTarPosixBefore1970", "tar --format=posix --mtime=@-315619200 -cf ../t.tar ."},
    {"GnuTarGnuBefore1970", "tar --format=gnu --mtime=@-315619200 -cf ../t.tar ."},
    {"GnuTarPosixAfter2038", "tar --format=posix --mtime=@4102444800.5 -cf ../t.tar ."},
    {"GnuTarGnuAfter2038", "tar --format=gnu --mtime=@4102444800 -cf ../t.tar ."},
    {"BsdtarPax", "bsdtar --format=pax -cf ../t.tar ."},
    // Python's tarfile writes 0 in the "x" header's own mtime field.
    {"PythonPax",
     "python3 -c \"import tarfile; t = tarfile.open('../t.tar', 'w', format=tarfile.PAX_FORMAT); t.add('.'); "
     "t.close()\""},
};

INSTANTIATE_TEST_SUITE_P(Writers, PallockMemberTimes, ::testing::ValuesIn(kTimeRows),
                         [](const auto& info) { return std::string(info.param.label); });

// The folders a "tar -tv --full-time --utc" lists, with their times, and the times of
// its other members. tar lists a later volume of a set alone up to where it loses its
// way, and fails there: its exit code is not looked at.
struct TarListing {
    std::map<std::string, std::string> folders;
    std::set<std::string> otherTimes;
};

TarListing TarFolderTimes(const std::string& archive)
{
    int code = -1;
    TarListing listing;
    for (const TarMember& m : TarMembers(archive, code)) {
        if (m.type == 'd')
            listing.folders[m.name] = m.time;
        else
            listing.otherTimes.insert(m.time);
    }
    return listing;
}

struct FolderTimeRow {
    const char* label;
    const char* write;      // run in the source folder; writes ../v1.tar, ../v2.tar, ...
    std::size_t firstSize;  // of d/a
};

void PrintTo(const FolderTimeRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockFolderTimes : public ::testing::TestWithParam<FolderTimeRow> {};

// The folders . (2017), d (2018) and d/e (2016) hold four files of 2019. On one tape and
// over the volumes of a set, list shows each folder at its member's time where the
// volume holds the member; a folder made for the files of a volume without its member
// shows the time of a file there (the first), or none on a volume that continues a
// member from the volume before; never the time of the cataloguing. A restore of the
// tape or of the whole set gives every folder the time tar -x gives it.
TEST_P(PallockFolderTimes, ListAndRestoreAsTarListsAndExtracts)
{
    const FolderTimeRow& row = GetParam();
    TempDir dir;
    WriteFile(dir.Path("src/d/a"), Bytes(row.firstSize, 1));
    WriteFile(dir.Path("src/d/b"), Bytes(16000, 2));
    WriteFile(dir.Path("src/d/e/c"), Bytes(3000, 3));
    WriteFile(dir.Path("src/d/e/g"), Bytes(15000, 4));
    const std::map<std::string, long long> times{{"d/a", 1557050400}, {"d/b", 1557050401}, {"d/e/c", 1557050402},
                                                 {"d/e/g", 1557050403}, {"d/e", 1451606400}, {"d", 1514764800},
                                                 {".", 1488499200}};
    for (const auto& [name, seconds] : times)
        SetMtime(dir.Path("src/" + name), seconds);
    Result r = Sh(row.write, dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> tars;
    for (int v = 1; std::filesystem::exists(dir.Path("v" + std::to_string(v) + ".tar")); ++v)
        tars.push_back(dir.Path("v" + std::to_string(v) + ".tar"));
    ASSERT_FALSE(tars.empty());

    Service qz(dir.Path("catalogues"));
    std::vector<std::string> command{"catalogue"};
    command.insert(command.end(), tars.begin(), tars.end());
    r = qz(command);
    ASSERT_EQ(r.code, 0) << r.err;
    for (std::size_t v = 0; v < tars.size(); ++v) {
        r = qz({"list", "--utc", tars[v]});
        ASSERT_EQ(r.code, 0) << r.err;
        const TarListing tar = TarFolderTimes(tars[v]);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() < 36 || line.back() != '/')
                continue;
            std::string name = line.substr(35);
            name.pop_back();
            const std::string time = line.substr(14, 19);
            SCOPED_TRACE("volume " + std::to_string(v + 1) + ": " + line);
            if (const auto member = tar.folders.find(name); member != tar.folders.end())
                EXPECT_EQ(time, member->second);
            else if (time != std::string(19, ' '))
                EXPECT_EQ(tar.otherTimes.count(time), 1u);
            else
                EXPECT_GT(v, 0u) << "only a volume that continues a member holds folders without a time";
        }
    }

    std::vector<std::string> restore{"restore"};
    restore.insert(restore.end(), tars.begin(), tars.end());
    restore.insert(restore.end(), {"--to", dir.Path("out")});
    r = qz(restore);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> extract{"tar", "-x", "-C", dir.Path("extract")};
    if (tars.size() > 1)
        extract.push_back("-M");
    for (const std::string& tar : tars)
        extract.insert(extract.end(), {"-f", tar});
    ASSERT_TRUE(std::filesystem::create_directory(dir.Path("extract")));
    r = Exec(extract, ".");
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(dir.Path("out"), dir.Path("extract"),
                        {{"d/a", '-'}, {"d/b", '-'}, {"d/e/c", '-'}, {"d/e/g", '-'}});
    for (const char* folder : {"d", "d/e"}) {
        EXPECT_EQ(MtimeTicks(dir.Path("out/") + folder), MtimeTicks(dir.Path("extract/") + folder)) << folder;
        EXPECT_EQ(MtimeTicks(dir.Path("out/") + folder), times.at(folder) * 10000000) << folder;
    }
}

// With 20 KiB volumes, d/b runs from the first volume onto the second and d/e/g from
// the second onto the third; where d/a has 37 blocks, the first volume ends between
// d/a and d/b, and the second begins with a continuation header of offset 0.
#define QZ_NORMAL_ORDER "printf '%s\\n' . ./d ./d/a ./d/b ./d/e ./d/e/c ./d/e/g"
#define QZ_DEPTH_ORDER "printf '%s\\n' ./d/a ./d/b ./d/e/c ./d/e/g ./d/e ./d ."
#define QZ_SET " --no-recursion -c -M -L 20 -f ../v1.tar -f ../v2.tar -f ../v3.tar -f ../v4.tar -T -"
const FolderTimeRow kFolderTimeRows[] = {
    {"OneTapeFoldersFirst", "find . | tar --no-recursion -cf ../v1.tar -T -", 5000},
    {"OneTapeFoldersAfterTheirFiles", "find . -depth | tar --no-recursion -cf ../v1.tar -T -", 5000},
    {"GnuSet", QZ_NORMAL_ORDER " | tar --format=gnu" QZ_SET, 5000},
    {"GnuSetFoldersAfterTheirFiles", QZ_DEPTH_ORDER " | tar --format=gnu" QZ_SET, 5000},
    {"GnuSetEndingBetweenMembers", QZ_NORMAL_ORDER " | tar --format=gnu" QZ_SET, 37 * 512},
    {"PosixSet", QZ_NORMAL_ORDER " | tar --format=posix" QZ_SET, 5000},
};
#undef QZ_NORMAL_ORDER
#undef QZ_DEPTH_ORDER
#undef QZ_SET

INSTANTIATE_TEST_SUITE_P(Orders, PallockFolderTimes, ::testing::ValuesIn(kFolderTimeRows),
                         [](const auto& info) { return std::string(info.param.label); });

// The "x" header's own field says 1500000000, its record 1000000000, the member's own
// header 1234567890: the member is dated by the record, the tape (as before) by the
// first header block, so catalogues made before keep matching their tape.
TEST(PallockTapeIdentity, StaysWithTheFirstHeaderBlockWhateverTheMemberTime)
{
    TempDir dir;
    const std::string records = craft::PaxRecord("mtime", "1000000000");
    craft::Header x;
    x.name = "PaxHeader/f";
    x.typeflag = 'x';
    x.size = records.size();
    x.mtime = 1500000000;
    craft::Archive archive;
    archive.Add(craft::MakeHeader(x)).Add(craft::Padded(records)).File("f", "data\n", 1234567890).End();
    archive.Write(dir.Path("t.tar"));
    BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});

    Service qz(dir.Path("catalogues"));
    EXPECT_EQ(qz.VolumeID(dir.Path("t.tap")), "1.9.1500000000");
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(qz.VolumeID(dir.Path("t.tap")), "1.9.1500000000");
    {
        InProcess service(qz.Catalogues());
        qzhost::MountedTape* tape = service.MountKnown(dir.Path("t.tap"));
        ASSERT_TRUE(tape);
        EXPECT_EQ(service.Identity(*tape), "2017-07-14 02:40:00, 2544A4F90FA5ECFA");
    }
    r = qz({"list", "--utc", dir.Path("t.tap")});
    EXPECT_NE(r.out.find("2001-09-09 01:46:40  f"), std::string::npos) << r.out;
    r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RegularFiles(dir.Path("restored")).at("f").mtime, 1000000000);
}

}  // namespace
