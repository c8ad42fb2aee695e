// GNU tar multi-volume sets (-M -L): members that run off one volume continue on the
// volume its "NextVolume" property names; a file is read from its own volume and
// that next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <ostream>
#include <string>

#include "InProcessService.h"
#include "PallockTestSupport.h"
#include "mfc/CodePage.h"

using namespace pallocktest;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kCodeBlocksMissing = 0xC0003779;
constexpr DWORD kCodeNoNextVolume = 0xC000377A;
constexpr DWORD kCodeNextVolumeOffline = 0xC000377B;
constexpr DWORD kCodeNotAVolume = 0xC000138F;
constexpr DWORD kCodeRunsOffVolume = 0x80003781;
constexpr DWORD kCodeNotContinued = 0xC0003784;
constexpr DWORD kCodeBegunBefore = 0xC00013D1;

bool Exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// A set written with 20 KiB volumes: files over volume ends continue on the next.
class PallockVolumeSet : public ::testing::Test {
protected:
    // Writes the files (name, size) as one set over `volumes` volumes.
    void Write(const std::vector<std::pair<std::string, std::size_t>>& files, int volumes,
               const std::string& extra = "")
    {
        std::string names;
        std::uint32_t seed = 1;
        for (const auto& [name, size] : files) {
            WriteFile(m_dir.Path("src/" + name), Bytes(size, seed++));
            names += " " + Quote(name);
        }
        std::string command = "tar --format=" + m_format + " -c -M -L 20";
        for (int v = 1; v <= volumes; ++v)
            command += " -f ../v" + std::to_string(v) + ".tar";
        const Result made = Sh(command + names + extra, m_dir.Path("src"));
        ASSERT_EQ(made.code, 0) << made.err;
        for (int v = 1; v <= volumes; ++v) {
            ASSERT_TRUE(Exists(Tar(v))) << "the writer made fewer volumes";
            BuildSimh(Tape(v), {Tar(v)});
        }
        ASSERT_FALSE(Exists(Tar(volumes + 1))) << "the writer made more volumes";
    }
    std::string Tar(int v) const { return m_dir.Path("v" + std::to_string(v) + ".tar"); }
    std::string Tape(int v) const { return m_dir.Path("v" + std::to_string(v) + ".tap"); }
    void Catalogue(const std::vector<int>& volumes)
    {
        std::vector<std::string> args{"catalogue"};
        for (int v : volumes)
            args.push_back(Tape(v));
        const Result r = m_qz(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    void Link(int from, int to)
    {
        const Result r = m_qz({"property", Tape(from), "NextVolume", m_qz.VolumeID(Tape(to))});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::vector<BYTE> Source(const std::string& name) const { return ReadFile(m_dir.Path("src/" + name)); }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
    std::string m_format = "gnu";
};

TEST_F(PallockVolumeSet, EveryFileRestoresAcrossVolumes)
{
    // b runs from volume 1 onto 2, d from 2 onto 3.
    Write({{"a", 5000}, {"b", 16000}, {"c", 9000}, {"d", 15000}}, 3);
    Catalogue({1, 2, 3});
    Link(1, 2);
    Link(2, 3);

    std::multiset<std::string> listed;
    for (int v = 1; v <= 3; ++v)
        for (const std::string& name : ListedNames(m_qz({"list", Tape(v)}).out))
            listed.insert(name);
    EXPECT_EQ(listed, (std::multiset<std::string>{"a", "b", "c", "d"}));

    const std::string out = m_dir.Path("restored");
    Result r = m_qz({"restore", Tape(1), "--to", out, "--mount", Tape(2)});
    EXPECT_EQ(r.code, 0) << r.err;
    // Restored on its own, volume 2 begins with the rest of b, which volume 1 restored.
    r = m_qz({"restore", Tape(2), "--to", out, "--mount", Tape(3)});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.HasCode(kCodeBegunBefore)) << r.err;
    ASSERT_EQ(fs::create_directory(m_dir.Path("extract")), true);
    r = Sh("tar -x -M -f v1.tar -f v2.tar -f v3.tar -C extract", m_dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(out, m_dir.Path("extract"), {{"a", '-'}, {"b", '-'}, {"c", '-'}, {"d", '-'}});

    // A volume given twice is refused before anything is restored.
    r = m_qz({"restore", Tape(1), Tape(2), "--to", m_dir.Path("twice"), "--mount", Tape(1)});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.HasCode(0xC00013AF)) << r.err;
    EXPECT_FALSE(Exists(m_dir.Path("twice")));
}

// A volume that ends exactly where a member's data ends: the next volume begins with
// GNU tar's continuation header of offset 0, then the next member's own header.
TEST_F(PallockVolumeSet, AVolumeThatEndsBetweenMembers)
{
    Write({{"a", 39 * 512}, {"b", 3000}, {"c", 1000}}, 2);
    Catalogue({1, 2});
    Link(1, 2);
    std::multiset<std::string> listed;
    for (int v = 1; v <= 2; ++v)
        for (const std::string& name : ListedNames(m_qz({"list", Tape(v)}).out))
            listed.insert(name);
    EXPECT_EQ(listed, (std::multiset<std::string>{"a", "b", "c"}));
    const std::string out = m_dir.Path("restored");
    Result r = m_qz({"restore", Tape(1), "--to", out, "--mount", Tape(2)});
    EXPECT_EQ(r.code, 0) << r.err;
    r = m_qz({"restore", Tape(2), "--to", out});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(ReadFile(out + "/" + name), Source(name)) << name;
}

// Sets whose volumes end at each place an archive can end: between the two closing
// zero blocks (the second then lies on a further volume, which holds nothing else),
// inside a member, and between members. Every volume that holds data catalogues, and
// every file restores across the volumes, given in one command with each one's
// NextVolume set, as tar -x -M extracts it. In a POSIX set each later volume begins
// with a global header naming the member it continues.
struct VolumeEndRow {
    const char* label;
    std::vector<std::size_t> sizes;  // the files, in order
    int dataVolumes;                 // volumes that hold more than zero blocks
    const char* format = "gnu";
};

void PrintTo(const VolumeEndRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockVolumeEnds : public ::testing::TestWithParam<VolumeEndRow> {};

TEST_P(PallockVolumeEnds, EveryVolumeCataloguesAndEveryFileRestores)
{
    TempDir dir;
    std::string names;
    std::map<std::string, char> types;
    for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i + 1);
        WriteFile(dir.Path("src/" + name), Bytes(GetParam().sizes[i], static_cast<std::uint32_t>(i + 7)));
        // Volumes known by their first member's time: not that of the writing, which
        // the global header of a POSIX set's next volume holds.
        SetMtime(dir.Path("src/" + name), 1238877600);
        names += " " + name;
        types[name] = '-';
    }
    std::string volumes;
    for (int v = 1; v <= 5; ++v)
        volumes += " -f ../v" + std::to_string(v) + ".tar";
    Result r = Sh(std::string("tar --format=") + GetParam().format + " -c -M -L 20" + volumes + names, dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;

    // The volumes written, and those that hold data.
    std::vector<std::string> tapes;
    std::string written;
    for (int v = 1; v <= 5 && fs::exists(dir.Path("v" + std::to_string(v) + ".tar")); ++v) {
        const std::string tar = dir.Path("v" + std::to_string(v) + ".tar");
        written += " -f " + tar;
        const std::vector<BYTE> bytes = ReadFile(tar);
        if (std::all_of(bytes.begin(), bytes.end(), [](BYTE b) { return b == 0; }))
            continue;  // only the last zero block: not a TAR tape of its own
        tapes.push_back(dir.Path("v" + std::to_string(v) + ".tap"));
        BuildSimh(tapes.back(), {tar});
    }
    ASSERT_EQ(static_cast<int>(tapes.size()), GetParam().dataVolumes);

    Service qz(dir.Path("catalogues"));
    std::vector<std::string> catalogue{"catalogue"};
    catalogue.insert(catalogue.end(), tapes.begin(), tapes.end());
    r = qz(catalogue);
    ASSERT_EQ(r.code, 0) << r.err;
    std::multiset<std::string> listed;
    for (std::size_t v = 0; v < tapes.size(); ++v) {
        for (const std::string& name : ListedNames(qz({"list", tapes[v]}).out))
            listed.insert(name);
        if (v + 1 < tapes.size()) {
            r = qz({"property", tapes[v], "NextVolume", qz.VolumeID(tapes[v + 1])});
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }
    std::multiset<std::string> all;
    for (const auto& [name, type] : types)
        all.insert(name);
    EXPECT_EQ(listed, all);

    const std::string out = dir.Path("restored");
    std::vector<std::string> restore{"restore"};
    restore.insert(restore.end(), tapes.begin(), tapes.end());
    restore.insert(restore.end(), {"--to", out});
    r = qz(restore);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(fs::create_directory(dir.Path("extract")));
    r = Sh("tar -x -M" + written + " -C extract", dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(out, dir.Path("extract"), types);
}

// With 20 KiB volumes: 40 blocks each.
const VolumeEndRow kVolumeEnds[] = {
    // The first zero block is the volume's last block.
    {"BetweenTheZeroBlocks", {38 * 512}, 1},
    {"BetweenTheZeroBlocksAfterTwoMembers", {5000, 27 * 512}, 1},
    {"BetweenTheZeroBlocksOnTheSecondVolume", {77 * 512}, 2},
    {"BetweenTheZeroBlocksAfterAShortMember", {36 * 512 + 100, 100}, 1},
    // Inside a member, and between members.
    {"InsideAMember", {60 * 512}, 2},
    {"AfterTheLastMember", {39 * 512}, 1},
    {"BetweenMembers", {39 * 512, 3000}, 2},
    // Each member of a POSIX set has an "x" header and its records before its own.
    {"PosixInsideAMember", {60 * 512, 1000}, 2, "posix"},
    {"PosixBetweenMembers", {37 * 512, 3000}, 2, "posix"},
};
INSTANTIATE_TEST_SUITE_P(Positions, PallockVolumeEnds, ::testing::ValuesIn(kVolumeEnds),
                         [](const auto& info) { return std::string(info.param.label); });

// A whole set restored by one command, its volumes given in order and no NextVolume
// set: every file once, whole, as tar -x -M extracts the set, and nothing else; a
// part of a file continued on the next volume is read with that volume mounted.
// Names after the tapes restore those files from whichever volume holds them. Volumes
// end inside a member's data, between two members (GNU tar begins the next with the
// continuation of a member from its offset 0, then that member's own headers) and
// between a member's headers and its data (the continuation of offset 0, then the
// data).
struct WholeSetRow {
    const char* label;
    const char* format;
    std::vector<std::pair<std::string, std::size_t>> files;  // in the order written
    int volumes;
    std::string continued;  // a file that runs from volume 1 onto volume 2
    std::size_t onFirst;    // its bytes on volume 1
};

void PrintTo(const WholeSetRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockWholeSet : public ::testing::TestWithParam<WholeSetRow> {};

TEST_P(PallockWholeSet, RestoresAsTarExtractsIt)
{
    const WholeSetRow& row = GetParam();
    TempDir dir;
    std::string words;  // what tar is given: the top-level paths, once each
    std::map<std::string, char> types;
    std::uint32_t seed = 11;
    for (const auto& [name, size] : row.files) {
        WriteFile(dir.Path("src/" + name), Bytes(size, seed++));
        types[name] = '-';
        const std::string top = name.substr(0, name.find('/'));
        if (words.find(" " + top + " ") == std::string::npos)
            words += " " + top + " ";
    }
    std::string volumes;
    for (int v = 1; v <= row.volumes + 1; ++v)
        volumes += " -f ../v" + std::to_string(v) + ".tar";
    Result r = Sh(std::string("tar --format=") + row.format + " -c -M -L 20" + volumes + words, dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(fs::exists(dir.Path("v" + std::to_string(row.volumes + 1) + ".tar"))) << "more volumes than planned";

    Service qz(dir.Path("catalogues"));
    std::vector<std::string> tapes;
    std::string extractArgs;
    for (int v = 1; v <= row.volumes; ++v) {
        tapes.push_back(dir.Path("v" + std::to_string(v) + ".tar"));
        extractArgs += " -f " + Quote(tapes.back());
        r = qz({"catalogue", tapes.back()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    ASSERT_TRUE(fs::create_directory(dir.Path("extract")));
    r = Sh("tar -x -M" + extractArgs + " -C extract", dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;

    std::vector<std::string> restore{"restore"};
    restore.insert(restore.end(), tapes.begin(), tapes.end());
    const std::vector<std::string> all = restore;
    restore.insert(restore.end(), {"--to", dir.Path("out")});
    r = qz(restore);
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectSameAsExtract(dir.Path("out"), dir.Path("extract"), types);
    std::set<std::string> restored, extracted;
    for (const auto& [path, state] : RegularFiles(dir.Path("out")))
        restored.insert(path);
    for (const auto& [path, state] : RegularFiles(dir.Path("extract")))
        extracted.insert(path);
    EXPECT_EQ(restored, extracted);
    // The order given served for this command only.
    EXPECT_EQ(qz({"property", tapes[0], "NextVolume"}).code, 1);

    // The continued file, across the volume end and on either side of it.
    const std::vector<BYTE> whole = ReadFile(dir.Path("src/" + row.continued));
    std::vector<ULONGLONG> offsets{0, row.onFirst + 10};
    if (row.onFirst >= 100)
        offsets.push_back(row.onFirst - 100);
    for (const ULONGLONG offset : offsets) {
        r = qz({"read", tapes[0], row.continued, "--offset", std::to_string(offset), "--length", "1000", "--mount",
                tapes[1]});
        ASSERT_EQ(r.code, 0) << offset << ": " << r.err;
        EXPECT_TRUE(r.out == std::string(whole.begin() + static_cast<long>(offset),
                                          whole.begin() + static_cast<long>(offset) + 1000))
            << "offset " << offset;
    }

    // Names after the tapes: the last file (on the last volume) and the continued one.
    // The command runs in the source folder, where both names are files too, but no
    // tape images.
    const std::string last = row.files.back().first;
    std::vector<std::string> named = all;
    named.insert(named.end(), {last, row.continued, "--to", dir.Path("named")});
    r = qz(named, dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto got = RegularFiles(dir.Path("named"));
    EXPECT_EQ(got.size(), 2u);
    for (const std::string& name : {last, row.continued}) {
        ASSERT_EQ(got.count(name), 1u) << name;
        EXPECT_TRUE(got.at(name).bytes == ReadFile(dir.Path("src/" + name))) << name;
    }
}

// With 20 KiB volumes.
const WholeSetRow kWholeSets[] = {
    {"GnuTwoVolumes", "gnu", {{"f1", 5000}, {"sub/f2", 16000}, {"f3", 3000}}, 2, "sub/f2", 13824},
    {"GnuThreeVolumes", "gnu", {{"a", 5000}, {"b", 16000}, {"c", 9000}, {"d", 15000}}, 3, "b", 14336},
    {"PosixTwoVolumes", "posix", {{"f1", 5000}, {"sub/f2", 16000}, {"f3", 3000}}, 2, "sub/f2", 10752},
    {"PosixThreeVolumes", "posix", {{"a", 5000}, {"b", 16000}, {"c", 9000}, {"d", 15000}}, 3, "b", 12288},
    // The second volume ends with c's data; the third begins with d's continuation.
    {"GnuMiddleVolumeEndsBetweenMembers", "gnu", {{"a", 5000}, {"b", 16000}, {"c", 34 * 512}, {"d", 3000}}, 3, "b",
     14336},
    {"PosixMiddleVolumeEndsBetweenMembers", "posix", {{"a", 5000}, {"b", 16000}, {"c", 24 * 512}, {"d", 3000}}, 3,
     "b", 12288},
    // The first volume ends with b's header: all of b's data are on the second.
    {"GnuVolumeEndsAfterAHeader", "gnu", {{"a", 38 * 512}, {"b", 5000}, {"c", 3000}}, 2, "b", 0},
    {"PosixVolumeEndsAfterAHeader", "posix", {{"a", 34 * 512}, {"b", 5000}, {"c", 3000}}, 2, "b", 0},
};
INSTANTIATE_TEST_SUITE_P(Sets, PallockWholeSet, ::testing::ValuesIn(kWholeSets),
                         [](const auto& info) { return std::string(info.param.label); });

// A member that runs past the end of a volume is split there; nothing on the volume
// says whether a next volume holds the rest or the tape was cut short, so the
// analysis warns, naming the member and how much of it the volume holds.
TEST_F(PallockVolumeSet, AMemberThatRunsPastTheVolumeEndIsNamedInAWarning)
{
    // b's first 14336 bytes are on volume 1.
    Write({{"a", 5000}, {"b", 16000}}, 2);
    const Result r = m_qz({"catalogue", Tape(1)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.HasCode(kCodeRunsOffVolume)) << r.err;
    EXPECT_NE(r.err.find("warning: volume " + m_qz.VolumeID(Tape(1)) +
                         ": file b continues past the end of this volume, which holds 14336 of its 16000 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("file a "), std::string::npos) << "a lies on the volume whole:\n" << r.err;
}

TEST(PallockCutShortTape, WarnsOfTheMemberItCuts)
{
    TempDir dir;
    WriteFile(dir.Path("src/a"), Bytes(5000, 1));
    WriteFile(dir.Path("src/b"), Bytes(16000, 2));
    ASSERT_EQ(Sh("tar --format=gnu -cf ../t.tar a b", dir.Path("src")).code, 0);
    // Two records of 10240 bytes: the tape ends inside b's data.
    ASSERT_EQ(Sh("truncate -s 20480 t.tar", dir.Path()).code, 0);
    BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});
    Service qz(dir.Path("catalogues"));
    const Result r = qz({"catalogue", dir.Path("t.tap")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.HasCode(kCodeRunsOffVolume)) << r.err;
    EXPECT_NE(r.err.find("file b continues past the end of this volume, which holds 14336 of its 16000 bytes; the "
                         "rest is on the next volume of its set, or the tape is cut short"),
              std::string::npos)
        << r.err;
}

// "NextVolume" set to a volume of another set whose part of the same file begins at
// another offset: the file's restore and part reads fail before a byte of it is
// handed on, naming both volumes; the files of this volume restore.
TEST_F(PallockVolumeSet, ANextVolumeOfAnotherSetIsNotReadAsTheRest)
{
    // Set 1: b's first 14336 bytes on volume 1. Set 2: b's first 16384 bytes on its
    // volume 1, the rest (from 16384) on its volume 2.
    Write({{"a", 5000}, {"b", 16000}}, 2);
    TempDir other;
    WriteFile(other.Path("src/a"), Bytes(3000, 3));
    WriteFile(other.Path("src/b"), Bytes(20000, 4));
    ASSERT_EQ(Sh("tar --format=gnu -c -M -L 20 -f ../w1.tar -f ../w2.tar a b", other.Path("src")).code, 0);
    const std::string otherTape = other.Path("w2.tap");
    BuildSimh(otherTape, {other.Path("w2.tar")});
    Catalogue({1});
    Result r = m_qz({"catalogue", otherTape});
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"property", Tape(1), "NextVolume", m_qz.VolumeID(otherTape)});
    ASSERT_EQ(r.code, 0) << r.err;

    const std::string out = m_dir.Path("restored");
    r = m_qz({"restore", Tape(1), "--to", out, "--mount", otherTape});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotContinued)) << r.err;
    EXPECT_NE(r.err.find("volume " + m_qz.VolumeID(otherTape) + " does not continue file b (block 0 continues it "
                         "from byte 16384, where the volumes before hold 14336 bytes)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(out + "/b"));
    EXPECT_EQ(ReadFile(out + "/a"), Source("a"));

    InProcess service(m_qz.Catalogues());
    qzhost::MountedTape* v1 = service.MountKnown(Tape(1));
    ASSERT_TRUE(v1 && service.MountKnown(otherTape));
    for (const ULONGLONG offset : {0ULL, 15000ULL}) {
        CStatus status;
        const std::vector<BYTE> got = service.ReadPart(*v1, "b", offset, 1000, status);
        EXPECT_EQ(CodeOf(status), kCodeNotContinued) << offset << ": " << qzhost::Output::Describe(status);
        EXPECT_TRUE(got.empty()) << offset << ": " << got.size() << " bytes reached the output";
    }
}

// A POSIX set: the next volume's global header names the file it continues and where.
// Its own next volume is read as the rest, in whole and in parts; the same volume of
// another set, whose part of the file begins elsewhere, is not.
TEST_F(PallockVolumeSet, APosixSetIsJoinedByItsVolumeHeaders)
{
    m_format = "posix";
    Write({{"a", 5000}, {"b", 16000}}, 2);
    TempDir other;
    WriteFile(other.Path("src/a"), Bytes(3000, 3));
    WriteFile(other.Path("src/b"), Bytes(20000, 4));
    ASSERT_EQ(Sh("tar --format=posix -c -M -L 20 -f ../w1.tar -f ../w2.tar a b", other.Path("src")).code, 0);
    const std::string otherTape = other.Path("w2.tap");
    BuildSimh(otherTape, {other.Path("w2.tar")});
    // One at a time: the two next volumes may begin at the same second.
    for (const std::string& tape : {Tape(1), Tape(2), otherTape}) {
        const Result r = m_qz({"catalogue", tape});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(ListedNames(m_qz({"list", Tape(2)}).out), std::multiset<std::string>{})
        << "the rest of b is not a file of its own";

    Result r = m_qz({"property", Tape(1), "NextVolume", m_qz.VolumeID(otherTape)});
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"restore", Tape(1), "b", "--to", m_dir.Path("wrong"), "--mount", otherTape});
    EXPECT_TRUE(r.HasCode(kCodeNotContinued)) << r.err;
    EXPECT_NE(r.err.find("block 0 continues it from byte "), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(m_dir.Path("wrong/b")));

    // The other set's second volume begins as this one's does, so it took this one's catalogue.
    r = m_qz({"catalogue", Tape(2)});
    ASSERT_EQ(r.code, 0) << r.err;
    Link(1, 2);
    r = m_qz({"restore", Tape(1), "--to", m_dir.Path("restored"), "--mount", Tape(2)});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(fs::create_directory(m_dir.Path("extract")));
    ASSERT_EQ(Sh("tar -x -M -f v1.tar -f v2.tar -C extract", m_dir.Path()).code, 0);
    ExpectSameAsExtract(m_dir.Path("restored"), m_dir.Path("extract"), {{"a", '-'}, {"b", '-'}});
    InProcess service(m_qz.Catalogues());
    qzhost::MountedTape* v1 = service.MountKnown(Tape(1));
    ASSERT_TRUE(v1 && service.MountKnown(Tape(2)));
    CStatus status;
    const std::vector<BYTE> got = service.ReadPart(*v1, "b", 14000, 2000, status);
    EXPECT_TRUE(status.IsSuccess()) << qzhost::Output::Describe(status);
    const std::vector<BYTE> b = Source("b");
    EXPECT_TRUE(got == std::vector<BYTE>(b.begin() + 14000, b.end())) << got.size() << " bytes";
}

TEST_F(PallockVolumeSet, PartReadsCrossTheVolumeEnd)
{
    // b's first 14336 bytes are on volume 1, the rest on volume 2.
    Write({{"a", 5000}, {"b", 16000}}, 2);
    Catalogue({1, 2});
    Link(1, 2);
    InProcess service(m_qz.Catalogues());
    qzhost::MountedTape* v1 = service.MountKnown(Tape(1));
    ASSERT_TRUE(v1 && service.MountKnown(Tape(2)));
    const std::vector<BYTE> b = Source("b");
    struct Case {
        ULONGLONG offset, length;
    };
    for (const Case c : {Case{0, 16000}, Case{14000, 2000}, Case{14335, 2}, Case{14336, 100}, Case{15000, 5000},
                         Case{15999, 1}}) {
        CStatus status;
        const std::vector<BYTE> got = service.ReadPart(*v1, "b", c.offset, c.length, status);
        EXPECT_TRUE(status.IsSuccess()) << c.offset << ": " << qzhost::Output::Describe(status);
        const std::vector<BYTE> want(b.begin() + static_cast<long>(c.offset),
                                     b.begin() + static_cast<long>(std::min<ULONGLONG>(b.size(), c.offset + c.length)));
        EXPECT_TRUE(got == want) << "offset " << c.offset << ": " << got.size() << " bytes, want " << want.size();
    }
}

// Without its next volume a continued file fails before its target is made; files
// that lie on the volume still restore.
TEST_F(PallockVolumeSet, AContinuedFileFailsCleanlyWithoutItsNextVolume)
{
    Write({{"a", 5000}, {"b", 16000}}, 2);
    Catalogue({1, 2});
    Link(1, 2);
    const std::string out = m_dir.Path("restored");

    // Known but not mounted.
    Result r = m_qz({"restore", Tape(1), "--to", out});
    EXPECT_TRUE(r.HasCode(kCodeNextVolumeOffline)) << r.err;
    EXPECT_FALSE(Exists(out + "/b"));
    EXPECT_EQ(ReadFile(out + "/a"), Source("a"));

    // No longer in the system.
    {
        InProcess service(m_qz.Catalogues());
        qzhost::MountedTape* v1 = service.MountKnown(Tape(1));
        ASSERT_TRUE(v1);
        CVolumeID next;
        ASSERT_TRUE(next.FromString(CString(mfc::BytesToWide(m_qz.VolumeID(Tape(2))).c_str())).IsSuccess());
        service->System().GetVolumeSet().Remove(service->System().GetVolumeSet().Find(next));
        qzhost::RestoreSummary summary;
        const CStatus status = service->Restore(*v1, {"b"}, m_dir.Path("missing"), summary);
        EXPECT_EQ(CodeOf(status), kCodeNoNextVolume) << qzhost::Output::Describe(status);
        EXPECT_FALSE(Exists(m_dir.Path("missing/b")));
    }

    // Cleared, with no next volume given. A file already at the target's place shows
    // that the target was never opened.
    r = m_qz({"property", Tape(1), "NextVolume", ""});
    ASSERT_EQ(r.code, 0) << r.err;
    WriteText(m_dir.Path("cleared/b"), "before");
    r = m_qz({"restore", Tape(1), "b", "--to", m_dir.Path("cleared")});
    EXPECT_TRUE(r.HasCode(kCodeBlocksMissing)) << r.err;
    EXPECT_EQ(ReadFile(m_dir.Path("cleared/b")), std::vector<BYTE>({'b', 'e', 'f', 'o', 'r', 'e'}));
}

// A member over three volumes is split on the middle volume too; read from its first
// volume (whose next volume is the middle one) it fails with the blocks it cannot
// reach, before its target is made.
TEST_F(PallockVolumeSet, AFileOverThreeVolumesFailsCleanly)
{
    Write({{"a", 3000}, {"big", 50000}, {"z", 2000}}, 3);
    // Volumes 2 and 3 both begin with a continuation of "big": they are still two tapes.
    Catalogue({1, 2, 3});
    ASSERT_NE(m_qz.VolumeID(Tape(2)), m_qz.VolumeID(Tape(3)));
    Result r = m_qz({"restore", Tape(3), "--to", m_dir.Path("v3")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("big: " + Tape(3) + " holds only the rest of this file"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(m_dir.Path("v3/z")), Source("z"));
    const Result all = m_qz({"list", "--all", Tape(2)});
    EXPECT_NE(all.out.find("type 9  big  @1"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Sync  @40"), std::string::npos) << "no sync item after the split on volume 2:\n"
                                                              << all.out;
    // Even with the chain 1 -> 2 -> 3 known, a file is read from its own volume and
    // that volume's next one only.
    Link(1, 2);
    Link(2, 3);
    const std::string out = m_dir.Path("restored");
    // A file already at the target's place: opening the target would replace it.
    WriteText(out + "/big", "before");
    r = m_qz({"restore", Tape(1), "--to", out, "--mount", Tape(2), Tape(3)});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeBlocksMissing)) << r.err;
    EXPECT_EQ(ReadFile(out + "/big"), std::vector<BYTE>({'b', 'e', 'f', 'o', 'r', 'e'})) << "the target was opened";
    EXPECT_EQ(ReadFile(out + "/a"), Source("a"));

    // The whole set in one command, with no NextVolume set: the other files restore,
    // and the message says why the next volume given does not help.
    r = m_qz({"property", Tape(1), "NextVolume", ""});
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"property", Tape(2), "NextVolume", ""});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string set = m_dir.Path("set");
    r = m_qz({"restore", Tape(1), Tape(2), Tape(3), "--to", set});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("big: volume " + m_qz.VolumeID(Tape(1)) + ": 27 blocks of file big are missing: they are on "
                         "neither this volume nor its next volume " + m_qz.VolumeID(Tape(2)) +
                         ": a file is read from its own volume and one next volume only"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(set + "/big"));
    EXPECT_EQ(ReadFile(set + "/a"), Source("a"));
    EXPECT_EQ(ReadFile(set + "/z"), Source("z"));
}

// On the next volume only the continuation of the file counts: another member of the
// same path there is a file of its own.
TEST_F(PallockVolumeSet, AnotherCopyOfThePathOnTheNextVolumeIsNotMixedIn)
{
    WriteFile(m_dir.Path("src2/b"), Bytes(2500, 99));
    Write({{"a", 5000}, {"b", 16000}, {"c", 3000}}, 2, " -C ../src2 b");
    Catalogue({1, 2});
    Link(1, 2);
    Result r = m_qz({"restore", Tape(1), "--to", m_dir.Path("r1"), "--mount", Tape(2)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(m_dir.Path("r1/b")), Source("b"));
    // Alone, volume 2 restores its own b; the rest of volume 1's b is refused.
    r = m_qz({"restore", Tape(2), "--to", m_dir.Path("r2")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.HasCode(kCodeBegunBefore)) << r.err;
    EXPECT_EQ(ReadFile(m_dir.Path("r2/b")), ReadFile(m_dir.Path("src2/b")));
}

TEST_F(PallockVolumeSet, NextVolumeNamesAnotherKnownVolumeAndIsKept)
{
    // A long name: the analysis of volume 1 meets a GNU long-name header.
    Write({{std::string(120, 'a'), 5000}, {"b", 16000}}, 2);
    Catalogue({1, 2});
    const std::string own = m_qz.VolumeID(Tape(1));
    const std::string next = m_qz.VolumeID(Tape(2));
    ASSERT_NE(own, next);

    Result r = m_qz({"property", Tape(1), "NextVolume", "1.9.12345"});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotAVolume)) << r.err;
    r = m_qz({"property", Tape(1), "NextVolume", own});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("volume " + own + " cannot continue on itself"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("names no volume"), std::string::npos) << r.err;
    Link(1, 2);
    // Read back in a later run.
    r = m_qz({"property", Tape(1), "NextVolume"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, next + "\n");
    // A refused value leaves the one set before.
    m_qz({"property", Tape(1), "NextVolume", own});
    r = m_qz({"property", Tape(1), "NextVolume"});
    EXPECT_EQ(r.out, next + "\n");

    // Setting the property keeps the dialect the analysis saved.
    InProcess service(m_qz.Catalogues());
    qzhost::MountedTape* v1 = service.MountKnown(Tape(1));
    ASSERT_TRUE(v1);
    qzhost::StoredNode node;
    ASSERT_TRUE(v1->fileSystem->Save(&service->System(), node).IsSuccess());
    CString value;
    ASSERT_TRUE(node.HasValue(u"Standard"));
    ASSERT_TRUE(node.ReadText(&service->System(), u"Standard", value).IsSuccess());
    EXPECT_EQ(value, CString(u"GNU"));
}

// A part read of a file whose rest is on a next volume that is not given writes the
// bytes of the range that this volume holds and fails, saying how many of the file's
// bytes it holds and where the rest is; a range that this volume holds reads as it is.
TEST_F(PallockVolumeSet, APartReadPastTheVolumeWritesWhatItHoldsAndFails)
{
    // b's first 14336 of 16000 bytes are on volume 1.
    Write({{"a", 5000}, {"b", 16000}}, 2);
    Catalogue({1, 2});
    const std::vector<BYTE> b = Source("b");
    const auto part = [&](ULONGLONG offset, std::size_t count) {
        return std::string(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + count));
    };
    const std::string held = "b: volume " + m_qz.VolumeID(Tape(1)) +
                             ": 4 blocks of file b are missing: this volume holds the first 14336 of its 16000 "
                             "bytes, and the rest is on the next volume of its set";
    const struct {
        ULONGLONG offset, length;
        std::size_t written;
        int code;
    } rows[] = {
        {14000, 2000, 336, 1}, {14336, 100, 0, 1}, {15999, 5, 0, 1},
        {0, 100, 100, 0},      {14000, 336, 336, 0}, {16000, 10, 0, 0},
    };
    for (const auto& row : rows) {
        const Result r = m_qz({"read", Tape(1), "b", "--offset", std::to_string(row.offset), "--length",
                               std::to_string(row.length)});
        EXPECT_EQ(r.code, row.code) << row.offset << "+" << row.length << ": " << r.err;
        EXPECT_TRUE(r.out == part(row.offset, row.written)) << row.offset << ": " << r.out.size() << " bytes";
        EXPECT_EQ(r.err.find(held) != std::string::npos, row.code != 0) << r.err;
    }

    // NextVolume names volume 2, which is not mounted: the same bytes, and the volume named.
    Link(1, 2);
    Result r = m_qz({"read", Tape(1), "b", "--offset", "14000", "--length", "2000"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.HasCode(kCodeNextVolumeOffline)) << r.err;
    EXPECT_TRUE(r.out == part(14000, 336)) << r.out.size() << " bytes";
    r = m_qz({"read", Tape(1), "b", "--offset", "14000", "--length", "2000", "--mount", Tape(2)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == part(14000, 2000)) << r.out.size() << " bytes";
}

// The words after the first TAPE of a restore, run in a folder where they name tape
// images: a tape is a further volume only where it continues the set of the one before
// it (its catalogue holds the rest of the file that runs off that one, or that one's
// data end with a member's and it begins with the continuation of a member from its
// offset 0); else the word is a NAME. A word that is both is taken as the volume, with
// a warning.
TEST_F(PallockVolumeSet, AWordAfterTheFirstTapeIsAVolumeOnlyWhereItContinuesTheSet)
{
    // Volume 1 holds a member named "v2.tar" and the first part of b.
    Write({{"v2.tar", 2000}, {"b", 20000}, {"c", 3000}}, 2);
    // backup.tar holds an older copy of the tape other.tar as its member ./other.tar.
    Result r = Sh("mkdir o bk && echo one >o/x.txt && echo two >o/y.txt && tar -cf bk/other.tar -C o x.txt y.txt "
                  "&& echo keep >bk/notes.txt && echo changed >>o/x.txt && tar -cf other.tar -C o x.txt y.txt && "
                  "tar -cf backup.tar -C bk .",
                  m_dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"catalogue", "v1.tar", "v2.tar", "backup.tar", "other.tar"}, m_dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;
    // A set whose first volume ends with p's data, between two members: the second
    // begins with q's continuation from its offset 0. Its volumes are catalogued in
    // commands of their own.
    WriteFile(m_dir.Path("w/p"), Bytes(39 * 512, 21));
    WriteFile(m_dir.Path("w/q"), Bytes(3000, 22));
    r = Sh("tar --format=gnu -c -M -L 20 -f ../w1.tar -f ../w2.tar -f ../w3.tar p q", m_dir.Path("w"));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(Exists(m_dir.Path("w3.tar")));
    for (const char* tape : {"w1.tar", "w2.tar"}) {
        r = m_qz({"catalogue", tape}, m_dir.Path());
        ASSERT_EQ(r.code, 0) << r.err;
    }

    const struct {
        std::vector<std::string> words;  // after "restore"
        int code;
        std::map<std::string, std::string> files;  // restored name: the file it must equal
        std::string said;                          // a line of standard error
    } rows[] = {
        {{"backup.tar", "./other.tar"},
         0,
         {{"other.tar", "bk/other.tar"}},
         "warning: ./other.tar is taken as a NAME, not as a further volume: it names a tape, but not the next "
         "volume of backup.tar"},
        {{"v1.tar", "v2.tar"},
         0,
         {{"v2.tar", "src/v2.tar"}, {"b", "src/b"}, {"c", "src/c"}},
         "warning: v2.tar names a file of v1.tar too: it is taken as the next volume, which continues v1.tar"},
        {{"v1.tar", "other.tar"}, 1, {}, "other.tar: not in the catalogue"},
        {{"w1.tar", "w2.tar"}, 0, {{"p", "w/p"}, {"q", "w/q"}}, "restored 2 files"},
        // backup.tar is a closed archive: its zero blocks end it.
        {{"backup.tar", "w2.tar"},
         1,
         {},
         "warning: w2.tar is taken as a NAME, not as a further volume: it names a tape, but not the next volume of "
         "backup.tar"},
        // v2.tar begins with the rest of a member that w1.tar does not hold.
        {{"w1.tar", "v2.tar"},
         1,
         {},
         "warning: v2.tar is taken as a NAME, not as a further volume: it names a tape, but not the next volume of "
         "w1.tar"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string out = m_dir.Path("out" + std::to_string(++n));
        std::vector<std::string> args{"restore"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        args.insert(args.end(), {"--to", out});
        r = m_qz(args, m_dir.Path());
        EXPECT_EQ(r.code, row.code) << n << ": " << r.err;
        EXPECT_NE(r.err.find(row.said), std::string::npos) << n << ": " << r.err;
        const auto restored = RegularFiles(out);
        EXPECT_EQ(restored.size(), row.files.size()) << n;
        for (const auto& [name, source] : row.files) {
            ASSERT_EQ(restored.count(name), 1u) << n << ": " << name;
            EXPECT_TRUE(restored.at(name).bytes == ReadFile(m_dir.Path(source))) << n << ": " << name;
        }
    }
}

// A later volume restored without the one before it: the rest of the file begun on
// that one is not restored, as tar -x refuses it; the restore names the file, says
// where it begins, and fails. The files that begin on the volume restore.
class PallockLaterVolume : public PallockVolumeSet, public ::testing::WithParamInterface<const char*> {};

TEST_P(PallockLaterVolume, NamesTheFileBegunOnTheVolumeBefore)
{
    m_format = GetParam();
    Write({{"a", 5000}, {"b", 16000}, {"c", 3000}}, 2);
    Catalogue({1, 2});
    if (m_format == "gnu") {
        ASSERT_TRUE(fs::create_directory(m_dir.Path("extract")));
        const Result tar = Sh("tar -x -f v2.tar -C extract", m_dir.Path());
        EXPECT_NE(tar.code, 0);
        EXPECT_NE(tar.err.find("Cannot extract -- file is continued from another volume"), std::string::npos)
            << tar.err;
    }
    const std::string said = "b: " + Tape(2) + " holds only the rest of this file, from block ";
    const std::string advice =
        ": it begins on the volume before " + Tape(2) + "; give that volume first, followed by " + Tape(2);
    for (const std::vector<std::string>& names : {std::vector<std::string>{}, std::vector<std::string>{"b"}}) {
        const std::string out = m_dir.Path(names.empty() ? "all" : "named");
        std::vector<std::string> args{"restore", Tape(2)};
        args.insert(args.end(), names.begin(), names.end());
        args.insert(args.end(), {"--to", out});
        const Result r = m_qz(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(r.HasCode(kCodeBegunBefore)) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(advice), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not in the catalogue"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(out + "/b"));
        if (names.empty()) {
            EXPECT_EQ(ReadFile(out + "/c"), Source("c"));
        }
    }
    // Given after the volume before it, it is that one's next volume.
    const Result r = m_qz({"restore", Tape(1), Tape(2), "--to", m_dir.Path("set")});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(ReadFile(m_dir.Path("set/") + name), Source(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Formats, PallockLaterVolume, ::testing::Values("gnu", "posix"));

}  // namespace
