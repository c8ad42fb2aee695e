// Which tapes are TAR tapes, the identity that keeps a tape's volume ID from one
// recognition to the next, and headers that only a damaged or unusual tape holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "InProcessService.h"
#include "PallockTestSupport.h"

using namespace pallocktest;

namespace {

constexpr DWORD kCodeNotRecognised = 0xC000139D;
constexpr DWORD kCodeBadField = 0xC0002710;
constexpr DWORD kCodeZeroBlockThenHeader = 0xC0003778;
constexpr ULONGLONG kGiB = 1024ull * 1024 * 1024;

// The identity that the analysis wrote into the catalogue for replica 0, as text.
std::string CataloguedIdentity(const std::string& catalogues, const std::string& tape)
{
    InProcess service(catalogues);
    qzhost::MountedTape* mounted = service.MountKnown(tape);
    return mounted ? service.Identity(*mounted) : std::string();
}

class PallockRecognition : public ::testing::Test {
protected:
    // Writes an archive from files in src/ with a shell command run there, and makes
    // it a tape.
    std::string Tape(const std::string& write, DWORD blockSize = 10240)
    {
        const Result made = Sh(write, m_dir.Path("src"));
        EXPECT_EQ(made.code, 0) << made.err;
        BuildSimh(m_dir.Path("t.tap"), {m_dir.Path("t.tar")}, blockSize);
        return m_dir.Path("t.tap");
    }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

TEST_F(PallockRecognition, AFirstMemberGivesTheIdentityOfItsTimeAndName)
{
    WriteText(m_dir.Path("src/a"), "a\n");
    SetMtime(m_dir.Path("src/a"), 1238877600);  // 2009-04-04 20:40:00 UTC
    const std::string tape = Tape("tar --format=ustar -cf ../t.tar a");
    EXPECT_EQ(m_qz.VolumeID(tape), "1.9.1238877600");
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    EXPECT_EQ(CataloguedIdentity(m_qz.Catalogues(), tape), "2009-04-04 20:40:00, 089BE207B544F1E4");
    EXPECT_EQ(m_qz.VolumeID(tape), "1.9.1238877600");
}

// A first member dated 0 keeps the time 1970-01-01 00:00:00, so the tape keeps its
// volume ID; its files are catalogued and restored with that time too.
struct TimeZeroRow {
    const char* label;
    const char* write;
};

void PrintTo(const TimeZeroRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockTimeZero : public PallockRecognition, public ::testing::WithParamInterface<TimeZeroRow> {};

TEST_P(PallockTimeZero, KeepsTheVolumeIdAndTheTime)
{
    WriteText(m_dir.Path("src/" + std::string(150, 'L')), "long\n");
    WriteText(m_dir.Path("src/y"), "y\n");
    const std::string tape = Tape(GetParam().write);
    const std::string id = m_qz.VolumeID(tape);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(m_qz.VolumeID(tape), id);
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    EXPECT_EQ(m_qz.VolumeID(tape), id);
    const std::string identity = CataloguedIdentity(m_qz.Catalogues(), tape);
    EXPECT_EQ(identity.substr(0, 21), "1970-01-01 00:00:00, ") << identity;
    EXPECT_EQ(identity.size(), 37u);

    Result r = m_qz({"restore", tape, "--to", m_dir.Path("restored")});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(Sh("mkdir extract && tar -xf t.tar -C extract", m_dir.Path()).code, 0);
    ExpectSameAsExtract(m_dir.Path("restored"), m_dir.Path("extract"), TarTypes(m_dir.Path("t.tar")));
}

const TimeZeroRow kTimeZero[] = {
    {"MtimeZero", "tar --format=gnu --mtime=@0 -cf ../t.tar y LLLLLLLLLL*"},
    {"LongLinkFirst", "tar --format=gnu -cf ../t.tar LLLLLLLLLL* y"},
};
INSTANTIATE_TEST_SUITE_P(FirstMembers, PallockTimeZero, ::testing::ValuesIn(kTimeZero),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PallockRecognition, MembersDatedZeroAreListedAt1970)
{
    WriteText(m_dir.Path("src/y"), "y\n");
    const std::string tape = Tape("tar --format=gnu --mtime=@0 -cf ../t.tar y");
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    const Result r = m_qz({"list", tape});
    EXPECT_NE(r.out.find("1970-01-01 00:00:00  y"), std::string::npos) << r.out;
}

// Tapes that are not this format: not recognised, without an error of their own and
// without putting the medium in alert.
struct ForeignRow {
    const char* label;
    const char* write;  // in src/, makes ../t.tar
    DWORD blockSize;
};

void PrintTo(const ForeignRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockNotThisFormat : public PallockRecognition, public ::testing::WithParamInterface<ForeignRow> {};

TEST_P(PallockNotThisFormat, IsNotRecognisedAndRaisesNoAlert)
{
    WriteText(m_dir.Path("src/a"), "a\n");
    WriteText(m_dir.Path("src/CorvaneFormat.xml"), "<x/>\n");
    const std::string tape = Tape(GetParam().write, GetParam().blockSize);
    const Result r = m_qz({"-v", "recognise", tape});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotRecognised)) << r.err;
    EXPECT_EQ(r.out.find("alert"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("alert"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

const ForeignRow kForeign[] = {
    // No "ustar" magic in the first header.
    {"V7", "tar --format=v7 -cf ../t.tar a", 10240},
    {"PaxTarFormat", "pax -w -x tar -f ../t.tar a", 10240},
    {"GnuVolumeLabel", "tar --format=gnu -V 'BACKUP 1' -cf ../t.tar a", 10240},
    {"OldGnuVolumeLabel", "tar --format=oldgnu -V 'BACKUP 1' -cf ../t.tar a", 10240},
    {"ZeroFirstBlock", "head -c 10240 /dev/zero > ../t.tar", 10240},
    {"BadChecksum", "tar --format=ustar -cf ../t.tar a && printf 'b' | dd of=../t.tar bs=1 seek=0 conv=notrunc", 10240},
    {"CorvaneFormatFirst", "tar --format=gnu -cf ../t.tar CorvaneFormat.xml a", 10240},
    {"Blocks1000", "tar --format=ustar -cf ../t.tar a", 1000},
    {"TextFile", "yes 'not a tar file' | head -c 20480 > ../t.tar", 10240},
};
INSTANTIATE_TEST_SUITE_P(Tapes, PallockNotThisFormat, ::testing::ValuesIn(kForeign),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PallockRecognition, AZeroBlockFollowedByAHeaderStopsTheAnalysis)
{
    craft::Archive archive;
    archive.File("a", "a\n").Add(std::vector<BYTE>(512, 0)).File("b", "b\n").End();
    archive.Write(m_dir.Path("t.tar"));
    BuildSimh(m_dir.Path("t.tap"), {m_dir.Path("t.tar")});
    const Result r = m_qz({"catalogue", m_dir.Path("t.tap")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeZeroBlockThenHeader)) << r.err;
}

// Numbers in base-256 form (GNU tar's form for values octal cannot hold): a file from
// 1960 and owner IDs over 2097151.
TEST_F(PallockRecognition, Base256NumbersAreRead)
{
    WriteText(m_dir.Path("src/old"), "old\n");
    SetMtime(m_dir.Path("src/old"), -305337600);  // 1960-04-29
    WriteText(m_dir.Path("src/new"), "new\n");
    for (const char* write : {"tar --format=gnu -cf ../t.tar old new",
                              "tar --format=gnu --owner=:3000000 --group=:3000000 -cf ../t.tar new old"}) {
        const std::string tape = Tape(write);
        ASSERT_FALSE(m_qz.VolumeID(tape).empty()) << write;
        ASSERT_EQ(m_qz({"catalogue", tape}).code, 0) << write;
        const Result r = m_qz({"restore", tape, "--to", m_dir.Path("restored")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadFile(m_dir.Path("restored/old")), ReadFile(m_dir.Path("src/old")));
        EXPECT_EQ(ReadFile(m_dir.Path("restored/new")), ReadFile(m_dir.Path("src/new")));
        // A time before 1970 is kept.
        EXPECT_NE(m_qz({"list", tape}).out.find("1960-04-29 00:00:00  old"), std::string::npos);
        EXPECT_EQ(RegularFiles(m_dir.Path("restored")).at("old").mtime, -305337600);
    }
}

// Lengths that only a damaged header announces are refused before anything is read.
struct LimitRow {
    const char* label;
    char typeflag;
    ULONGLONG size;
    bool accepted;
};

void PrintTo(const LimitRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockHeaderLimits : public PallockRecognition, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(PallockHeaderLimits, OverlongExtendedDataIsADamagedHeader)
{
    const LimitRow& row = GetParam();
    craft::Archive archive;
    archive.File("first", "1\n");
    craft::Header h;
    h.name = row.typeflag == 'x' ? "PaxHeader/after" : "././@LongLink";
    h.typeflag = row.typeflag;
    h.size = row.size;
    h.gnuMagic = row.typeflag == 'L';
    archive.Add(craft::MakeHeader(h));
    // Extended data that holds no record (pax), or a long name that ends at its first
    // NUL with other bytes after it.
    std::vector<BYTE> data(row.size, row.typeflag == 'L' ? 'j' : 0);
    if (row.typeflag == 'L')
        std::memcpy(data.data(), "after", 6);
    archive.Add(craft::Padded(data)).File("after", "after\n").End();
    archive.Write(m_dir.Path("t.tar"));
    BuildSimh(m_dir.Path("t.tap"), {m_dir.Path("t.tar")});
    const Result r = m_qz({"catalogue", m_dir.Path("t.tap")});
    if (row.accepted) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ListedNames(m_qz({"list", m_dir.Path("t.tap")}).out),
                  (std::multiset<std::string>{"after", "first"}));
    } else {
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(kCodeBadField)) << r.err;
    }
}

const LimitRow kLimits[] = {
    {"Pax16MiB", 'x', 16 * 1024 * 1024, true},
    {"PaxOver16MiB", 'x', 16 * 1024 * 1024 + 1, false},
    {"LongNameEndsAtItsNul", 'L', 700, true},
    {"LongNameOver1MiB", 'L', 1024 * 1024 + 1, false},
};
INSTANTIATE_TEST_SUITE_P(Lengths, PallockHeaderLimits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.label); });

// A "GlobalHead.1" first member is the global header of an "Ada" tape only when it is
// small enough to be one; a larger one is an ordinary first member.
TEST_F(PallockRecognition, OnlyASmallGlobalHeadIsAGlobalHeader)
{
    for (const ULONGLONG size : {64 * 1024ull, 64 * 1024ull + 1}) {
        std::string data = craft::PaxRecord("ARCHIVE_DATE", "2010/03/24-12:34:56");
        // A comment record fills the data to the size: its length has five digits.
        data += craft::PaxRecord("comment", std::string(size - data.size() - 15, 'c'));
        ASSERT_EQ(data.size(), size);
        craft::Header h;
        h.name = "GlobalHead.1";
        h.typeflag = 'g';
        h.size = data.size();
        craft::Archive archive;
        archive.Add(craft::MakeHeader(h)).Add(craft::Padded(data)).File("a", "a\n").End();
        TempDir dir;
        archive.Write(dir.Path("t.tar"));
        BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});
        Service qz(dir.Path("catalogues"));
        const bool global = size <= 64 * 1024;
        // The archive date, or the first member's own time (2009-04-04 20:40:00).
        EXPECT_EQ(qz.VolumeID(dir.Path("t.tap")), global ? "1.9.1269434096" : "1.9.1238877600") << size;
        ASSERT_EQ(qz({"catalogue", dir.Path("t.tap")}).code, 0);
        EXPECT_EQ(ListedNames(qz({"list", dir.Path("t.tap")}).out),
                  (global ? std::multiset<std::string>{"a"} : std::multiset<std::string>{"GlobalHead.1", "a"}));
    }
}

// An ARCHIVE_DATE that is no date is a line that does not match: the tape is known by
// the hash of its global header alone.
TEST_F(PallockRecognition, AnImpossibleArchiveDateLeavesTheHashAlone)
{
    const std::string src = m_dir.Path("src");
    WriteText(src + "/a", "a\n");
    const std::string tape = Tape("tar --format=posix --pax-option='globexthdr.name=GlobalHead.1,"
                                  "ARCHIVE_DATE=2010/13/24-12:34:56' -cf ../t.tar a");
    ASSERT_FALSE(m_qz.VolumeID(tape).empty());
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    const std::string identity = CataloguedIdentity(m_qz.Catalogues(), tape);
    EXPECT_EQ(identity.size(), 18u) << identity;
    EXPECT_EQ(identity.substr(0, 2), ", ");
    EXPECT_EQ(ListedNames(m_qz({"list", tape}).out), (std::multiset<std::string>{"a"}));
}

// Members over 8 GiB on a tape whose data is not really there (a sparse plain image):
// only the header matters, and the walk must step over the whole member.
struct HugeRow {
    const char* label;
    bool pax;
};

void PrintTo(const HugeRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockHugeMember : public PallockRecognition, public ::testing::WithParamInterface<HugeRow> {};

TEST_P(PallockHugeMember, TheWalkStepsOverItsData)
{
    const ULONGLONG size = 9 * kGiB + 100;
    craft::Archive head;
    if (GetParam().pax) {
        const std::string records = craft::PaxRecord("size", std::to_string(size));
        craft::Header x;
        x.name = "PaxHeader/huge";
        x.typeflag = 'x';
        x.size = records.size();
        craft::Header h;
        h.name = "huge";  // size 0 in the header, the real one in the record
        head.Add(craft::MakeHeader(x)).Add(craft::Padded(records)).Add(craft::MakeHeader(h));
    } else {
        craft::Header h;
        h.name = "huge";
        h.size = size;
        h.base256Size = true;
        h.gnuMagic = true;
        head.Add(craft::MakeHeader(h));
    }
    craft::Archive tail;
    tail.File("after", "after\n").End();
    const ULONGLONG headerBlocks = head.Bytes().size() / 512;
    const ULONGLONG afterBlock = headerBlocks + (size + 511) / 512;
    const std::string image = m_dir.Path("huge.img");
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.Bytes().data(), head.Bytes().size(), 0), static_cast<ssize_t>(head.Bytes().size()));
    ASSERT_EQ(::pwrite(fd, tail.Bytes().data(), tail.Bytes().size(), static_cast<off_t>(afterBlock * 512)),
              static_cast<ssize_t>(tail.Bytes().size()));
    const ULONGLONG end = (afterBlock * 512 + tail.Bytes().size() + 10239) / 10240 * 10240;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(end)), 0);
    ::close(fd);

    ASSERT_EQ(m_qz({"catalogue", image}).code, 0);
    const Result all = m_qz({"list", "--all", image});
    EXPECT_NE(all.out.find(std::to_string(size) + "  2009-04-04 20:40:00  huge  @0"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("after  @" + std::to_string(afterBlock) + " "), std::string::npos) << all.out;
    const Result r = m_qz({"restore", image, "after", "--to", m_dir.Path("restored")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(m_dir.Path("restored/after")), std::vector<BYTE>({'a', 'f', 't', 'e', 'r', '\n'}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PallockHugeMember,
                         ::testing::Values(HugeRow{"GnuBase256", false}, HugeRow{"PaxSize", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The real thing: GNU tar writes a 9 GiB file (mostly a hole in the source, but all
// its bytes on the tape), and it restores byte for byte. Slow and 18 GiB of disk:
// run with QZ_SLOW_TESTS=1.
TEST_F(PallockRecognition, ANineGiBFileRestoresByteForByte)
{
    const char* slow = std::getenv("QZ_SLOW_TESTS");
    if (!slow || std::string(slow) != "1")
        GTEST_SKIP() << "slow: set QZ_SLOW_TESTS=1";
    const Result made = Sh("mkdir src && cd src && truncate -s 9G huge && "
                           "printf tail | dd of=huge bs=1 seek=9663676000 conv=notrunc 2>/dev/null && "
                           "printf head > small && tar --format=gnu -cf ../t.tar small huge",
                           m_dir.Path());
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(m_qz({"catalogue", m_dir.Path("t.tar")}).code, 0);
    const Result r = m_qz({"restore", m_dir.Path("t.tar"), "--to", m_dir.Path("restored")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Exec({"cmp", m_dir.Path("src/huge"), m_dir.Path("restored/huge")}, ".").code, 0);
}

}  // namespace
