// Tapes written by GNU tar, bsdtar and pax in their TAR formats and blocking factors:
// every member is catalogued under the name tar -t shows, every file restores to the
// bytes and time that the writer's own extract gives, and links and FIFOs are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "InProcessService.h"
#include "PallockTestSupport.h"

using namespace pallocktest;
namespace fs = std::filesystem;

namespace {

constexpr long long kApril2009 = 1238877600;  // 2009-04-04 20:40:00 UTC
constexpr DWORD kCodeNotRestorable = 0xC0003783;

// A tree with the member kinds and names the writers meet. Names over 255 bytes only
// where the format can hold them.
void BuildTree(const std::string& root, bool beyondUstar)
{
    WriteText(root + "/a.txt", "hello\n");
    WriteText(root + "/empty", "");
    WriteFile(root + "/dir/big.bin", Bytes(300001, 1));
    WriteFile(root + "/dir/exact", Bytes(1024, 2));
    WriteText(root + "/with space.txt", "space\n");
    WriteText(root + "/caf\xc3\xa9.txt", "utf-8\n");
    // 100 bytes: the name field is full and has no NUL.
    WriteText(root + "/" + std::string(100, 'x'), "hundred\n");
    // Over 100 bytes, splittable into prefix and name.
    WriteText(root + "/dir/" + std::string(60, 'p') + "/" + std::string(80, 'q'), "split\n");
    if (beyondUstar) {
        WriteText(root + "/dir/" + std::string(120, 'n') + "/" + std::string(150, 'f'), "long\n");
        // A link target over 100 bytes (GNU: a "K" long-link member).
        ASSERT_EQ(::symlink(std::string(150, 't').c_str(), (root + "/longsym").c_str()), 0);
    }
    ASSERT_EQ(::mkdir((root + "/dir/sub").c_str(), 0755), 0);
    ASSERT_EQ(::link((root + "/a.txt").c_str(), (root + "/hard").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (root + "/sym").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    for (const auto& [path, state] : RegularFiles(root))
        SetMtime(root + "/" + path, kApril2009 + static_cast<long long>(state.bytes.size() % 1000));
}

struct WriterRow {
    const char* label;
    const char* write;  // run in the tree, writes ../t.tar
    bool beyondUstar;
    DWORD blockSize;    // the tape's block size: the writer's blocking factor × 512
    bool pad;           // the last record is padded as a tape drive would have it
};

void PrintTo(const WriterRow& row, std::ostream* os)
{
    *os << row.label;
}

class PallockWriters : public ::testing::TestWithParam<WriterRow> {};

TEST_P(PallockWriters, CataloguesEveryMemberAndRestoresTheWritersExtract)
{
    const WriterRow& row = GetParam();
    TempDir dir;
    const std::string src = dir.Path("src");
    BuildTree(src, row.beyondUstar);
    Result made = Sh(row.write, src);
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string tar = dir.Path("t.tar");
    const std::string tape = dir.Path("t.tap");
    BuildSimh(tape, {tar}, row.blockSize, row.pad);

    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", tape});
    ASSERT_EQ(r.code, 0) << r.err;
    r = qz({"list", tape});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ListedNames(r.out), TarNames(tar));

    // Links and the FIFO are catalogued but not restored: each fails, named with what
    // it is, and the restore of everything fails with them.
    r = qz({"restore", tape, "--to", dir.Path("restored")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotRestorable)) << r.err;
    const std::map<std::string, char> types = TarTypes(tar);
    for (const auto& [member, type] : types) {
        std::string kind;
        if (type == 'h')
            kind = "a hard link to ";
        else if (type == 'l')
            kind = "a symbolic link to " + fs::read_symlink(src + "/" + member).string();
        else if (type == 'p')
            kind = "a FIFO";
        else
            continue;
        EXPECT_NE(r.err.find(member + " is not restored: it is " + kind), std::string::npos) << member << "\n"
                                                                                                << r.err;
    }
    ASSERT_EQ(::mkdir(dir.Path("extract").c_str(), 0755), 0);
    made = Exec({"tar", "-xf", tar, "-C", dir.Path("extract")}, dir.Path());
    ASSERT_EQ(made.code, 0) << made.err;
    ExpectSameAsExtract(dir.Path("restored"), dir.Path("extract"), types);
    // The empty file comes back, empty.
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path("restored/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// bsdtar writes no padding after the last record of a file; on a tape drive the last
// record is padded.
const WriterRow kWriters[] = {
    {"GnuTarUstar", "tar --format=ustar -cf ../t.tar .", false, 10240, false},
    {"GnuTarGnu", "tar --format=gnu -cf ../t.tar .", true, 10240, false},
    {"GnuTarPosix", "tar --format=posix -cf ../t.tar .", true, 10240, false},
    {"BsdtarPax", "LC_ALL=C.UTF-8 bsdtar --format=pax -cf ../t.tar .", true, 10240, true},
    {"BsdtarUstar", "bsdtar --format=ustar -cf ../t.tar .", false, 10240, true},
    {"PaxUstar", "pax -w -x ustar -f ../t.tar .", false, 10240, false},
    {"GnuBlocking1", "tar --format=gnu -b 1 -cf ../t.tar .", true, 512, false},
    {"GnuBlocking128", "tar --format=gnu -b 128 -cf ../t.tar .", true, 65536, false},
    {"PosixBlocking2048", "tar --format=posix -b 2048 -cf ../t.tar .", true, 1048576, false},
    // An incremental dump: each folder is a GNU dumpdir ("D") member listing its contents.
    {"GnuIncremental", "tar --format=gnu --listed-incremental=../snapshot -cf ../t.tar .", true, 10240, false},
    {"PosixIncremental", "tar --format=posix --listed-incremental=../snapshot -cf ../t.tar .", true, 10240, false},
};

INSTANTIATE_TEST_SUITE_P(Writers, PallockWriters, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.label); });

// A name that is not UTF-8 keeps its bytes: GNU tar puts them raw into the pax "path"
// record (posix) or the header's name field (gnu, ustar).
TEST(PallockWriterNames, ANameThatIsNotUtf8KeepsItsBytes)
{
    const std::string name = "bad\xff\xfe.txt";
    for (const char* format : {"posix", "gnu", "ustar"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        WriteText(dir.Path("src/" + name), "raw\n");
        WriteText(dir.Path("src/ok.txt"), "ok\n");
        ASSERT_EQ(Sh(std::string("tar --format=") + format + " -cf ../t.tar .", dir.Path("src")).code, 0);
        const std::vector<BYTE> archive = ReadFile(dir.Path("t.tar"));
        const std::string text = std::string(format) == "posix" ? "path=./" + name + "\n" : "./" + name;
        const std::vector<BYTE> stored(text.begin(), text.end());
        ASSERT_NE(std::search(archive.begin(), archive.end(), stored.begin(), stored.end()), archive.end())
            << "GNU tar no longer writes the raw bytes";
        BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});

        Service qz(dir.Path("catalogues"));
        ASSERT_EQ(qz({"catalogue", dir.Path("t.tap")}).code, 0);
        const Result list = qz({"list", dir.Path("t.tap")});
        EXPECT_EQ(ListedNames(list.out), TarNames(dir.Path("t.tar")));
        const Result r = qz({"restore", dir.Path("t.tap"), "--to", dir.Path("restored")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadFile(dir.Path("restored/" + name)), ReadFile(dir.Path("src/" + name)));
    }
}

// A stream that notes where each piece a part read delivers lies in the file.
class RecordingStream : public CCorvaneFragmentImpl {
public:
    using CCorvaneFragmentImpl::CCorvaneFragmentImpl;
    CStatus WriteAt(ULONGLONG fileOffset, const BYTE* data, std::size_t count) override
    {
        pieces.emplace_back(fileOffset, count);
        return CCorvaneFragmentImpl::WriteAt(fileOffset, data, count);
    }
    std::vector<std::pair<ULONGLONG, ULONGLONG>> pieces;
};

// Part reads of one file: from the block that holds the offset, only what remains of
// the file, nothing at or past its end; the offset's bytes within its block are
// dropped.
TEST(PallockPartRead, ReadsFromTheBlockOfTheOffsetAndNoFurtherThanTheFile)
{
    TempDir dir;
    const std::vector<BYTE> data = Bytes(30001, 7);
    WriteFile(dir.Path("src/f"), data);
    WriteText(dir.Path("src/before"), "x");
    ASSERT_EQ(Sh("tar --format=gnu -cf ../t.tar before f", dir.Path("src")).code, 0);
    BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});
    Service qz(dir.Path("catalogues"));
    ASSERT_EQ(qz({"catalogue", dir.Path("t.tap")}).code, 0);
    const ULONGLONG size = data.size();
    auto slice = [&](ULONGLONG offset, ULONGLONG length) {
        const ULONGLONG end = std::min(size, offset + length);
        if (offset >= size)
            return std::string();
        return std::string(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(end));
    };

    // Through the program.
    const Result r = qz({"read", dir.Path("t.tap"), "f", "--offset", "1000", "--length", "100000"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == slice(1000, 100000)) << r.out.size() << " bytes";

    // The plug-in's own reads, offsets at and past the end included.
    InProcess service(qz.Catalogues());
    qzhost::MountedTape* tape = service.MountKnown(dir.Path("t.tap"));
    ASSERT_TRUE(tape);
    struct Case {
        ULONGLONG offset, length;
    };
    for (const Case c : {Case{0, 1}, Case{0, size}, Case{1, 700}, Case{511, 2}, Case{512, 512}, Case{1000, 100000},
                         Case{size - 1, 5}, Case{size - 513, 1}, Case{size, 10}, Case{size + 1000, 10}}) {
        std::FILE* out = std::tmpfile();
        // The file's record keys: part 0, 0 and its version 1.
        RecordingStream stream(u"0/f", 0, 0, 1, c.offset, c.length, out);
        const CStatus status = service.RunOperation(*tape, 8, [&](CArchiveFileSystemOperation& op) {
            op.ServiceFragment = &stream;
            op.ByteOffset = c.offset;
        });
        EXPECT_TRUE(status.IsSuccess()) << c.offset << ": " << qzhost::Output::Describe(status);
        std::rewind(out);
        std::string got;
        for (int ch; (ch = std::fgetc(out)) != EOF;)
            got += static_cast<char>(ch);
        std::fclose(out);
        EXPECT_TRUE(got == slice(c.offset, c.length))
            << "offset " << c.offset << " length " << c.length << ": " << got.size() << " bytes";
        if (c.offset >= size) {
            EXPECT_TRUE(stream.pieces.empty()) << "read at offset " << c.offset << " past the end";
            continue;
        }
        ASSERT_FALSE(stream.pieces.empty());
        EXPECT_EQ(stream.pieces.front().first, c.offset / 512 * 512) << "the first block read";
        ULONGLONG end = 0;
        for (const auto& [at, count] : stream.pieces)
            end = std::max(end, at + count);
        EXPECT_LE(end, size) << "read past the end of the file";
        EXPECT_GE(end, std::min(size, c.offset + c.length));
    }
}

}  // namespace
