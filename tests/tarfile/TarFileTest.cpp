// CTarFile: header block checks, the pax length of "x" headers, octal fields, pax
// records and the header built for a name.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TarTestSupport.h"

using namespace tartest;

namespace {

// One row of the table test. The change gets the raw bytes of a valid header, and an expected
// value of 0 means the block is accepted.
struct ValidateCase {
    const char* what;
    std::function<void(BYTE*)> change;  // applied to a sealed ustar header
    DWORD expected;
};

// Writes a base-256 number whose padding matches the sign of its marker. With 0x80 the value is
// 0x42, or 66; with 0xFF it is the two's complement number ending in FF 42, or -190. The last byte
// 0x42 is the letter B, no octal digit, so the field passes only if the marker is honoured.
void Base256(BYTE* block, tar::Field field, BYTE marker)
{
    std::memset(block + field.offset, marker == 0xFF ? 0xFF : 0, field.size);
    block[field.offset] = marker;
    block[field.offset + field.size - 1] = 0x42;
}

// Changes a field and seals the block again, so that only the change is at fault.
std::function<void(BYTE*)> Resealed(std::function<void(BYTE*)> change, bool signedSum = false)
{
    // Captures by value, because the returned function runs after the parameters of this call are
    // gone. The change must come before Seal, since the checksum has to cover the changed bytes.
    return [change, signedSum](BYTE* b) {
        change(b);
        Seal(b, signedSum);
    };
}

}  // namespace

TEST(TarValidateHeaderBlock, Cases)
{
    const ValidateCase cases[] = {
        {"a plain ustar header", [](BYTE*) {}, 0},
        {"checksum taken over signed bytes only",
         Resealed([](BYTE* b) { b[20] = 0xE9; }, true), 0},
        {"checksum taken over unsigned bytes", Resealed([](BYTE* b) { b[20] = 0xE9; }), 0},
        {"typeflag M without magic",
         Resealed([](BYTE* b) {
             // A block with typeflag M is excused from the magic, while the same loss under
             // typeflag 0 gives kCodeNoMagic in the next row.
             b[tar::kTypeflag.offset] = 'M';
             PutText(b, tar::kMagic, "");
             PutText(b, tar::kVersion, "");
         }),
         0},
        {"no magic", Resealed([](BYTE* b) { PutText(b, tar::kMagic, "ustaR"); }), tar::kCodeNoMagic},
        {"GNU magic", Resealed([](BYTE* b) { std::memcpy(b + tar::kMagic.offset, "ustar  \0", 8); }), 0},
        {"base-256 size", Resealed([](BYTE* b) { Base256(b, tar::kSize, 0x80); }), 0},
        {"negative base-256 size", Resealed([](BYTE* b) { Base256(b, tar::kSize, 0xFF); }), tar::kCodeBadField},
        {"positive base-256 mtime", Resealed([](BYTE* b) { Base256(b, tar::kMtime, 0x80); }), 0},
        {"negative base-256 mtime", Resealed([](BYTE* b) { Base256(b, tar::kMtime, 0xFF); }), 0},
        {"base-256 uid and gid",
         Resealed([](BYTE* b) {
             // Both ids take either marker, so one row covers a positive uid and a negative gid.
             Base256(b, tar::kUid, 0x80);
             Base256(b, tar::kGid, 0xFF);
         }),
         0},
        {"base-256 marker in mode", Resealed([](BYTE* b) { Base256(b, tar::kMode, 0x80); }), tar::kCodeBadField},
        {"digit 8 in mtime", Resealed([](BYTE* b) { b[tar::kMtime.offset + 3] = '8'; }), tar::kCodeBadField},
        {"letter in devminor", Resealed([](BYTE* b) { b[tar::kDevminor.offset] = 'a'; }), tar::kCodeBadField},
        {"0x80 in the last byte of size",
         Resealed([](BYTE* b) { b[tar::kSize.offset + 11] = 0x80; }), tar::kCodeBadField},
        {"spaces and NULs around digits",
         Resealed([](BYTE* b) { std::memcpy(b + tar::kMode.offset, "  644 \0\0", 8); }), 0},
        {"checksum one too large",
         [](BYTE* b) {
             // Not wrapped in Resealed, since the checksum itself is the fault here. Six octal
             // digits are copied without the terminating NUL, which leaves the last two bytes of
             // the field as Seal wrote them.
             char digits[32];
             std::snprintf(digits, sizeof digits, "%06llo", HeaderSum(b, false) + 1);
             std::memcpy(b + tar::kChksum.offset, digits, 6);
         },
         tar::kCodeBadChecksum},
        {"checksum field of spaces", [](BYTE* b) { std::memset(b + tar::kChksum.offset, ' ', 8); },
         tar::kCodeBadChecksum},
        {"checksum field with a leading NUL",
         [](BYTE* b) { b[tar::kChksum.offset] = 0; }, tar::kCodeBadChecksum},
        {"bad octal byte is found before the missing magic",
         Resealed([](BYTE* b) {
             // Two faults in one sealed block show which check runs first. Together with the next
             // row this fixes the order: numeric fields, then magic, then checksum.
             b[tar::kUid.offset] = 'x';
             PutText(b, tar::kMagic, "");
         }),
         tar::kCodeBadField},
        {"missing magic is found before the bad checksum",
         [](BYTE* b) { PutText(b, tar::kMagic, ""); }, tar::kCodeNoMagic},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one row's damage does not carry over into the next.
        Block b = UstarHeader("dir/file.txt", '0', 1234);
        c.change(b.data());
        EXPECT_EQ(CTarFile::ValidateHeaderBlock(b.data()), c.expected) << c.what;
    }
}

// Puts one byte value at a time into an otherwise good header. Five fields of 8 bytes and two of
// 12 make 64 places, and with 256 values each that is 16384 blocks.
TEST(TarValidateHeaderBlock, EveryByteOfEveryNumericField)
{
    // Each byte value at each place of each numeric field: only NUL, space and octal
    // digits pass, and a base-256 marker where the field allows one.
    struct FieldCase {
        tar::Field field;
        // Whether 0x80 is allowed as the first byte, marking a positive base-256 number.
        bool positive256;
        // Whether 0xFF is allowed as the first byte, marking a negative number. Size takes the
        // positive marker only, as a member cannot have a negative length.
        bool negative256;
    };
    const FieldCase fields[] = {
        {tar::kMode, false, false},   {tar::kUid, true, true},       {tar::kGid, true, true},
        {tar::kSize, true, false},    {tar::kMtime, true, true},     {tar::kDevmajor, false, false},
        {tar::kDevminor, false, false},
    };
    for (const auto& f : fields) {
        for (std::size_t at = 0; at < f.field.size; ++at) {
            for (unsigned v = 0; v < 256; ++v) {
                Block b = UstarHeader("dir/file.txt", '0', 1234);
                b[f.field.offset + at] = static_cast<BYTE>(v);
                // Without a new checksum the accepted values would fail with kCodeBadChecksum, and
                // the test would say nothing about the field.
                Seal(b.data(), false);
                const bool octal = v == 0 || v == ' ' || (v >= '0' && v <= '7');
                // A marker counts only in the first byte of a field. The same 0x80 at a later
                // place is an ordinary bad byte.
                const bool marker = at == 0 && ((f.positive256 && v == 0x80) || (f.negative256 && v == 0xFF));
                // ASSERT rather than EXPECT ends the test at the first mismatch, so a broken rule
                // does not print thousands of failures.
                ASSERT_EQ(CTarFile::ValidateHeaderBlock(b.data()), octal || marker ? 0u : tar::kCodeBadField)
                    << "offset " << f.field.offset << " + " << at << ", byte " << v;
            }
        }
    }
}

TEST(TarValidateHeaderBlock, SumsOverBytesAboveTheMiddle)
{
    // Many bytes above 127 across the block (the name, the link name, the prefix): the
    // sums taken either way are accepted, one off either is not.
    for (const bool signedSum : {false, true}) {
        // The loops below put 100 + 100 + 155 = 355 bytes above 127 into the block. Each counts
        // 256 less when taken as signed, so the two sums lie 355 * 256 = 90880 apart and cannot be
        // confused.
        Block b = UstarHeader("dir/file.txt");
        for (std::size_t i = 0; i < 100; ++i)
            b[i] = static_cast<BYTE>(0xF0 + i % 16);
        // The name, link name and prefix hold text, so bytes above 127 there do not trip the octal
        // check that comes before the checksum.
        std::memset(b.data() + 157, 0xFF, 100);
        std::memset(b.data() + 345, 0xFE, 155);
        Seal(b.data(), signedSum);
        EXPECT_EQ(CTarFile::ValidateHeaderBlock(b.data()), 0u) << signedSum;
        char digits[32];
        // One below the right sum must fail, which shows that the sum is compared exactly. Six
        // digits are enough for any block: 512 * 255 = 130560 is 377000 in octal.
        std::snprintf(digits, sizeof digits, "%06llo", HeaderSum(b.data(), signedSum) - 1);
        std::memcpy(b.data() + tar::kChksum.offset, digits, 6);
        EXPECT_EQ(CTarFile::ValidateHeaderBlock(b.data()), tar::kCodeBadChecksum) << signedSum;
    }
}

TEST(TarValidateHeaderBlock, SignedOnlySumDiffersFromUnsigned)
{
    // Guards the case above: with a byte over 127 the two sums differ, so the block is
    // accepted only through the signed one.
    Block b = UstarHeader("dir/file.txt");
    // Byte 20 lies in the name field behind the 12 characters of the name, so only the sum is
    // affected. 0xE9 counts as 233 unsigned and as -23 signed, a difference of 256.
    b[20] = 0xE9;
    Seal(b.data(), true);
    EXPECT_NE(HeaderSum(b.data(), true), HeaderSum(b.data(), false));
    EXPECT_EQ(CTarFile::ValidateHeaderBlock(b.data()), 0u);
}

// CheckHeader reads the size field of an "x" header as the pax length. A size over kMaxPaxLength
// is refused with the block number as the error text, and the stored length goes back to 0.
TEST(TarCheckHeader, TakesThePaxLengthOfAnXHeader)
{
    struct Case {
        unsigned long long size;
        bool accepted;
    };
    const Case cases[] = {
        {30, true},
        {tar::kMaxPaxLength, true},
        {tar::kMaxPaxLength + 1, false},
        // Above 32 bits with small low bits: must not be cut to 16.
        {0x100000010ull, false},
    };
    // This is 2^32 + 5. A block number cut to 32 bits on its way into the message would show up as
    // 5.
    const ULONGLONG block = 4294967301ull;
    for (const auto& c : cases) {
        PlainTarFile header;
        // A good header first leaves a pax length of 99 in the object. The 0 expected after a
        // refusal is then a real reset and not just the starting value.
        header.SetFirstBlock(UstarHeader("./PaxHeaders/e", 'x', 99).data());
        ASSERT_TRUE(header.CheckHeader(Volume(), 1).IsSuccess());
        Block b = UstarHeader("./PaxHeaders/f", 'x', c.size);
        header.SetFirstBlock(b.data());
        const CStatus status = header.CheckHeader(Volume(), block);
        if (c.accepted) {
            EXPECT_TRUE(status.IsSuccess()) << c.size;
            EXPECT_EQ(header.GetPaxLength(), c.size);
        } else {
            // Must be an ASSERT: the lines below dereference GetError(), which needs a status that
            // failed.
            ASSERT_EQ(CodeOf(status), tar::kCodeBadField) << c.size;
            EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"4294967301"});
            EXPECT_EQ(status.GetError()->volumeID, Volume());
            EXPECT_EQ(header.GetPaxLength(), 0u);
        }
    }
}

// A size field can pass the byte check and still hold no number. The error then carries the twelve
// bytes of the field in hex instead of the block number, so the 3 passed below does not appear in
// its text.
TEST(TarCheckHeader, UnreadablePaxLengthNamesTheSizeBytes)
{
    PlainTarFile header;
    header.SetFirstBlock(UstarHeader("./PaxHeaders/e", 'x', 99).data());
    ASSERT_TRUE(header.CheckHeader(Volume(), 1).IsSuccess());
    Block b = UstarHeader("./PaxHeaders/f", 'x');
    // A space and eleven NULs are all permitted bytes, so ValidateHeaderBlock has no objection;
    // the failure comes only when the length is read and no digit is found.
    std::memcpy(b.data() + tar::kSize.offset, " \0\0\0\0\0\0\0\0\0\0\0", 12);
    Seal(b.data());
    header.SetFirstBlock(b.data());
    const CStatus status = header.CheckHeader(Volume(), 3);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"0x20, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00"});
    EXPECT_EQ(header.GetPaxLength(), 0u);
}

TEST(TarCheckHeader, FailedBlockGivesItsCodeAndTheBlockNumber)
{
    PlainTarFile header;
    Block b = UstarHeader("file");
    // Flipping the lowest bit turns one octal digit into its neighbour, such as 0 into 1. The
    // field stays readable and just the sum is wrong.
    b[tar::kChksum.offset + 1] ^= 1;
    header.SetFirstBlock(b.data());
    const CStatus status = header.CheckHeader(Volume(), 7);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadChecksum);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"7"});
}

// The second block holds the member's own header, which follows the pax data. It is checked only
// once that data is loaded, and the same object goes through all three states here.
TEST(TarCheckHeader, ChecksTheSecondBlockOnlyWithPaxData)
{
    const Block x = UstarHeader("./PaxHeaders/f", 'x', 30);
    Block member = UstarHeader("f");
    // Not sealed again, so the checksum is stale as well. The magic is checked earlier, which is
    // why kCodeNoMagic is expected below.
    PutText(member.data(), tar::kMagic, "");  // no magic: damaged

    PlainTarFile header;
    header.SetFirstBlock(x.data());
    header.SetSecondBlock(member.data());
    EXPECT_TRUE(header.CheckHeader(Volume(), 12).IsSuccess()) << "without pax data the second block is not used";

    // The record is 30 bytes long, matching the size in the "x" header: 3 for the length and
    // space, 5 for the key and "=", 21 for the value and 1 for the newline.
    LoadPax(header, "30 path=abcdefghijklmnopqrstu\n");
    const CStatus status = header.CheckHeader(Volume(), 12);
    EXPECT_EQ(CodeOf(status), tar::kCodeNoMagic);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"12"});
    EXPECT_EQ(header.GetPaxLength(), 30u) << "the pax length read stays";

    member = UstarHeader("f");
    header.SetSecondBlock(member.data());
    EXPECT_TRUE(header.CheckHeader(Volume(), 12).IsSuccess());
}

// A short field holds 7 digits and a NUL, a long one 11 digits and a NUL. The rows sit on both
// sides of each limit: 07777777 is the largest short value, and 0x1FFFFFFFF, which is 8^11 - 1,
// the largest long one.
TEST(TarFormatOctalField, FitsOrOverflows)
{
    struct Case {
        bool longField;
        unsigned long long value;
        const char* written;      // nullptr: overflow
        // An overflow reports the whole number in octal, not just the part that would have fitted.
        const char16_t* digits;   // overflow: the digits produced
    };
    const Case cases[] = {
        {false, 0644, "0000644", nullptr},
        {false, 07777777, "7777777", nullptr},
        {false, 010000000, nullptr, u"10000000"},
        {false, 0xFFFFFFFF, nullptr, u"37777777777"},
        {true, 0, "00000000000", nullptr},
        {true, 0x1FFFFFFFFull, "77777777777", nullptr},
        {true, 0x200000000ull, nullptr, u"100000000000"},
        {true, ~0ull, nullptr, u"1777777777777777777777"},
    };
    for (const auto& c : cases) {
        BYTE field[12];
        // The filler is no octal digit and no NUL, so any byte written can be told from one left
        // alone.
        std::memset(field, 'z', sizeof field);
        // The cast loses nothing, as the largest value in a short row is 0xFFFFFFFF.
        const CStatus status = c.longField ? CTarFile::FormatLongOctalField(Volume(), c.value, field)
                                           : CTarFile::FormatOctalField(Volume(), static_cast<DWORD>(c.value), field);
        const std::size_t digits = c.longField ? 11 : 7;
        if (c.written) {
            EXPECT_TRUE(status.IsSuccess()) << c.value;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(field), digits), c.written);
            EXPECT_EQ(field[digits], 0);
            // A long field fills the whole array, so only the short one has a byte behind it to
            // look at.
            if (digits + 1 < sizeof field) {
                EXPECT_EQ(field[digits + 1], 'z') << "only the field is written";
            }
        } else {
            EXPECT_EQ(CodeOf(status), tar::kCodeFieldOverflow) << c.value;
            // The second text is the number of digits the field can hold. The extra parentheses
            // keep the macro from splitting its arguments at the comma inside the braces.
            EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{c.digits, c.longField ? u"11" : u"7"}));
            EXPECT_EQ(field[0], 'z') << "nothing is written";
        }
    }
}

TEST(TarAddPaxRecord, RecordLengthCountsItsOwnDigits)
{
    struct Case {
        std::size_t valueLength;
        // The value, 7 bytes for " path=" and the newline, and the digits of this number itself. A
        // value of 90 gives 97 + 2 = 99. One of 91 would give 98 + 2 = 100, which needs a third
        // digit, so the result is 101. The same step turns 999 into 1001 between values of 989 and
        // 990.
        DWORD recordLength;
    };
    // Around the places where the length gains a digit.
    const Case cases[] = {{0, 8},      {1, 9},       {10, 19},     {90, 99},     {91, 101}, {92, 102},
                          {93, 103},   {95, 105},    {989, 999},   {990, 1001},  {991, 1002}, {993, 1004}};
    for (const auto& c : cases) {
        PlainTarFile header;
        const std::string value(c.valueLength, 'v');
        ASSERT_TRUE(header.AddPaxRecord("path", value.c_str()).IsSuccess());
        const std::string expected = std::to_string(c.recordLength) + " path=" + value + "\n";
        EXPECT_EQ(header.GetPaxLength(), c.recordLength) << c.valueLength;
        // Checks the table row against itself, so that a wrong number there is not taken for a
        // fault in AddPaxRecord.
        ASSERT_EQ(expected.size(), c.recordLength) << "the record's length must be its own size";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.GetPaxData()), header.GetPaxLength()), expected);
        // For the row with an empty value this cannot tell a found record from a missing one; the
        // comparison of the raw bytes above covers that row.
        EXPECT_EQ(header.FindPaxRecord("path").str(), value);
        // Strictly greater: at least one spare byte must remain behind the records after an
        // append.
        EXPECT_GT(header.GetPaxCapacity(), header.GetPaxLength());
        EXPECT_EQ(header.GetPaxCapacity() % 512, 0u);
    }
}

// Sixty records of 30 to 89 bytes add up to 3570, so the buffer has to grow several times while it
// already holds records.
TEST(TarAddPaxRecord, GrowsAcrossTheCapacity)
{
    PlainTarFile header;
    DWORD total = 0;
    for (int i = 0; i < 60; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "key%02d", i);
        // Length and letter both change with the index, so a record mixed up with its neighbour
        // would be noticed.
        const std::string value(20 + i, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(header.AddPaxRecord(key, value.c_str()).IsSuccess());
        total += static_cast<DWORD>(value.size()) + 10;  // "NN keyNN=value\n"
        ASSERT_EQ(header.GetPaxLength(), total);
        ASSERT_LT(header.GetPaxLength(), header.GetPaxCapacity());
        ASSERT_EQ(header.GetPaxCapacity() % 512, 0u);
    }
    EXPECT_GT(header.GetPaxCapacity(), 2048u);
    // Reads back only after the last append, so the first records must have survived all the
    // growing.
    for (int i = 0; i < 60; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "key%02d", i);
        EXPECT_EQ(header.FindPaxRecord(key).str(), std::string(20 + i, static_cast<char>('a' + i % 26))) << key;
    }
}

// A lookup compares the whole key, including case, and goes through all the records, since a later
// one with the same key replaces an earlier one. A missing key gives an empty string.
TEST(TarFindPaxRecord, MatchesTheExactKeyAndTheLastRecordWins)
{
    PlainTarFile header;
    EXPECT_TRUE(header.FindPaxRecord("path").IsEmpty()) << "no pax data";
    LoadPax(header,
            "14 pathname=a\n"
            "8 pat=b\n"
            "11  path=c\n"
            "11 size=10\n"
            "9 path=d\n"
            "14 size=a=b=c\n"
            "11 size=30\n");
    // The value a of "pathname" must not be returned, although that key begins with "path".
    EXPECT_EQ(header.FindPaxRecord("path").str(), "d");
    EXPECT_EQ(header.FindPaxRecord("size").str(), "30");
    EXPECT_EQ(header.FindPaxRecord("pat").str(), "b");
    EXPECT_EQ(header.FindPaxRecord("pathname").str(), "a");
    EXPECT_TRUE(header.FindPaxRecord("PATH").IsEmpty());
    EXPECT_TRUE(header.FindPaxRecord("pa").IsEmpty());
}

TEST(TarFindPaxRecord, LengthsOfMoreThanSevenDigitsAreRead)
{
    // Leading zeros, and a record of ten million bytes: the records after them count.
    PlainTarFile header;
    // Eleven digits, a space, six characters and the newline make 19 bytes. The zeros in front do
    // not make the length octal.
    LoadPax(header, "00000000019 path=x\n11 size=30\n");
    EXPECT_EQ(header.FindPaxRecord("path").str(), "x");
    EXPECT_EQ(header.FindPaxRecord("size").str(), "30");

    const std::string comment = PaxRecordOfLength("comment", 10000000);
    ASSERT_EQ(comment.size(), 10000000u);
    // The two path records enclose the long one. Finding a would mean that the walk stopped at the
    // comment; b shows that it got past.
    LoadPax(header, "9 path=a\n" + comment + "9 path=b\n11 size=30\n");
    EXPECT_EQ(header.FindPaxRecord("path").str(), "b");
    EXPECT_EQ(header.FindPaxRecord("size").str(), "30");
    // The value is the record less 18 bytes: 8 digits, a space, "comment=" and the newline.
    EXPECT_EQ(header.FindPaxRecord("comment").GetLength(), 10000000 - 18);
}

// The start of a record is known only from the lengths before it, so the walk stops at the first
// bad one. That also holds for "8 sizex", whose length is right: the path=y behind it is not
// found.
TEST(TarFindPaxRecord, MalformedRecordEndsTheWalkAndThoseBeforeItStand)
{
    struct Case {
        const char* data;
        const char* path;  // what the walk finds
    };
    const Case cases[] = {
        {"0 path=x\n", ""},                        // length 0
        {"99 path=x\n", ""},                       // runs past the data
        {"9 path=xy\n", ""},                       // does not end in a newline
        {"path=x\n", ""},                          // no length
        {"8 sizex\n9 path=y\n", ""},              // no "=": the walk ends before the good record
        {"9 size=1\n11 path=y\n", ""},            // the second record runs past the data by one byte
        {"9 path=a\n8 sizex\n9 path=y\n", "a"},  // the record before the malformed one stands
        {"9 path=a\n99999999999999999999999 path=b\n", "a"},  // a length beyond any buffer
    };
    for (const auto& c : cases) {
        PlainTarFile header;
        LoadPax(header, c.data);
        EXPECT_EQ(header.FindPaxRecord("path").str(), c.path) << c.data;
    }
}

TEST(TarFindPaxRecord, StaysWithinTheBuffer)
{
    // A length taken from tape beyond the data held must not be followed.
    PlainTarFile header;
    std::string data = "600 path=";
    // Filled to exactly one block, so the data ends where the buffer ends. The record claims 600
    // bytes, and following it would read 88 bytes past the allocation.
    data.resize(512, 'a');
    LoadPax(header, data);
    // Confirms that there is no slack behind the data, which the lookup below depends on to mean
    // anything.
    EXPECT_EQ(header.GetPaxCapacity(), 512u);
    EXPECT_TRUE(header.FindPaxRecord("path").IsEmpty());
}

TEST(TarPaxBuffer, GrowsInWholeBlocksAndKeepsItsData)
{
    PlainTarFile header;
    // A request for 0 bytes still yields one block, and 513 bytes yield two.
    ASSERT_TRUE(header.GrowPaxBuffer(0).IsSuccess());
    EXPECT_EQ(header.GetPaxCapacity(), 512u);
    ASSERT_TRUE(header.AddPaxRecord("path", "abc").IsSuccess());
    const DWORD length = header.GetPaxLength();
    ASSERT_TRUE(header.GrowPaxBuffer(513).IsSuccess());
    EXPECT_EQ(header.GetPaxCapacity(), 1024u);
    // Growing changes the capacity only; the length keeps counting the bytes in use.
    EXPECT_EQ(header.GetPaxLength(), length);
    EXPECT_EQ(header.FindPaxRecord("path").str(), "abc");

    // More than a 32-bit capacity can hold: refused, the object as it was.
    const BYTE* before = header.GetPaxData();
    // Cut to 32 bits, 2^33 would be 0 and would seem to fit. The error reports the request plus
    // the 511 added for rounding up to whole blocks.
    const CStatus status = header.GrowPaxBuffer(std::size_t{1} << 33);
    ASSERT_NE(status.GetError(), nullptr);
    EXPECT_EQ(status.GetError()->kind, CError::Kind::Memory);
    EXPECT_EQ(status.GetError()->bytes, (1ull << 33) + 511);
    // The same pointer as before the call: a refused request must not replace or free the old
    // buffer.
    EXPECT_EQ(header.GetPaxData(), before);
    EXPECT_EQ(header.GetPaxCapacity(), 1024u);
    EXPECT_EQ(header.FindPaxRecord("path").str(), "abc");

    header.DropPaxData();
    EXPECT_FALSE(header.HasPaxData());
    EXPECT_EQ(header.GetPaxCapacity(), 0u);
    EXPECT_EQ(header.GetPaxLength(), 0u);
}

TEST(TarInitialiseHeader, WritesTheFixedFields)
{
    CGenericTarFile header;
    ASSERT_TRUE(header.InitialiseHeader(Volume(), u"dir/file.txt").IsSuccess());
    const BYTE* b = header.FirstBlock();
    // Takes the full width of a field, NULs included, so the comparisons also cover the padding.
    // The expected strings give their lengths explicitly, because a plain literal would end at its
    // first NUL.
    auto field = [b](tar::Field f) { return std::string(reinterpret_cast<const char*>(b + f.offset), f.size); };
    EXPECT_EQ(field(tar::kName), std::string("dir/file.txt") + std::string(88, '\0'));
    EXPECT_EQ(field(tar::kMode), std::string("0000644\0", 8));
    EXPECT_EQ(field(tar::kUid), std::string("0000000\0", 8));
    EXPECT_EQ(field(tar::kGid), std::string("0000000\0", 8));
    EXPECT_EQ(field(tar::kTypeflag), "0");
    EXPECT_EQ(field(tar::kMagic), std::string("ustar\0", 6));
    EXPECT_EQ(field(tar::kVersion), "00");
    EXPECT_EQ(field(tar::kUname), std::string("Administrator") + std::string(19, '\0'));
    EXPECT_EQ(field(tar::kGname), std::string("None") + std::string(28, '\0'));
    EXPECT_EQ(field(tar::kSize), std::string(12, '\0')) << "size, mtime and chksum are the caller's";
    EXPECT_FALSE(header.HasPaxData());
}

// The name field takes at most 100 bytes of the encoded name. A pax path is added when the name is
// longer or has a character above 127, even if it would fit: 98 letters and one two-byte character
// are exactly 100 bytes and still get a record.
TEST(TarInitialiseHeader, StoresTheNameAndAddsAPaxPathWhenNeeded)
{
    struct Case {
        const char* what;
        std::u16string name;
        bool pax;
    };
    const std::u16string e = u"\u00E9";  // two bytes in UTF-8
    const Case cases[] = {
        {"100 bytes", std::u16string(100, u'n'), false},
        {"101 bytes", std::u16string(101, u'n'), true},
        {"100 bytes with a character above 127", std::u16string(98, u'n') + e, true},
        {"short with a character above 127", u"caf" + e, true},
    };
    for (const auto& c : cases) {
        CGenericTarFile header;
        ASSERT_TRUE(header.InitialiseHeader(Volume(), CString(c.name)).IsSuccess()) << c.what;
        const std::string bytes = mfc::WideToBytes(c.name);
        const std::size_t stored = std::min<std::size_t>(bytes.size(), 100);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), stored), bytes.substr(0, stored))
            << c.what;
        // A name that fills all 100 bytes has no terminating NUL, so there is none to look for.
        if (stored < 100) {
            EXPECT_EQ(header.FirstBlock()[stored], 0) << c.what;
        }
        EXPECT_EQ(header.HasPaxData(), c.pax) << c.what;
        EXPECT_EQ(header.FindPaxRecord("path").str(), c.pax ? bytes : std::string()) << c.what;

        // Completed as the space estimate does, the header reads back its own name.
        ASSERT_TRUE(header.StoreSize(Volume(), 5).IsSuccess());
        Block b;
        // Works on a copy, as FirstBlock gives read-only access. Size and mtime must be in place
        // before Seal, since the checksum covers them both.
        std::copy_n(header.FirstBlock(), b.size(), b.begin());
        ASSERT_TRUE(CTarFile::FormatLongOctalField(Volume(), 0, b.data() + tar::kMtime.offset).IsSuccess());
        Seal(b.data());
        header.SetFirstBlock(b.data());
        EXPECT_EQ(CTarFile::ValidateHeaderBlock(header.FirstBlock()), 0u) << c.what;
        CString path;
        ASSERT_TRUE(header.GetPath(CP_OEMCP, path).IsSuccess());
        // The field holds just 100 bytes of the 101-byte name, so that one can come back whole
        // only from the pax record.
        EXPECT_EQ(path.str(), c.name) << c.what;
    }
}

// Uses one object for two names. The pax record of the first must not stay, or the second would
// read back under the wrong name.
TEST(TarInitialiseHeader, StartsAfresh)
{
    CGenericTarFile header;
    ASSERT_TRUE(header.InitialiseHeader(Volume(), CString(std::u16string(150, u'x'))).IsSuccess());
    ASSERT_TRUE(header.HasPaxData());
    ASSERT_TRUE(header.InitialiseHeader(Volume(), u"a").IsSuccess());
    EXPECT_FALSE(header.HasPaxData());
    EXPECT_EQ(header.GetPaxLength(), 0u);
    // The two bytes behind the name held x before. Both must be 0, which shows that the old name
    // was cleared and not merely cut off by a single NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), 3), std::string("a\0\0", 3));
}
