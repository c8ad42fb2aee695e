/*
 * Opens image files through OpenTapeImage and checks the drive, block size or error that comes
 * back. Each test writes its files into a temporary folder, opens them with a given kind and block
 * size, and then looks at the returned pointer and the CStatus that the call filled in. The tests
 * go from choosing the kind by content, through choosing a block size, to images that must be
 * refused. A refusal shows as a null drive together with a code or an operating system error in
 * the status.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "TapeTestImages.h"
#include "mfc/CodePage.h"
#include "qztape/TapeImage.h"

namespace {

// Without --image the content decides: SIMH framing whatever the name, else plain.
TEST(OpenTapeImage, KindFollowsTheContent)
{
    CTempFolder folder;
    struct Case {
        const char* name;
        std::string layout;           // WriteSimh layout, or "" for plain bytes
        std::vector<BYTE> plain;
        // The table expects 1 for SIMH framing and 2 for a plain image.
        DWORD mediumType;
    };
    std::vector<BYTE> tarLike = RecordData(0, 20480);
    // A tar archive starts with its first member's name. Read as a little-endian SIMH length,
    // "dir/" would be about 796 million bytes, far more than the 20480 in the file, so the framing
    // cannot hold.
    std::copy_n("dir/file.txt", 12, tarLike.begin());
    // A zero word is a tape mark in SIMH framing, so these bytes could also be read as 2560 marks.
    const std::vector<BYTE> zeros(10240, 0);
    const Case cases[] = {
        {"Backup.TAP", "D80 M EOM", {}, 1},
        {"dump.img", "D10240x3 M M", {}, 1},
        {"marks-first.img", "M M D512 M", {}, 1},
        {"empty-tape.img", "M M EOM", {}, 1},
        {"archive.TAP", "", tarLike, 2},
        {"zeros.tap", "", zeros, 2},  // marks only, and not up to the end
        {"short.tap", "", {1, 0}, 2},
    };
    for (const Case& c : cases) {
        const std::string path = folder.Path(c.name);
        if (c.layout.empty())
            WriteFile(path, c.plain);
        else
            WriteSimh(path, c.layout);
        CStatus status;
        auto drive = OpenTapeImage(path, TapeImageKind::Auto, 0, status);
        ASSERT_TRUE(drive) << c.name;
        EXPECT_TRUE(status.IsSuccess()) << c.name;
        EXPECT_EQ(drive->GetMediumType(), c.mediumType) << c.name;
        // The name is the file's own, without the folder and with its case kept.
        EXPECT_EQ(drive->GetName(), CString(mfc::BytesToWide(c.name).c_str()));
    }
}

// A plain image without a block size takes the largest usual size that divides it:
// 10240 first, then 1 MiB down to 512; a size given must divide it when asked.
TEST(OpenTapeImage, PlainBlockSizeFollowsTheSize)
{
    CTempFolder folder;
    // 163840 bytes (5 * 32768) can be divided by 32768 too, but 10240 is tried first and fits 16
    // times. 98304 (3 * 32768) is not a multiple of 10240, 65536 or anything larger in the list,
    // so 32768 is chosen. Where no size divides, as with 1000, and for an empty file, the answer
    // is 10240.
    const struct {
        std::size_t bytes;
        DWORD chosen;
    } cases[] = {{20480, 10240}, {512, 512}, {65536, 65536}, {3 * 32768, 32768}, {5 * 32768, 10240},
                 {2u << 20, 1u << 20}, {1000, 10240}, {0, 10240}};
    for (const auto& c : cases) {
        const std::string path = folder.Path("t" + std::to_string(c.bytes));
        WriteFile(path, std::vector<BYTE>(c.bytes, 'x'));
        CStatus status;
        auto drive = OpenTapeImage(path, TapeImageKind::Auto, 0, status);
        ASSERT_TRUE(drive) << c.bytes;
        DWORD blockSize = 0;
        ASSERT_TRUE(drive->ProbeBlockSize(blockSize).IsSuccess());
        EXPECT_EQ(blockSize, c.chosen) << c.bytes;
    }
    EXPECT_EQ(UsualBlockSizesDividing(3 * 32768), (std::vector<DWORD>{32768, 16384, 8192, 4096, 2048, 1024, 512}));

    // Reuses the file the loop wrote for 3 * 32768 bytes, so this name must match the one built
    // there.
    const std::string path = folder.Path("t98304");
    TapeImageOptions strict;
    strict.plainBlockSize = 10240;
    // 98304 / 10240 is 9.6, so the opening is refused, and the message must offer sizes that do
    // divide.
    strict.blockSizeMustDivide = true;
    CStatus status;
    EXPECT_FALSE(OpenTapeImage(path, strict, status));
    EXPECT_EQ(CodeOf(status), qz::kCodeBlockSizeMismatch);
    EXPECT_NE(status.GetText().Find(u"32768, 16384"), -1) << mfc::WideToBytes(status.GetText().str());
    strict.plainBlockSize = 4096;
    EXPECT_TRUE(OpenTapeImage(path, strict, status));
    strict.blockSizeMustDivide = false;
    // The same size as the refused one. Without the demand to divide, the image is nine full
    // blocks and a last one of 6144 bytes.
    strict.plainBlockSize = 10240;
    EXPECT_TRUE(OpenTapeImage(path, strict, status)) << "a short last record is read";
}

TEST(OpenTapeImage, CompressedImagesAreNamed)
{
    CTempFolder folder;
    const struct {
        const char* compression;
        std::vector<BYTE> head;
    } cases[] = {{"gzip", {0x1F, 0x8B, 8, 0}},
                 {"bzip2", {'B', 'Z', 'h', '9'}},
                 {"xz", {0xFD, '7', 'z', 'X', 'Z', 0, 0, 4}},
                 {"zstd", {0x28, 0xB5, 0x2F, 0xFD, 0}}};
    for (const auto& c : cases) {
        const std::string path = folder.Path("t.tap");
        std::vector<BYTE> bytes = c.head;
        bytes.resize(10240, 0);
        WriteFile(path, bytes);
        // Naming the kind does not get round the check: a compressed file is refused as Simh and
        // as Plain just as it is under Auto.
        for (TapeImageKind kind : {TapeImageKind::Auto, TapeImageKind::Simh, TapeImageKind::Plain}) {
            CStatus status;
            EXPECT_FALSE(OpenTapeImage(path, kind, 0, status));
            EXPECT_EQ(CodeOf(status), qz::kCodeCompressedImage) << c.compression;
            EXPECT_NE(status.GetText().Find(CString(mfc::BytesToWide(c.compression).c_str())), -1);
        }
    }
}

// A tar whose first member's name begins with a compression's magic number is a tar.
TEST(OpenTapeImage, ATarWhoseFirstNameLooksCompressedOpens)
{
    CTempFolder folder;
    for (const char* name : {"BZh91AY", "LZIP.txt"}) {
        std::vector<BYTE> bytes(10240, 0);
        std::memcpy(bytes.data(), name, std::strlen(name));
        // Six bytes, so the terminating zero of the tar magic is copied as well.
        std::memcpy(bytes.data() + 257, "ustar", 6);
        unsigned sum = 0;
        // The tar checksum adds up the 512 header bytes with its own eight-byte field, 148 to 155,
        // counted as spaces.
        for (int i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : bytes[i];
        // Six octal digits and a zero byte fit the field. The largest possible sum, 512 * 255 =
        // 130560, is 377000 in octal and still takes six digits.
        std::snprintf(reinterpret_cast<char*>(bytes.data()) + 148, 8, "%06o", sum);
        const std::string path = folder.Path("t.tar");
        WriteFile(path, bytes);
        for (TapeImageKind kind : {TapeImageKind::Auto, TapeImageKind::Plain}) {
            CStatus status;
            EXPECT_TRUE(OpenTapeImage(path, kind, 0, status)) << name;
        }
        bytes[148] ^= 1;  // the checksum no longer matches: refused as compressed
        WriteFile(path, bytes);
        CStatus status;
        EXPECT_FALSE(OpenTapeImage(path, TapeImageKind::Auto, 0, status)) << name;
        EXPECT_EQ(CodeOf(status), qz::kCodeCompressedImage) << name;
    }
}

TEST(OpenTapeImage, Failures)
{
    CTempFolder folder;
    struct Case {
        const char* what;
        std::string path;
        DWORD blockSize;
        DWORD osError;
    };
    // The last row names a missing file as well as a bad block size. Expecting
    // ERROR_INVALID_PARAMETER therefore also fixes the order: the size is checked before the file
    // is looked for.
    const std::vector<Case> cases = {
        {"missing file", folder.Path("missing.tap"), 10240, ERROR_FILE_NOT_FOUND},
        {"missing folder", folder.Path("none/x.img"), 10240, ERROR_FILE_NOT_FOUND},
        {"a folder", folder.Path(""), 10240, ERROR_DIRECTORY_NOT_SUPPORTED},
        {"not a file", "/dev/null", 10240, ERROR_NOT_SUPPORTED},
        {"block size too large", folder.Path("missing.img"), 0x80000000u, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CStatus status;
        EXPECT_FALSE(OpenTapeImage(c.path, TapeImageKind::Auto, c.blockSize, status));
        // Must be fatal, because the next line dereferences the error.
        ASSERT_TRUE(status.IsFailure());
        EXPECT_EQ(status.GetError()->kind, CError::Kind::OsError);
        EXPECT_EQ(status.GetOSStatus(), c.osError);
    }
}

TEST(OpenTapeImage, PermissionDenied)
{
    // Root can open a file whatever its mode bits say, so the expected refusal would not happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not apply to root";
    CTempFolder folder;
    const std::string path = folder.Path("locked.tap");
    WriteSimh(path, "D80");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    CStatus status;
    EXPECT_FALSE(OpenTapeImage(path, TapeImageKind::Auto, kDefaultPlainBlockSize, status));
    EXPECT_EQ(status.GetOSStatus(), ERROR_ACCESS_DENIED);
}

}  // namespace
