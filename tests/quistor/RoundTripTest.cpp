// Generated AXF and pre-AXF tapes through the real program: catalogue, list and
// restore, every file compared with the generator's source.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "AXFTapeWriter.h"
#include "PallockTestSupport.h"

using namespace pallocktest;
using namespace axftest;

namespace {

class QuistorRoundTrip : public ::testing::Test {
protected:
    std::string Tape(const TapePlan& plan, const std::string& name = "t.tap")
    {
        m_layout = WriteTape(m_dir.Path(name), plan);
        return m_dir.Path(name);
    }

    // Restores everything and expects each placed file back byte for byte, but for
    // the one that goes on on another tape (if any), whose restore fails.
    void ExpectRestored(const std::string& tape, const std::string& continued = std::string())
    {
        const Result r = m_qz({"restore", tape, "--to", m_dir.Path("out")});
        ASSERT_EQ(r.code, continued.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.HasCode(0xC00037EC), !continued.empty()) << r.err;
        const auto restored = RegularFiles(m_dir.Path("out"));
        std::map<std::string, axftest::Bytes> expected;
        for (const PlacedFile& f : m_layout.files)
            if (f.name != continued)
                expected[f.name] = f.data;
        ASSERT_EQ(restored.size(), expected.size());
        for (const auto& [name, data] : expected) {
            auto it = restored.find(name);
            ASSERT_NE(it, restored.end()) << name;
            EXPECT_TRUE(it->second.bytes == data) << name;
        }
    }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
    TapeLayout m_layout;
};

TEST_F(QuistorRoundTrip, CataloguesAndRestoresAPlainTape)
{
    TapePlan plan;
    ObjectSpec object;
    object.files = {{"docs/readme.txt", ToBytes("hello AXF\n")},
                    {"media/clip.bin", Pattern(200000, 1)},
                    {"empty", {}},
                    {"aligned.bin", Pattern(131072, 2)}};
    plan.objects = {object};
    const std::string tape = Tape(plan);

    const Result recognised = m_qz({"recognise", tape});
    ASSERT_EQ(recognised.code, 0) << recognised.err;
    EXPECT_EQ(recognised.out.substr(0, 4), "AXF\t") << recognised.out;
    const Result catalogued = m_qz({"catalogue", tape});
    ASSERT_EQ(catalogued.code, 0) << catalogued.err;
    const auto names = ListedNames(m_qz({"list", tape}).out);
    EXPECT_EQ(names, (std::multiset<std::string>{"docs", "docs/readme.txt", "media", "media/clip.bin", "empty",
                                                 "aligned.bin"}));
    ExpectRestored(tape);
}

// Two objects, the first with a gzip-compressed header, the second going on on
// another tape after part of its second file: every other file comes back as the
// generator wrote it, and the part of the spanned one reads back.
TEST_F(QuistorRoundTrip, RestoresBothLayoutsWithCompressionAndASpannedObject)
{
    for (Layout layout : {Layout::Standard, Layout::PreStandard}) {
        SCOPED_TRACE(layout == Layout::Standard ? "AXF" : "PRE-AXF");
        TapePlan plan;
        plan.layout = layout;
        plan.uuid = layout == Layout::Standard ? "tape-standard" : "tape-pre-standard";
        ObjectSpec first;
        first.headerEncoding = Encoding::Gzip;
        first.files = {FileSpec("a/one.txt", ToBytes("one\n")), FileSpec("a/two.bin", Pattern(150000, 7))};
        ObjectSpec second;
        second.files = {FileSpec("b/small", ToBytes("s")), FileSpec("b/big.bin", Pattern(400000, 8)),
                        FileSpec("b/later", ToBytes("later"))};
        second.spannedFile = 1;
        second.spannedBytes = 3 * 65536;
        plan.objects = {first, second};
        const std::string tape = Tape(plan, plan.uuid + ".tap");
        const Result catalogued = m_qz({"catalogue", tape});
        ASSERT_EQ(catalogued.code, 0) << catalogued.err;
        EXPECT_EQ(catalogued.out.find(layout == Layout::Standard ? "\tAXF\t" : "\tPRE-AXF\t") != std::string::npos,
                  true)
            << catalogued.out;
        ExpectRestored(tape, "b/big.bin");
        // The whole file asked for: the part this tape holds is written, and the read fails.
        const Result part = m_qz({"read", tape, "b/big.bin", "--offset", "0", "--length", "400000"});
        EXPECT_EQ(part.code, 1) << part.err;
        EXPECT_TRUE(part.HasCode(0xC00013D0)) << part.err;
        const axftest::Bytes whole = Pattern(400000, 8);
        EXPECT_EQ(part.out, std::string(whole.begin(), whole.begin() + 3 * 65536));
        std::filesystem::remove_all(m_dir.Path("out"));
    }
}

// make_axf_tape's spanned tapes: a file whose last bytes are on another tape is
// listed as such and never restored under its name; a whole file of the same name
// from an earlier object is what a restore of everything leaves there.
TEST_F(QuistorRoundTrip, AFileThatGoesOnOnAnotherTapeIsNotRestoredUnderItsName)
{
    WriteFile(m_dir.Path("src/small.txt"), ToBytes("small\n"));
    const axftest::Bytes big = Pattern(300000, 9);
    WriteFile(m_dir.Path("src/big.bin"), big);
    const std::string maker = BinFolder() + "/make_axf_tape";
    const Result made = Exec({maker, m_dir.Path("span.tap"), "--span", "100000", "small.txt", "--object", "big.bin"},
                             m_dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    const Result madeTwo = Exec({maker, m_dir.Path("two.tap"), "--span", "100000", "small.txt", "big.bin",
                                 "--object", "big.bin"},
                                m_dir.Path("src"));
    ASSERT_EQ(madeTwo.code, 0) << madeTwo.err;

    // The two tapes share the generator's medium UUID: one catalogue folder each.
    Service qz2(m_dir.Path("catalogues2"));
    ASSERT_EQ(m_qz({"catalogue", m_dir.Path("span.tap")}).code, 0);
    ASSERT_EQ(qz2({"catalogue", m_dir.Path("two.tap")}).code, 0);
    const Result listed = m_qz({"list", m_dir.Path("span.tap")});
    EXPECT_NE(listed.out.find("      100000                       big.bin  (continues on another tape; 300000 "
                              "bytes in all)\n"),
              std::string::npos)
        << listed.out;

    // Named, alone: nothing is written, and a file already there stays.
    WriteText(m_dir.Path("out/big.bin"), "kept");
    Result r = m_qz({"restore", m_dir.Path("span.tap"), "big.bin", "--to", m_dir.Path("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.HasCode(0xC00037EC)) << r.err;
    EXPECT_NE(r.err.find("big.bin is not restored: it continues on another tape, and this tape holds only the first "
                         "100000 of its 300000 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(m_dir.Path("out/big.bin")), ToBytes("kept"));

    // Everything: the other files, and the whole big.bin of the first object.
    r = qz2({"restore", m_dir.Path("two.tap"), "--to", m_dir.Path("out2")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.HasCode(0xC00037EC)) << r.err;
    auto restored = RegularFiles(m_dir.Path("out2"));
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored["small.txt"].bytes, ToBytes("small\n"));
    EXPECT_TRUE(restored["big.bin"].bytes == big);

    // The part this tape holds still reads.
    r = m_qz({"read", m_dir.Path("span.tap"), "big.bin", "--offset", "99990", "--length", "10"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(big.begin() + 99990, big.begin() + 100000));
}

// A part read that asks for bytes past the part this tape holds of a file that goes
// on on another tape writes what the tape holds of the range and fails, saying how
// many bytes the tape holds and where the rest is; a range the tape holds, or one past
// the end of the file, reads as it is.
TEST_F(QuistorRoundTrip, APartReadPastThePartThisTapeHoldsWritesItAndFails)
{
    const axftest::Bytes data = Pattern(20580, 13);
    WriteFile(m_dir.Path("src/s.bin"), data);
    WriteFile(m_dir.Path("src/small.txt"), ToBytes("small\n"));
    const Result made = Exec({BinFolder() + "/make_axf_tape", m_dir.Path("t.tap"), "--span", "12298", "small.txt",
                              "s.bin"},
                             m_dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(m_qz({"catalogue", m_dir.Path("t.tap")}).code, 0);
    const struct {
        ULONGLONG offset, length;
        std::size_t written;
        int code;
    } rows[] = {
        {12000, 5000, 298, 1}, {12298, 5000, 0, 1}, {0, 20580, 12298, 1}, {20579, 1, 0, 1},
        {0, 12298, 12298, 0},  {100, 5000, 5000, 0}, {20580, 10, 0, 0},
    };
    for (const auto& row : rows) {
        const Result r = m_qz({"read", m_dir.Path("t.tap"), "s.bin", "--offset", std::to_string(row.offset),
                               "--length", std::to_string(row.length)});
        EXPECT_EQ(r.code, row.code) << row.offset << "+" << row.length << ": " << r.err;
        EXPECT_EQ(r.out, std::string(data.begin() + static_cast<long>(row.offset),
                                     data.begin() + static_cast<long>(row.offset + row.written)))
            << row.offset << "+" << row.length;
        EXPECT_EQ(r.err.find("s.bin: this tape holds only the first 12298 of its 20580 bytes: the file continues on "
                             "another tape, which holds the rest") != std::string::npos,
                  row.code != 0)
            << r.err;
    }
}

// The checksums a file's footer carries are computed over the bytes a restore reads
// (the values here come from Python's hashlib and zlib): a file that matches them
// restores, one that does not fails and leaves nothing, and one whose checksum is of
// a method this reader does not compute restores with a warning that names it.
TEST_F(QuistorRoundTrip, RestoresCheckTheChecksumsInTheFileFooter)
{
    const axftest::Bytes data = Pattern(150000, 12);
    WriteFile(m_dir.Path("data"), data);
    const Result sums = Exec({"python3", "-c",
                              "import base64, hashlib, sys, zlib\n"
                              "d = open(sys.argv[1], 'rb').read()\n"
                              "print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest().upper(),\n"
                              "      base64.b64encode(hashlib.sha256(d).digest()).decode(), '%08x' % zlib.crc32(d))",
                              m_dir.Path("data")},
                             ".");
    ASSERT_EQ(sums.code, 0) << sums.err;
    std::istringstream in(sums.out);
    std::string md5, sha1, sha256, crc;
    in >> md5 >> sha1 >> sha256 >> crc;
    std::string otherMd5 = md5, otherCrc = crc;
    otherMd5[5] = otherMd5[5] == '0' ? '1' : '0';
    otherCrc[7] = otherCrc[7] == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string xml;
        DWORD code;  // 0: restored silently; 0x8...: restored with it; 0xC...: not restored
    } rows[] = {
        {"md5", "<Checksum method=\"MD5\">" + md5 + "</Checksum>", 0},
        {"sha1", "<Checksums><Checksum method=\"SHA-1\">" + sha1 + "</Checksum></Checksums>", 0},
        {"sha256", "<Checksum method=\"SHA256\" value=\"" + sha256 + "\"/>", 0},
        {"crc32", "<Checksum method=\"CRC32\">" + crc + "</Checksum>", 0},
        {"other-md5", "<Checksum method=\"MD5\">" + otherMd5 + "</Checksum>", 0xC00037EE},
        {"md5-other-crc32",
         "<Checksum method=\"MD5\">" + md5 + "</Checksum><Checksum method=\"CRC32\">" + otherCrc + "</Checksum>",
         0xC00037EE},
        {"xxh64", "<Checksum method=\"XXH64\">0123456789abcdef</Checksum>", 0x800037EF},
        {"md5-and-xxh64",
         "<Checksum method=\"XXH64\">0123456789abcdef</Checksum><Checksum method=\"MD5\">" + md5 + "</Checksum>", 0},
        {"none", "", 0},
    };
    TapePlan plan;
    ObjectSpec object;
    for (const auto& row : rows) {
        object.files.emplace_back(row.name, data);
        object.files.back().footerXml = row.xml;
    }
    plan.objects = {object};
    const std::string tape = Tape(plan);
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    const Result r = m_qz({"restore", tape, "--to", m_dir.Path("out")});
    EXPECT_EQ(r.code, 1);
    auto restored = RegularFiles(m_dir.Path("out"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool restores = (row.code >> 30) != 3;
        EXPECT_EQ(restored.count(row.name), restores ? 1u : 0u);
        if (restores) {
            EXPECT_TRUE(restored[row.name].bytes == data);
        }
        const std::size_t at = r.err.find("file " + std::string(row.name) + " ");
        EXPECT_EQ(at != std::string::npos, row.code != 0) << r.err;
        if (row.code != 0 && at != std::string::npos) {
            char code[16];
            std::snprintf(code, sizeof code, "(0x%X)", static_cast<unsigned>(row.code));
            EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(code), std::string::npos) << r.err;
        }
    }
    EXPECT_NE(r.err.find("file xxh64 carries a checksum \"XXH64\" (\"0123456789abcdef\") that is not checked"),
              std::string::npos)
        << r.err;
}

// Two AXF tapes with one medium UUID whose fingerprints do not tell them apart (as
// for a catalogue made before fingerprints were recorded) share a catalogue. Restored
// with the other's catalogue, a tape that shows another file or size where the catalogue puts a file
// (the file footer after its data, or, when that is not there, the object's footer
// or header) is refused for that file, whole or in part, and nothing is written.
TEST_F(QuistorRoundTrip, ATapeThatDoesNotHoldTheCataloguedFileIsRefused)
{
    TapePlan plan;
    ObjectSpec object;
    object.files = {FileSpec("a", Pattern(1000, 1)), FileSpec("b", Pattern(70000, 2))};
    plan.objects = {object};
    ASSERT_EQ(m_qz({"catalogue", Tape(plan, "catalogued.tap")}).code, 0);

    FileSpec withoutFooter("x", Pattern(1000, 1));
    withoutFooter.footer = FooterForm::Zeros;
    const struct {
        const char* label;
        Layout layout;
        std::vector<FileSpec> files;
        DWORD code;
        const char* found;  // what the refusal says stands after a's data (block 7)
    } rows[] = {
        {"another file in its place", Layout::Standard, {FileSpec("x", Pattern(1000, 1))}, 0xC00037ED,
         "holds the file footer of \"x\" (1000 bytes)"},
        {"its name with another size", Layout::Standard, {FileSpec("a", Pattern(2000, 1))}, 0xC00037ED,
         "holds the file footer of \"a\" (2000 bytes)"},
        {"data where its footer stood", Layout::Standard, {FileSpec("a", Pattern(70000, 1))}, 0xC00037ED,
         "holds no AXF structure, and the object footer at block 9 puts \"a\" (70000 bytes) there"},
        {"another file without a footer", Layout::Standard, {withoutFooter}, 0xC00037ED,
         "holds no AXF structure, and the object footer at block 8 puts \"x\" (1000 bytes) there"},
        {"a pre-AXF tape", Layout::PreStandard, {FileSpec("x", Pattern(1000, 1))}, 0xC00037ED,
         "holds the file footer of \"x\" (1000 bytes)"},
        {"a pre-AXF tape, another file without a footer", Layout::PreStandard, {withoutFooter}, 0xC00037ED,
         "holds no AXF structure, and the object footer at block 8 puts \"x\" (1000 bytes) there"},
        // Nothing there to check: the read of a's data fails.
        {"a tape without objects", Layout::Standard, {}, 0xC00007E2, nullptr},
    };
    // Each other tape shares the catalogued tape's identity; the reader's own check is what is tried here.
    m_qz.ForgetTapeFingerprints();
    int count = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TapePlan other = plan;
        other.layout = row.layout;
        other.objects.clear();
        if (!row.files.empty()) {
            other.objects.emplace_back();
            other.objects[0].files = row.files;
        }
        const std::string tape = Tape(other, "other" + std::to_string(++count) + ".tap");
        const std::string out = m_dir.Path("out" + std::to_string(count));
        Result r = m_qz({"restore", tape, "a", "--to", out});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.HasCode(row.code)) << r.err;
        if (row.found) {
            EXPECT_NE(r.err.find("for file a (1000 bytes at block 6): block 7, after its data, " + std::string(row.found)),
                      std::string::npos)
                << r.err;
        }
        EXPECT_TRUE(RegularFiles(out).empty());
        r = m_qz({"read", tape, "a", "--offset", "0", "--length", "10"});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.HasCode(row.code)) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// A file whose footer cannot be read (left out: the block after its data is zero, or
// damaged) is restored, on AXF and pre-AXF tapes alike, with a warning that its footer
// cannot be checked and what was checked instead: the checksums that the object's
// footer and header record for it (the values come from Python's hashlib), which fail
// it when they do not match. `read` reads its bytes with the same warning.
TEST_F(QuistorRoundTrip, AFileWhoseFooterCannotBeReadIsRestoredWithAWarning)
{
    const axftest::Bytes data = Pattern(100000, 21);
    WriteFile(m_dir.Path("data"), data);
    const Result sums = Exec({"python3", "-c", "import hashlib, sys; print(hashlib.md5(open(sys.argv[1], 'rb').read()).hexdigest())",
                              m_dir.Path("data")},
                             ".");
    ASSERT_EQ(sums.code, 0) << sums.err;
    const std::string md5 = sums.out.substr(0, 32);
    std::string otherMd5 = md5;
    otherMd5[0] = otherMd5[0] == '0' ? '1' : '0';

    for (Layout layout : {Layout::Standard, Layout::PreStandard}) {
        const bool standard = layout == Layout::Standard;
        SCOPED_TRACE(standard ? "AXF" : "PRE-AXF");
        TapePlan plan;
        plan.layout = layout;
        plan.uuid = standard ? "footers-standard" : "footers-pre-standard";
        ObjectSpec object;
        object.files = {FileSpec("left-out", data), FileSpec("damaged", Pattern(1000, 22)),
                        FileSpec("wrong-sum", data), FileSpec("whole", ToBytes("whole"))};
        object.files[0].footer = FooterForm::Zeros;
        object.files[0].objectXml = "<Checksum method=\"MD5\">" + md5 + "</Checksum>";
        object.files[1].footer = FooterForm::Damaged;
        object.files[2].footer = FooterForm::Zeros;
        object.files[2].objectXml = "<Checksum method=\"MD5\">" + otherMd5 + "</Checksum>";
        plan.objects = {object};
        const std::string tape = Tape(plan, plan.uuid + ".tap");
        // The object header at 4 (two blocks), left-out at 6 (footer block 8),
        // damaged at 9 (10), wrong-sum at 11 (13), whole at 14 (15); the object
        // footer at 16.
        ASSERT_EQ(m_layout.files[3].startBlock, 14u);
        ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);

        const std::string out = m_dir.Path(plan.uuid);
        Result r = m_qz({"restore", tape, "left-out", "damaged", "whole", "--to", out});
        EXPECT_EQ(r.code, 0) << r.err;
        auto restored = RegularFiles(out);
        EXPECT_EQ(restored.size(), 3u);
        EXPECT_TRUE(restored["left-out"].bytes == data);
        EXPECT_TRUE(restored["damaged"].bytes == Pattern(1000, 22));
        EXPECT_EQ(restored["whole"].bytes, ToBytes("whole"));
        EXPECT_NE(r.err.find(": the footer of file left-out (100000 bytes at block 6) cannot be checked: block 8, "
                             "after its data, holds no AXF structure; the file is restored and checked against the "
                             "checksums that the object footer at block 16 and the object header at block 4 record "
                             "for it (0x800037F0)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the footer of file damaged (1000 bytes at block 9) cannot be checked: block 10, after "
                             "its data, holds a structure \"" +
                             std::string(standard ? "AXF_FILE_FOOTER" : "FileFooter") +
                             "\" that cannot be read; the object footer at block 16 and the object header at block 4 "
                             "list it as catalogued, without a checksum; the file is restored unverified"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("file whole"), std::string::npos) << r.err;

        r = m_qz({"restore", tape, "wrong-sum", "--to", out});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("file wrong-sum does not match its MD5 checksum: its bytes on tape give " + md5 +
                             ", its object footer at block 16 records " + otherMd5 +
                             "; the file is not restored (0xC00037EE)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(RegularFiles(out).count("wrong-sum"), 0u);

        r = m_qz({"read", tape, "left-out", "--offset", "65000", "--length", "1000"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(data.begin() + 65000, data.begin() + 66000));
        EXPECT_NE(r.err.find("the object footer at block 16 and the object header at block 4 list it as "
                             "catalogued; its bytes are read (0x800037F0)"),
                  std::string::npos)
            << r.err;
    }
}

// make_axf_tape --no-file-footers: a tape whose writer leaves every file footer out
// restores whole, each file with the warning; in an object without its footer the
// object header is what lists the file.
TEST_F(QuistorRoundTrip, ATapeWithoutFileFootersRestores)
{
    const axftest::Bytes big = Pattern(150000, 23);
    WriteFile(m_dir.Path("src/big.bin"), big);
    WriteText(m_dir.Path("src/small.txt"), "small\n");
    const Result made = Exec({BinFolder() + "/make_axf_tape", m_dir.Path("t.tap"), "--pre-standard",
                              "--no-file-footers", "big.bin", "small.txt"},
                             m_dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(m_qz({"catalogue", m_dir.Path("t.tap")}).code, 0);
    const Result r = m_qz({"restore", m_dir.Path("t.tap"), "--to", m_dir.Path("out")});
    EXPECT_EQ(r.code, 0) << r.err;
    auto restored = RegularFiles(m_dir.Path("out"));
    EXPECT_EQ(restored.size(), 2u);
    EXPECT_TRUE(restored["big.bin"].bytes == big);
    EXPECT_EQ(restored["small.txt"].bytes, ToBytes("small\n"));
    for (const char* name : {"big.bin (150000 bytes at block 6)", "small.txt (6 bytes at block 10)"})
        EXPECT_NE(r.err.find(std::string("the footer of file ") + name + " cannot be checked"), std::string::npos)
            << r.err;

    // The object footer zeroed as well: the object header is found before the files.
    TapePlan plan;
    plan.objects.emplace_back();
    plan.objects[0].dropFooter = true;
    plan.objects[0].files = {FileSpec("lost/a", Pattern(70000, 24)), FileSpec("lost/b", ToBytes("b"))};
    for (FileSpec& f : plan.objects[0].files)
        f.footer = FooterForm::Zeros;
    plan.objects.emplace_back();
    plan.objects[1].files = {FileSpec("next", ToBytes("next"))};
    const std::string tape = Tape(plan, "damaged.tap");
    const Result catalogued = m_qz({"catalogue", tape});
    ASSERT_EQ(catalogued.code, 0) << catalogued.err;
    EXPECT_TRUE(catalogued.HasCode(0xC00037E5)) << catalogued.err;
    const Result damaged = m_qz({"restore", tape, "lost/b", "--to", m_dir.Path("out2")});
    EXPECT_EQ(damaged.code, 0) << damaged.err;
    EXPECT_EQ(RegularFiles(m_dir.Path("out2"))["lost/b"].bytes, ToBytes("b"));
    EXPECT_NE(damaged.err.find("the object header at block 4 lists it as catalogued, without a checksum"),
              std::string::npos)
        << damaged.err;
}

// The part of a file that goes on on another tape is checked the same way against
// the object fragment footer after it: one that is damaged lets the part be read
// with the warning; a file footer there (the file ends on this tape) refuses it.
TEST_F(QuistorRoundTrip, ThePartOfASpannedFileIsCheckedAgainstItsFragmentFooter)
{
    TapePlan plan;
    ObjectSpec object;
    const axftest::Bytes big = Pattern(300000, 25);
    object.files = {FileSpec("before", ToBytes("before")), FileSpec("big", big)};
    object.spannedFile = 1;
    object.spannedBytes = 2 * 65536;
    plan.objects = {object};
    ASSERT_EQ(m_qz({"catalogue", Tape(plan, "spanned.tap")}).code, 0);
    m_qz.ForgetTapeFingerprints();

    // The same tape with its fragment footer (the last record before the closing
    // tape mark) zeroed.
    TapeLayout layout = BuildTape(plan);
    axftest::Bytes& fragmentFooter = layout.records[layout.records.size() - 2];
    std::fill(fragmentFooter.begin(), fragmentFooter.end(), BYTE{0});
    WriteSimh(m_dir.Path("zeroed.tap"), layout.records);
    Result r = m_qz({"read", m_dir.Path("zeroed.tap"), "big", "--offset", "100", "--length", "100"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(big.begin() + 100, big.begin() + 200));
    EXPECT_NE(r.err.find("the footer of file big (131072 bytes at block 8) cannot be checked: block 10, after its "
                         "data, holds no AXF structure; the object header at block 4 lists it as catalogued; its "
                         "bytes are read (0x800037F0)"),
              std::string::npos)
        << r.err;

    // A tape whose big ends whole in those two blocks.
    TapePlan whole = plan;
    whole.objects[0].spannedFile.reset();
    whole.objects[0].files[1] = FileSpec("big", axftest::Bytes(big.begin(), big.begin() + 2 * 65536));
    r = m_qz({"read", Tape(whole, "whole.tap"), "big", "--offset", "100", "--length", "100"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("block 10, after its data, holds the file footer of \"big\" (131072 bytes); the tape was "
                         "rewritten"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST_F(QuistorRoundTrip, RecoversAndRestoresTheFilesOfAnObjectWithoutFooter)
{
    TapePlan plan;
    ObjectSpec damaged;
    damaged.dropFooter = true;
    damaged.files = {FileSpec("lost/x.bin", Pattern(100000, 4)), FileSpec("lost/y", ToBytes("y"))};
    ObjectSpec next;
    next.files = {FileSpec("next", Pattern(70000, 5))};
    plan.objects = {damaged, next};
    const std::string tape = Tape(plan);
    const Result catalogued = m_qz({"catalogue", tape});
    ASSERT_EQ(catalogued.code, 0) << catalogued.err;
    EXPECT_TRUE(catalogued.HasCode(0xC00037E5)) << catalogued.err;
    ExpectRestored(tape);
}

// A damaged object whose header gives one file a wrong size: the recovery leaves out
// that file alone (0x800037EB), and the intact file after it is catalogued and
// restores, on AXF and pre-AXF tapes.
TEST_F(QuistorRoundTrip, AWrongSizeInADamagedObjectLeavesOutOnlyThatFile)
{
    for (Layout layout : {Layout::Standard, Layout::PreStandard}) {
        SCOPED_TRACE(layout == Layout::Standard ? "AXF" : "PRE-AXF");
        TapePlan plan;
        plan.layout = layout;
        plan.uuid = layout == Layout::Standard ? "wrong-size-standard" : "wrong-size-pre-standard";
        ObjectSpec damaged;
        damaged.dropFooter = true;
        damaged.headerSizeDelta = 200000;  // x: 270000 bytes, in the blocks of 70000
        damaged.files = {FileSpec("x", Pattern(70000, 31)), FileSpec("y", Pattern(1000, 32))};
        ObjectSpec next;
        next.files = {FileSpec("z", ToBytes("z"))};
        plan.objects = {damaged, next};
        const std::string tape = Tape(plan, plan.uuid + ".tap");
        const Result catalogued = m_qz({"catalogue", tape});
        ASSERT_EQ(catalogued.code, 0) << catalogued.err;
        EXPECT_NE(catalogued.err.find("the tape does not bear out the place and size that the object header at block 4 "
                                      "gives file x; it is not entered (0x800037EB)"),
                  std::string::npos)
            << catalogued.err;
        EXPECT_EQ(catalogued.err.find("gives file y"), std::string::npos) << catalogued.err;
        EXPECT_EQ(ListedNames(m_qz({"list", tape}).out), (std::multiset<std::string>{"y", "z"}));

        const std::string out = m_dir.Path(plan.uuid);
        const Result r = m_qz({"restore", tape, "--to", out});
        EXPECT_EQ(r.code, 0) << r.err;
        auto restored = RegularFiles(out);
        EXPECT_EQ(restored.size(), 2u);
        EXPECT_TRUE(restored["y"].bytes == Pattern(1000, 32));
        EXPECT_EQ(restored["z"].bytes, ToBytes("z"));
    }
}

TEST_F(QuistorRoundTrip, PartReadsStartAtTheBlockThatHoldsTheOffset)
{
    TapePlan plan;
    ObjectSpec object;
    const axftest::Bytes data = Pattern(300000, 6);
    object.files = {FileSpec("first", ToBytes("f")), FileSpec("clip", data)};
    plan.objects = {object};
    const std::string tape = Tape(plan);
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    const struct {
        ULONGLONG offset;
        ULONGLONG length;
    } rows[] = {{200000, 50000}, {0, 300000}, {65536, 1}, {299999, 10}};
    for (const auto& row : rows) {
        const Result r = m_qz({"read", tape, "clip", "--offset", std::to_string(row.offset), "--length",
                               std::to_string(row.length)});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::size_t end = std::min<std::size_t>(data.size(), row.offset + row.length);
        EXPECT_EQ(r.out, std::string(data.begin() + row.offset, data.begin() + end)) << row.offset;
    }
}

TEST_F(QuistorRoundTrip, RestoredFilesKeepTheirModificationTime)
{
    TapePlan plan;
    ObjectSpec object;
    object.files = {FileSpec("dated", ToBytes("d"))};
    object.files[0].modified = "2009-04-04T20:40:00Z";
    plan.objects = {object};
    const std::string tape = Tape(plan);
    ASSERT_EQ(m_qz({"catalogue", tape}).code, 0);
    ASSERT_EQ(m_qz({"restore", tape, "--to", m_dir.Path("out")}).code, 0);
    EXPECT_EQ(RegularFiles(m_dir.Path("out"))["dated"].mtime, 1238877600);
}

TEST_F(QuistorRoundTrip, ATarTapeIsLeftToTheTarPlugIn)
{
    WriteText(m_dir.Path("src/a"), "a\n");
    ASSERT_EQ(Sh("tar --format=ustar -cf ../t.tar a", m_dir.Path("src")).code, 0);
    BuildSimh(m_dir.Path("t.tap"), {m_dir.Path("t.tar")});
    const Result r = m_qz({"recognise", m_dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 11), "GenericTar\t") << r.out;
}

}  // namespace
