// CGenericTarFile and the CTarFile answers it builds on: path, size, modification time
// and device numbers from hand-made headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TarTestSupport.h"

using namespace tartest;

namespace {

void Load(CTarFile& header, const Block& first)
{
    header.SetFirstBlock(first.data());
}

std::u16string PathOf(CTarFile& header)
{
    CString path(u"stale");
    const CStatus status = header.GetPath(CP_OEMCP, path);
    EXPECT_TRUE(status.IsSuccess());
    return path.str();
}

// Hands the object a long name the way the analysis walk does: a malloc'd buffer.
void GiveLongName(CGenericTarFile& header, std::string_view bytes, DWORD length)
{
    const DWORD capacity = 512;
    auto* buffer = static_cast<BYTE*>(std::malloc(capacity));
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 'z', capacity);
    std::memcpy(buffer, bytes.data(), bytes.size());
    header.SetLongName(buffer, length, capacity);
}

}  // namespace

TEST(TarGetPath, JoinsPrefixAndName)
{
    struct Case {
        std::string prefix;
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"dir", "file", "dir/file"},
        {"dir/", "file", "dir/file"},
        {"", "file", "file"},
        {"a/b", "", "a/b/"},
        // Both fields full, without NULs: each is read within its own bytes.
        {std::string(155, 'p'), std::string(100, 'n'), std::string(155, 'p') + "/" + std::string(100, 'n')},
    };
    for (const auto& c : cases) {
        Block b = UstarHeader(c.name);
        PutText(b.data(), tar::kPrefix, c.prefix);
        b[500] = 'X';  // the bytes after the prefix are not part of it
        CGenericTarFile header;
        Load(header, b);
        EXPECT_EQ(PathOf(header), mfc::BytesToWide(c.expected)) << c.prefix << " + " << c.name;
    }
}

TEST(TarGetPath, VersionOtherThan00)
{
    // A GNU header keeps times where ustar has its prefix: they are not a path.
    Block gnu = UstarHeader("dir/q");
    std::memcpy(gnu.data() + tar::kMagic.offset, "ustar  \0", 8);
    std::memcpy(gnu.data() + tar::kPrefix.offset, "15310665103\0" "15310665103", 23);
    CGenericTarFile header;
    Load(header, gnu);
    EXPECT_EQ(PathOf(header), u"dir/q");

    // Any other header with a prefix still has one, whatever its version says.
    Block odd = UstarHeader("file");
    std::memcpy(odd.data() + tar::kVersion.offset, "\0\0", 2);
    PutText(odd.data(), tar::kPrefix, "dir");
    Load(header, odd);
    EXPECT_EQ(PathOf(header), u"dir/file");

    // Names are converted without loss: bytes that are not UTF-8 survive.
    Block latin = UstarHeader("caf\xE9");
    std::memcpy(latin.data() + tar::kMagic.offset, "ustar  \0", 8);
    Load(header, latin);
    EXPECT_EQ(mfc::WideToBytes(PathOf(header)), "caf\xE9");
}

TEST(TarGetPath, PaxPathOutranksTheHeader)
{
    CGenericTarFile header;
    Load(header, UstarHeader("./PaxHeaders/x", 'x', 22));
    const Block member = UstarHeader("shortname");
    header.SetSecondBlock(member.data());
    LoadPax(header, "20 path=d/caf\xC3\xA9.txt\n");
    EXPECT_EQ(PathOf(header), u"d/caf\u00E9.txt");

    // An empty "path" value leaves the member's own header in force.
    header.DropPaxData();
    LoadPax(header, "8 path=\n");
    EXPECT_EQ(PathOf(header), u"shortname");
}

// A member with a GNU long name and pax records: a "path" outranks the long name, and
// a sparse member's real name outranks both, as GNU tar takes them.
TEST(TarGetPath, PaxPathOutranksALongName)
{
    struct Case {
        const char* records;
        std::u16string expected;
    };
    const Case cases[] = {
        {"17 path=from/pax\n", u"from/pax"},
        {"8 path=\n", u"long/name"},
        {"12 comment=\n", u"long/name"},
        {"17 path=from/pax\n26 GNU.sparse.name=sparse\n", u"sparse"},
    };
    for (const auto& c : cases) {
        CGenericTarFile header;
        Load(header, UstarHeader("./PaxHeaders/x", 'x', 22));
        header.SetSecondBlock(UstarHeader("././@LongLink-stand-in").data());
        LoadPax(header, c.records);
        GiveLongName(header, std::string("long/name\0", 10), 10);
        EXPECT_EQ(PathOf(header), c.expected) << c.records;
    }
}

TEST(TarGetPath, LongNameEndsAtItsNul)
{
    struct Case {
        const char* what;
        std::string bytes;
        DWORD length;
        std::string expected;
    };
    const Case cases[] = {
        {"NUL counted in the length, as GNU tar writes it", std::string("dir/long\0", 9), 9, "dir/long"},
        {"no NUL within the length", "dir/longer", 8, "dir/long"},
        {"bytes that are not UTF-8", std::string("d/\xFF\xFE\0", 5), 5, "d/\xFF\xFE"},
    };
    for (const auto& c : cases) {
        CGenericTarFile header;
        Load(header, UstarHeader("./././@LongLink-not-this", '0'));
        LoadPax(header, "12 comment=\n");
        GiveLongName(header, c.bytes, c.length);
        ASSERT_TRUE(header.HasLongName());
        EXPECT_EQ(mfc::WideToBytes(PathOf(header)), c.expected) << c.what;
    }
}

TEST(TarGetPath, LongNameLengthIsBoundedByItsBuffer)
{
    CGenericTarFile header;
    GiveLongName(header, "", 0);
    auto* buffer = static_cast<BYTE*>(std::malloc(16));
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 'n', 16);
    header.SetLongName(buffer, 1000, 16);  // replaces (and frees) the first buffer
    EXPECT_EQ(header.GetLongNameLength(), 16u);
    EXPECT_EQ(PathOf(header), std::u16string(16, u'n'));
}

TEST(TarGetSize, FromHeaderOrPax)
{
    CGenericTarFile header;
    ULONGLONG size = 99;
    Load(header, UstarHeader("f", '0', 1000));
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 1000u);

    // With pax data the second block is in force, and a "size" record outranks it.
    Load(header, UstarHeader("./PaxHeaders/f", 'x', 512));
    const Block member = UstarHeader("f", '0', 077777777777);
    header.SetSecondBlock(member.data());
    LoadPax(header, "9 path=f\n");
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 077777777777u);
    header.DropPaxData();
    LoadPax(header, "26 size=12345678901234567\n");
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 12345678901234567u);
}

// A "size" record that tar does not take as a number (it then keeps the header's
// size) is a damaged member, never a size read some other way.
TEST(TarGetSize, BadPaxSizeNamesTheRecordBytes)
{
    const struct {
        const char* record;
        const char16_t* text;
    } cases[] = {
        {"12 size=abc\n", u"0x61, 62, 63"},
        {"29 size=99999999999999999999\n",  // more than 64 bits
         u"0x39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39"},
        {"11 size=-1\n", u"0x2D, 31"},
        {"11 size=+5\n", u"0x2B, 35"},
        {"11 size= 7\n", u"0x20, 37"},
        {"14 size=12abc\n", u"0x31, 32, 61, 62, 63"},
        {"11 size=7 \n", u"0x37, 20"},
    };
    for (const auto& c : cases) {
        CGenericTarFile header;
        LoadPax(header, c.record);
        ULONGLONG size = 99;
        const CStatus status = header.GetSize(Volume(), size);
        EXPECT_EQ(CodeOf(status), tar::kCodeBadPaxSize) << c.record;
        EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{c.text}) << c.record;
        EXPECT_EQ(size, 0u);
    }
}

TEST(TarGetSize, Base256)
{
    CGenericTarFile header;
    Block b = UstarHeader("big");
    const BYTE field[12] = {0x80, 0xAA, 0xBB, 0xCC, 0, 0, 0, 1, 0, 0, 0, 0};
    std::memcpy(b.data() + tar::kSize.offset, field, sizeof field);
    Seal(b.data());
    Load(header, b);
    EXPECT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    ULONGLONG size = 0;
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 4294967296u);

    // The member's own header after pax data, without a "size" record.
    CGenericTarFile paxed;
    Load(paxed, UstarHeader("./PaxHeaders/big", 'x', 11));
    paxed.SetSecondBlock(b.data());
    LoadPax(paxed, "11 path=bi\n");
    ASSERT_TRUE(paxed.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 4294967296u);

    // A negative size is no size.
    std::memset(b.data() + tar::kSize.offset, 0xFF, 12);
    Load(header, b);
    size = 99;
    const CStatus status = header.GetSize(Volume(), size);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status),
              std::vector<std::u16string>{u"0xFF, FF, FF, FF, FF, FF, FF, FF, FF, FF, FF, FF"});
    EXPECT_EQ(size, 0u);
}

TEST(TarGetModificationTime, Fields)
{
    struct Case {
        const char* what;
        std::string field;  // 12 bytes
        ULONGLONG seconds;
        const char16_t* error;  // the start of the error text, or nullptr
    };
    const Case cases[] = {
        {"octal", std::string("14524770400\0", 12), 1700000000, nullptr},
        {"octal with leading spaces", std::string("   1452477040", 12), 0145247704, nullptr},
        {"zero stays 1970", std::string("00000000000\0", 12), 0, nullptr},
        {"all NUL is no time", std::string(12, '\0'), 0, nullptr},
        {"positive base-256", std::string("\x80\0\0\0\0\0\0\x02\x54\x0B\xE4\0", 12), 10000000000ull, nullptr},
        {"negative base-256 is kept as 1970",
         std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xED\x30\x08\x80", 12), 0, nullptr},
        {"base-256 beyond a signed 64-bit time", std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), 0, u"0x80, 00, 00, 00, 80"},
        {"base-256 beyond 64 bits", std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12), 0, u"0x80, 00, 00, 01, 00"},
        {"spaces only", std::string(12, ' '), 0, u"0x20, 20, 20, 20, 20"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.field.size(), 12u) << c.what;
        Block b = UstarHeader("f");
        std::memcpy(b.data() + tar::kMtime.offset, c.field.data(), 12);
        CGenericTarFile header;
        Load(header, b);
        ULONGLONG seconds = 99;
        const CStatus status = header.GetModificationTime(Volume(), seconds);
        EXPECT_EQ(seconds, c.seconds) << c.what;
        if (c.error) {
            EXPECT_EQ(CodeOf(status), tar::kCodeBadField) << c.what;
            ASSERT_EQ(TextsOf(status).size(), 1u) << c.what;
            EXPECT_EQ(TextsOf(status)[0].substr(0, 20), c.error) << c.what;
        } else {
            EXPECT_TRUE(status.IsSuccess()) << c.what;
        }
    }
}

TEST(TarGetModificationTime, PlainTarFileDoesNotAnswerTheClock)
{
    // Without the GNU rules an all-NUL mtime cannot be read: an error, and 0.
    Block b = UstarHeader("f");
    std::memset(b.data() + tar::kMtime.offset, 0, 12);
    PlainTarFile header;
    Load(header, b);
    ULONGLONG seconds = 99;
    const CStatus status = header.GetModificationTime(Volume(), seconds);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"0x00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00"});
    EXPECT_EQ(seconds, 0u);

    PutOctal(b.data(), tar::kMtime, 0);
    Load(header, b);
    ASSERT_TRUE(header.GetModificationTime(Volume(), seconds).IsSuccess());
    EXPECT_EQ(seconds, 0u);
}

TEST(TarGetDeviceNumbers, ReadsAcrossMajorIntoMinor)
{
    CGenericTarFile header;
    Block b = UstarHeader("dev", '3');
    std::memcpy(b.data() + tar::kDevmajor.offset, "0000001000000003", 16);
    Load(header, b);
    ULONGLONG numbers = 0;
    ASSERT_TRUE(header.GetDeviceNumbers(Volume(), numbers).IsSuccess());
    EXPECT_EQ(numbers, 01000000003u);

    std::memcpy(b.data() + tar::kDevmajor.offset, "0000010\0" "0000003\0", 16);
    Load(header, b);
    ASSERT_TRUE(header.GetDeviceNumbers(Volume(), numbers).IsSuccess());
    EXPECT_EQ(numbers, 010u);
}

TEST(TarStoreName, CopiesAtMost100Bytes)
{
    CGenericTarFile header;
    Block z;
    z.fill('z');
    header.SetFirstBlock(z.data());
    EXPECT_FALSE(header.StoreName(CStringA(std::string(100, 'a'))));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), 101), std::string(100, 'a') + "z");
    EXPECT_TRUE(header.StoreName(CStringA(std::string(100, 'b') + "cd")));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), 101), std::string(100, 'b') + "z");
    EXPECT_FALSE(header.StoreName("c"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), 101), "c" + std::string(99, '\0') + "z");
}

// A sparse member's size is the size of the file it holds, as tar lists it: the pax
// real size (format 1.0), the pax size (0.x), else the "S" header's real-size field.
TEST(TarSparseRealSize, IsTheFileTheMemberHolds)
{
    struct Case {
        const char* what;
        std::string records;      // "": no pax data
        const char* realSize;     // the "S" header's field, 12 bytes; nullptr: a "0" header
        ULONGLONG size;
        DWORD code;
    };
    const Case cases[] = {
        {"S header, octal", "", "00004000000\0", 1u << 20, 0},
        {"S header, base-256", "", "\x80\0\0\0\0\0\0\x02\0\0\0\0", 8ULL << 30, 0},
        {"pax 1.0", PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.realsize", "10485760"), nullptr,
         10485760, 0},
        {"pax 0.x", PaxRecord("GNU.sparse.size", "10485760") + PaxRecord("GNU.sparse.numblocks", "1"), nullptr,
         10485760, 0},
        {"pax real size that is no number", PaxRecord("GNU.sparse.realsize", "10M"), nullptr, 0,
         tar::kCodeBadPaxSize},
        {"S header field that is no number", "", "zzzzzzzzzzz\0", 0, tar::kCodeBadField},
    };
    for (const Case& c : cases) {
        Block b = UstarHeader("holes", c.realSize ? 'S' : '0', 512);
        if (c.realSize)
            std::memcpy(b.data() + tar::kGnuRealSize.offset, c.realSize, tar::kGnuRealSize.size);
        CGenericTarFile header;
        if (c.records.empty()) {
            Load(header, b);
        } else {
            header.SetSecondBlock(b.data());
            LoadPax(header, c.records);
        }
        EXPECT_TRUE(header.IsSparse()) << c.what;
        ULONGLONG size = 99;
        EXPECT_EQ(CodeOf(header.GetSparseRealSize(Volume(), size)), c.code) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
    }
}
