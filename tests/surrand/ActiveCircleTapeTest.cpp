// Intact Active Circle tapes through the real programs: which tapes are recognised and
// with which volume ID, every member of archives by GNU tar and Python's tarfile
// catalogued and restored as its source, part reads, and a restore against a tape that
// holds other members than its catalogue says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "InProcessService.h"
#include "SurrandTestSupport.h"

using namespace surrandtest;
namespace fs = std::filesystem;

namespace {


// "FORMAT<TAB>ID" of a recognised tape.
std::string Recognised(const Result& r)
{
    return r.code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

class SurrandTape : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return m_dir.Path(name); }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

// Sources in three folders, one archive each: GNU tar's ustar and pax forms and Python's
// pax form; the names hold an empty file, whole blocks and names too long for the name
// field.
class SurrandIntactTape : public SurrandTape, public ::testing::WithParamInterface<DWORD> {};

TEST_P(SurrandIntactTape, EveryMemberRestoresAsItsSource)
{
    const DWORD blockSize = GetParam();
    const std::string longDir = std::string(60, 'd') + "/" + std::string(70, 'e');
    for (const char* part : {"ustar", "posix", "python"}) {
        const std::string top = Path("src/") + part;
        WriteSources(top, {{"empty", 0}, {"one.bin", 512}, {"sub/odd.txt", 777}, {"sub/big.bin", 70000},
                           {longDir + "/deep.txt", 1234}});
        // A name whose last part is too long for the name field: only pax holds it.
        if (part != std::string("ustar"))
            WriteSources(top, {{std::string(140, 'n') + ".txt", 99}});
    }
    const std::string ustar = Path("u.tar"), posix = Path("p.tar"), python = Path("py.tar");
    GnuTar("ustar", static_cast<int>(blockSize / 512), Path("src"), {"ustar"}, ustar);
    GnuTar("posix", static_cast<int>(blockSize / 512), Path("src"), {"posix"}, posix);
    PyTar("pax", Path("src"), python, 0, {"python"});
    const std::string tape = Path("t.tap");
    MakeTape(tape, {ustar, posix, python}, blockSize);

    EXPECT_EQ(Recognised(m_qz({"recognise", tape})), "ActiveCircle\t1.6.1678205730");
    Result r = m_qz({"catalogue", tape});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    r = m_qz({"list", tape});
    std::multiset<std::string> expected;
    for (const std::string& archive : {ustar, posix})
        for (const std::string& name : TarNames(archive))
            if (fs::is_regular_file(Path("src/" + name)))
                expected.insert(name);
    for (const std::string& name : TarNames(python))
        if (fs::is_regular_file(Path("src/" + name)))
            expected.insert(name);
    EXPECT_EQ(ListedFiles(r.out), expected) << r.out;

    r = m_qz({"restore", tape, "--to", Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::set<std::string> all;
    for (const auto& [name, state] : RegularFiles(Path("src")))
        all.insert(name);
    ExpectRestored(Path("out"), Path("src"), all);
    EXPECT_TRUE(fs::is_directory(Path("out/python/sub")));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SurrandIntactTape, ::testing::Values(512u, 10240u));

TEST_F(SurrandTape, ThePartsOfAFileAreReadFromTheBlockThatHoldsTheirOffset)
{
    WriteSources(Path("src"), {{"a.bin", 5000}, {"b.bin", 3000}});
    PyTar("pax", Path("src"), Path("a.tar"), 100);
    MakeTape(Path("t.tap"), {Path("a.tar")});
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    const std::vector<BYTE> source = ReadFile(Path("src/a.bin"));
    const struct {
        ULONGLONG offset, length;
    } parts[] = {{0, 5000}, {1000, 3000}, {512, 512}, {4999, 10}, {4000, 5000}};
    for (const auto& p : parts) {
        const Result r = m_qz({"read", Path("t.tap"), "a.bin", "--offset", std::to_string(p.offset), "--length",
                               std::to_string(p.length)});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::size_t end = std::min<std::size_t>(p.offset + p.length, source.size());
        EXPECT_EQ(r.out, std::string(source.begin() + p.offset, source.begin() + end)) << p.offset;
    }
}

// A restored member gets the permission bits of its header as tar -x gives them to a
// user who is not root.
TEST_F(SurrandTape, AFileGetsThePermissionsOfItsHeader)
{
    WriteSources(Path("src"), {{"private", 100}, {"script", 200}, {"setuid", 300}});
    const std::pair<const char*, unsigned> modes[] = {{"private", 0600}, {"script", 0755}, {"setuid", 04750}};
    for (const auto& [name, mode] : modes)
        ASSERT_EQ(::chmod(Path(std::string("src/") + name).c_str(), mode), 0);
    PyTar("pax", Path("src"), Path("a.tar"), 100);
    MakeTape(Path("t.tap"), {Path("a.tar")});
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    const Result r = Sh("umask 022 && " + Quote(QzservicePath()) + " --catalogues catalogues restore t.tap --to out",
                        m_dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& [name, mode] : modes) {
        struct stat st {};
        ASSERT_EQ(::stat(Path(std::string("out/") + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode & 0755) << name;
    }
}

// A part read that starts beyond the file would read the headers after it.
TEST_F(SurrandTape, APartReadBeyondTheFileFails)
{
    WriteSources(Path("src"), {{"a.bin", 1000}, {"b.bin", 3000}});
    GnuTar("ustar", 1, Path("src"), {"a.bin", "b.bin"}, Path("a.tar"));
    MakeTape(Path("t.tap"), {Path("a.tar")});
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    InProcess service(m_qz.Catalogues());
    qzhost::MountedTape* tape = service.MountKnown(Path("t.tap"));
    ASSERT_NE(tape, nullptr);
    for (const ULONGLONG offset : {1000ull, 1001ull, 1536ull}) {
        std::FILE* out = std::tmpfile();
        CCorvaneFragmentImpl fragment(CString(u"0/a.bin"), 0, 0, 1, offset, 100, out);
        const CStatus status = service.RunOperation(*tape, qz::kOpcodeReadFilePart, [&](CArchiveFileSystemOperation& op) {
            op.ServiceFragment = &fragment;
            op.ByteOffset = offset;
        });
        EXPECT_EQ(std::ftell(out), 0) << offset;
        std::fclose(out);
        if (offset == 1000)
            EXPECT_TRUE(status.IsSuccess()) << qzhost::Output::Describe(status);  // nothing left: nothing read
        else
            EXPECT_EQ(CodeOf(status), kCodeOffsetPastSize) << offset;
    }
}

TEST_F(SurrandTape, TheVolumeIdStartsFromTheLabelTime)
{
    WriteSources(Path("src"), {{"a.bin", 100}});
    GnuTar("ustar", 1, Path("src"), {"a.bin"}, Path("a.tar"));
    const struct {
        const char* date;
        const char* id;
    } cases[] = {
        {"Mar 07, 2023 04:15:30 PM", "ActiveCircle\t1.6.1678205730"},
        {"Mar 07, 2023 12:30:00 PM", "ActiveCircle\t1.6.1678235400"},
        {"Mar 07, 2023 12:30:00 AM", "ActiveCircle\t1.6.1678192200"},
    };
    for (const auto& c : cases) {
        LabelFields label;
        label.date = c.date;
        MakeTape(Path("t.tap"), {Path("a.tar")}, 512, label);
        EXPECT_EQ(Recognised(m_qz({"recognise", Path("t.tap")})), c.id) << c.date;
    }
}

// The analysis keeps the tape's identity in the catalogue, so that the tape keeps its
// volume ID; another tape whose label differs only in line 3 gets the next number.
TEST_F(SurrandTape, TheIdentityKeepsTheVolumeId)
{
    WriteSources(Path("src"), {{"a.bin", 100}});
    GnuTar("ustar", 1, Path("src"), {"a.bin"}, Path("a.tar"));
    MakeTape(Path("t.tap"), {Path("a.tar")});
    LabelFields other;
    other.line3 = "VOL0002";
    MakeTape(Path("u.tap"), {Path("a.tar")}, 512, other);
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    {
        InProcess service(m_qz.Catalogues());
        qzhost::MountedTape* tape = service.MountKnown(Path("t.tap"));
        ASSERT_NE(tape, nullptr);
        EXPECT_EQ(service.Identity(*tape), "VOL0001;Pool A;Mar 07, 2023 04:15:30 PM");
    }
    EXPECT_EQ(Recognised(m_qz({"recognise", Path("t.tap")})), "ActiveCircle\t1.6.1678205730");
    EXPECT_EQ(Recognised(m_qz({"recognise", Path("u.tap")})), "ActiveCircle\t1.6.1678205731");
}

// Tapes that are not Active Circle tapes are left quietly: nothing is put in alert.
TEST_F(SurrandTape, OtherTapesAreNotRecognisedAndAlertNothing)
{
    WriteSources(Path("src"), {{"a.bin", 100}});
    GnuTar("ustar", 1, Path("src"), {"a.bin"}, Path("a.tar"));
    const std::string good = "ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001";
    const struct {
        const char* what;
        std::string label;
        DWORD code;
    } labels[] = {
        {"a fourth line", good + "\r\nmore", kCodeBadLabel},
        {"one space in line 1", "ActiveCircle Mar\r\nPool A\r\nVOL0001", kCodeBadLabel},
        {"another first word", "PassiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001", kCodeBadLabel},
        {"no AM/PM", "ActiveCircle Backup Mar 07, 2023 04:15:30\r\nPool A\r\nVOL0001", kCodeBadLabel},
        {"a bad month", "ActiveCircle Backup Mat 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001", kCodeBadLabel},
    };
    for (const auto& l : labels) {
        SCOPED_TRACE(l.what);
        WriteText(Path("label"), l.label);
        MakeTapeWithLabel(Path("t.tap"), Path("label"), {Path("a.tar")});
        const Result r = m_qz({"-v", "recognise", Path("t.tap")});
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(l.code)) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("alert"), std::string::npos) << r.out;
    }

    // A TAR tape: its first block is a header, which another file system takes.
    BuildSimh(Path("tar.tap"), {Path("a.tar")}, 512, true);
    Result r = m_qz({"-v", "recognise", Path("tar.tap")});
    EXPECT_EQ(Recognised(r).rfind("ActiveCircle", 0), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    // A label not followed by a tape mark: the label block and the archive as one file.
    WriteText(Path("label"), good);
    std::vector<BYTE> bytes = ReadFile(Path("label"));
    bytes.resize(512, 0);
    const std::vector<BYTE> archive = ReadFile(Path("a.tar"));
    bytes.insert(bytes.end(), archive.begin(), archive.end());
    WriteFile(Path("nomark"), bytes);
    BuildSimh(Path("nomark.tap"), {Path("nomark")}, 512, true);
    r = m_qz({"-v", "recognise", Path("nomark.tap")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNoLabelMark)) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    // A block size that is not a whole number of 512-byte blocks.
    WriteText(Path("label"), good);
    BuildSimh(Path("odd.tap"), {Path("label"), Path("a.tar")}, 1000, true);
    r = m_qz({"-v", "recognise", Path("odd.tap")});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// A tape that holds another member where its catalogue has a file, or the file with
// another size or time: the restore names both and writes nothing; a part read too.
TEST_F(SurrandTape, ARestoreChecksThatTheTapeHoldsTheCataloguedFile)
{
    WriteSources(Path("one"), {{"a.bin", 2000}, {"b.bin", 3000}});
    WriteSources(Path("two"), {{"x.bin", 2000}, {"b.bin", 3000}});    // another name
    WriteSources(Path("three"), {{"a.bin", 2600}, {"b.bin", 3000}});  // another size
    WriteSources(Path("four"), {{"a.bin", 2000}, {"b.bin", 3000}}, 1700000000);  // another time
    for (const char* set : {"one", "two", "three", "four"})
        GnuTar("ustar", 1, Path(set), {set == std::string("two") ? "x.bin" : "a.bin", "b.bin"},
               Path(std::string(set) + ".tar"));
    MakeTape(Path("t.tap"), {Path("one.tar")});
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    m_qz.ForgetTapeFingerprints();

    // The same label over other archives: the same volume ID, so the same catalogue.
    for (const char* set : {"two", "three", "four"}) {
        SCOPED_TRACE(set);
        MakeTape(Path("t.tap"), {Path(std::string(set) + ".tar")});
        const Result r = m_qz({"restore", Path("t.tap"), "a.bin", "--to", Path(std::string("out-") + set)});
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(kCodeOtherFile)) << r.err;
        EXPECT_FALSE(fs::exists(Path(std::string("out-") + set + "/a.bin")));
        const Result part = m_qz({"read", Path("t.tap"), "a.bin", "--offset", "0", "--length", "10"});
        EXPECT_TRUE(part.HasCode(kCodeOtherFile)) << part.err;
        EXPECT_EQ(part.out, "");
    }
}

// Links, FIFOs and devices are catalogued, but have no bytes of their own to restore:
// their restore fails saying what they are, and the files beside them restore.
TEST_F(SurrandTape, LinksAreCataloguedButNotRestored)
{
    WriteSources(Path("src"), {{"a.bin", 2000}});
    ASSERT_EQ(Sh("ln -s a.bin soft && ln a.bin hard && mkfifo pipe", Path("src")).code, 0);
    GnuTar("posix", 1, Path("src"), {"a.bin", "soft", "hard", "pipe"}, Path("a.tar"));
    MakeTape(Path("t.tap"), {Path("a.tar")});
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    EXPECT_EQ(ListedFiles(m_qz({"list", Path("t.tap")}).out),
              (std::multiset<std::string>{"a.bin", "hard", "pipe", "soft"}));
    const Result r = m_qz({"restore", Path("t.tap"), "--to", Path("out")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotAFile)) << r.err;
    EXPECT_NE(r.err.find("a symbolic link to a.bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a hard link to a.bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a FIFO"), std::string::npos) << r.err;
    ExpectRestored(Path("out"), Path("src"), {"a.bin"}, {"soft", "hard", "pipe"});
}

// Pax headers in a row before one member, as tar reads them: each "x" header's data
// are read with the header after them, the last one's records are the member's (tar
// drops those of an earlier one, its path and size here), and every member after them
// is read too. An "x" header without records still precedes its member. The list, the
// restored files and a part read are what GNU tar lists and extracts.
TEST_F(SurrandTape, PaxHeadersInARowAreReadAsTarReadsThem)
{
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
    craft::Archive archive;
    archive.Extended('x', "").File("empty-pax.txt", "one\n");
    archive.Extended('x', craft::PaxRecord("path", "first.txt") + craft::PaxRecord("size", "10"))
        .Extended('x', craft::PaxRecord("path", "second.txt") + craft::PaxRecord("mtime", "1500000000"))
        .File("own.txt", data);
    archive.Extended('x', craft::PaxRecord("path", "dropped.txt"))
        .Extended('x', craft::PaxRecord("comment", std::string(600, 'c')))
        .Extended('x', "")
        .File("three.txt", "three\n");
    archive.File("after.txt", "four\n").End();
    const std::string tar = Path("a.tar");
    archive.Write(tar, 512);
    MakeTape(Path("t.tap"), {tar});

    Result r = m_qz({"catalogue", Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = m_qz({"list", Path("t.tap")});
    EXPECT_EQ(ListedNames(r.out), TarNames(tar)) << r.out;
    EXPECT_EQ(ListedFiles(r.out),
              (std::multiset<std::string>{"empty-pax.txt", "second.txt", "three.txt", "after.txt"}));

    r = m_qz({"restore", Path("t.tap"), "--to", Path("out")});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(Exec({"mkdir", Path("gnu")}, ".").code, 0);
    ASSERT_EQ(Exec({"tar", "-xf", tar, "-C", Path("gnu")}, ".").code, 0);
    ExpectSameAsExtract(Path("out"), Path("gnu"), TarTypes(tar));

    r = m_qz({"read", Path("t.tap"), "second.txt", "--offset", "5", "--length", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, data.substr(5, 20));
}

// Member times as tar takes them from Python's pax records: before 1970, and after
// 2038 with a fraction; the "x" header's own field (0) is not the member's time.
TEST_F(SurrandTape, MembersKeepTheirOwnTimes)
{
    WriteSources(Path("src"), {{"old.txt", 10}, {"far.txt", 20}});
    ASSERT_EQ(Sh("touch -d @-305294400 old.txt && touch -d @4115491200.25 far.txt", Path("src")).code, 0);
    PyTar("pax", Path("src"), Path("a.tar"));
    MakeTape(Path("t.tap"), {Path("a.tar")});
    ASSERT_EQ(m_qz({"catalogue", Path("t.tap")}).code, 0);
    const Result list = m_qz({"list", "--utc", Path("t.tap")});
    EXPECT_NE(list.out.find("1960-04-29 12:00:00  old.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("2100-06-01 00:00:00  far.txt"), std::string::npos) << list.out;
    ASSERT_EQ(m_qz({"restore", Path("t.tap"), "--to", Path("out")}).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(Path("out/old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, -305294400);
    ASSERT_EQ(::stat(Path("out/far.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 4115491200);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
}

}  // namespace
