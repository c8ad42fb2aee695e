// Extended headers as tar reads them: pax records that repeat or run long, a GNU long
// name beside a pax "path", and extended headers in a row before one member. No
// writer makes these archives, so they are put together here; what the plug-in
// catalogues and restores is compared with what GNU tar (and bsdtar, where the two
// agree) lists and extracts from the same archive.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "PallockTestSupport.h"

using namespace pallocktest;

namespace {

constexpr DWORD kCodeBadField = 0xC0002710;
constexpr DWORD kCodeSparseMember = 0xC0003780;

using craft::PaxRecord;

const std::string kData(30, 'd');  // the member's data: 30 bytes, one block

// A record of exactly `length` bytes (its length may then have more digits than the
// smallest form needs).
std::string RecordOfLength(const std::string& key, std::size_t length)
{
    const std::string digits = std::to_string(length);
    return digits + " " + key + "=" + std::string(length - digits.size() - key.size() - 3, 'v') + "\n";
}

// Writes the archive as t.tar and its tape t.tap in the folder; answers the
// archive's path.
std::string WriteTape(const TempDir& dir, const craft::Archive& archive)
{
    const std::string tar = dir.Path("t.tar");
    archive.Write(tar);
    BuildSimh(dir.Path("t.tap"), {tar});
    return tar;
}

struct ArchiveRow {
    const char* label;
    std::function<void(craft::Archive&)> build;
    bool bsdtarAgrees;  // bsdtar reads the archive as GNU tar does
};

void PrintTo(const ArchiveRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockExtendedHeaders : public ::testing::TestWithParam<ArchiveRow> {};

TEST_P(PallockExtendedHeaders, AreReadAsTarReadsThem)
{
    TempDir dir;
    craft::Archive archive;
    GetParam().build(archive);
    archive.File("after", "after\n").End();
    const std::string tar = WriteTape(dir, archive);

    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = qz({"list", dir.Path("t.tap")});
    EXPECT_EQ(ListedNames(r.out), TarNames(tar)) << r.out;

    r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto types = TarTypes(tar);
    ASSERT_EQ(::mkdir(dir.Path("gnu").c_str(), 0755), 0);
    ASSERT_EQ(Exec({"tar", "-xf", tar, "-C", dir.Path("gnu")}, ".").code, 0);
    ExpectSameAsExtract(dir.Path("restored"), dir.Path("gnu"), types);
    if (GetParam().bsdtarAgrees) {
        ASSERT_EQ(::mkdir(dir.Path("bsd").c_str(), 0755), 0);
        ASSERT_EQ(Exec({"bsdtar", "-xf", tar, "-C", dir.Path("bsd")}, ".").code, 0);
        ExpectSameAsExtract(dir.Path("restored"), dir.Path("bsd"), types);
    }
}

const ArchiveRow kRecords[] = {
    // A record that repeats counts by its last occurrence.
    {"SizeRepeatsLarger",
     [](craft::Archive& a) { a.PaxFile("f", PaxRecord("size", "10") + PaxRecord("size", "30"), kData); }, true},
    {"SizeRepeatsSmaller",
     [](craft::Archive& a) { a.PaxFile("f", PaxRecord("size", "30") + PaxRecord("size", "10"), kData); }, true},
    {"PathRepeats", [](craft::Archive& a) { a.PaxFile("f", PaxRecord("path", "a") + PaxRecord("path", "b"), kData); },
     true},
    // Lengths of more than seven digits: leading zeros, and a record of ten million
    // bytes (more than bsdtar takes), with records after them.
    {"LengthWithLeadingZeros",
     [](craft::Archive& a) { a.PaxFile("f", "00000000020 path=lz\n" + PaxRecord("size", "10"), kData); }, true},
    {"TenMillionByteRecord",
     [](craft::Archive& a) {
         a.PaxFile("f",
                   PaxRecord("path", "a") + RecordOfLength("comment", 10000000) + PaxRecord("path", "b") +
                       PaxRecord("size", "10"),
                   kData);
     },
     false},
    // A pax "path" outranks a GNU long name, before it or after it (bsdtar takes the
    // long name when it comes first).
    {"LongNameThenPaxPath",
     [](craft::Archive& a) {
         a.Extended('L', std::string("longname\0", 9)).PaxFile("f", PaxRecord("path", "paxpath"), kData);
     },
     false},
    {"PaxPathThenLongName",
     [](craft::Archive& a) {
         a.Extended('x', PaxRecord("path", "paxpath")).Extended('L', std::string("longname\0", 9)).File("f", kData);
     },
     true},
};
INSTANTIATE_TEST_SUITE_P(PaxRecords, PallockExtendedHeaders, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.label); });

// Extended headers in a row before one member: each is read, none is entered as a
// member, and the member keeps what they say.
const ArchiveRow kChains[] = {
    // The last "x" header's records are the member's: GNU tar and bsdtar drop those
    // of an earlier one (its size=10 here); bsdtar also warns and exits with 1.
    {"PaxThenPax",
     [](craft::Archive& a) {
         a.Extended('x', PaxRecord("path", "first") + PaxRecord("size", "10"))
             .Extended('x', PaxRecord("path", "second"))
             .File("f", kData);
     },
     false},
    // Solaris tar's "X" header is a pax header to tar and bsdtar, alone or after "x".
    {"SolarisPax",
     [](craft::Archive& a) {
         a.Extended('X', PaxRecord("path", "solaris") + PaxRecord("size", "10")).File("f", kData);
     },
     true},
    {"PaxThenSolarisPax",
     [](craft::Archive& a) {
         a.Extended('x', PaxRecord("path", "first")).Extended('X', PaxRecord("path", "second")).File("f", kData);
     },
     false},
    {"PaxThenGlobal",
     [](craft::Archive& a) {
         a.Extended('x', PaxRecord("path", "first")).Extended('g', PaxRecord("comment", "global")).File("f", kData);
     },
     true},
    {"PaxThenLongLink",
     [](craft::Archive& a) {
         a.Extended('x', PaxRecord("path", "first")).Extended('K', std::string("target\0", 7)).File("f", kData);
     },
     true},
    {"LongLinkThenGlobal",
     [](craft::Archive& a) {
         a.Extended('K', std::string("target\0", 7)).Extended('g', PaxRecord("comment", "global")).File("f", kData);
     },
     true},
    {"LongNameThenLongLinkThenPax",
     [](craft::Archive& a) {
         a.Extended('L', std::string("longname\0", 9))
             .Extended('K', std::string("target\0", 7))
             .Extended('x', PaxRecord("size", "20"))
             .File("f", kData);
     },
     true},
    // As many extended headers in a row as the walk takes.
    {"EightInARow",
     [](craft::Archive& a) {
         for (int i = 0; i < 8; ++i)
             a.Extended('x', PaxRecord("path", "name" + std::to_string(i)));
         a.File("f", kData);
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Chains, PallockExtendedHeaders, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.label); });

// A chain longer than the walk takes is a damaged header: the analysis fails rather
// than enter the extended headers or the member behind them.
TEST(PallockExtendedHeaderChain, BeyondEightInARowIsADamagedHeader)
{
    TempDir dir;
    craft::Archive archive;
    archive.File("before", "before\n");
    for (int i = 0; i < 9; ++i)
        archive.Extended('x', PaxRecord("path", "name" + std::to_string(i)));
    archive.File("f", kData).End();
    WriteTape(dir, archive);
    Service qz(dir.Path("catalogues"));
    const Result r = qz({"catalogue", dir.Path("t.tap")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeBadField)) << r.err;
    EXPECT_EQ(ListedNames(qz({"list", dir.Path("t.tap")}).out), std::multiset<std::string>{"before"});
}

// A sparse member that GNU tar wrote, behind one more extended header: it keeps its
// name and its sparse records, so its restore is refused rather than made of its
// packed data.
TEST(PallockExtendedHeaderChain, ASparseMemberBehindAnotherExtendedHeaderKeepsItsRecords)
{
    TempDir dir;
    WriteText(dir.Path("src/plain"), "plain\n");
    WriteSparseFile(dir.Path("src/holes"));
    const Result made = Sh("tar -S --format=posix --sparse-version=1.0 -cf ../gnu.tar holes plain", dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    craft::Archive archive;
    archive.Extended('x', PaxRecord("comment", "in front")).Add(ReadFile(dir.Path("gnu.tar")));
    const std::string tar = WriteTape(dir, archive);

    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ListedNames(qz({"list", dir.Path("t.tap")}).out), TarNames(tar));
    r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
    EXPECT_TRUE(r.HasCode(kCodeSparseMember)) << r.err;
    EXPECT_EQ(ReadFile(dir.Path("restored/plain")), ReadFile(dir.Path("src/plain")));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dir.Path("restored/holes"), ec));
}

}  // namespace
