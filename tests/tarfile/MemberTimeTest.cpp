// A member's modification time as the TAR reader takes it: a pax "mtime" record, else
// the mtime field of the member's own header, never the "x" header's own field.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "TarTestSupport.h"

using namespace tartest;

namespace {

// File times count in steps of 100 ns, so one tick is the unit itself.
constexpr ULONGLONG kTick = 1;
constexpr ULONGLONG kSecond = kFileTimeTicksPerSecond;

// Expected values go through the conversion under test elsewhere. TarFileTimeOf checks it against
// plain numbers, so the tests that use it here check which time was chosen.
ULONGLONG At(LONGLONG seconds, ULONG ticks = 0)
{
    return tar::FileTimeOf(seconds, ticks);
}

}  // namespace

// The result is a whole second rounded towards the past plus ticks that count forward from it, so
// ticks are not negative even before 1970: -1.25 becomes -2 seconds and 7500000 ticks.
TEST(TarPaxTime, ReadsSecondsAndTheFractionTo100ns)
{
    struct Case {
        const char* text;
        bool ok;
        LONGLONG seconds;
        ULONG ticks;
    };
    // Digits past the seventh are cut towards the past: .404781024 s is 4047810.24 ticks and gives
    // 4047810, while 10 ns before 1970 falls back a whole tick, to second -1 and tick 9999999.
    const Case cases[] = {
        {"1000000000", true, 1000000000, 0},
        {"1797539430.404781024", true, 1797539430, 4047810},  // finer than 100 ns: rounded down
        {"4115491200.25", true, 4115491200, 2500000},
        {"2208988800.0", true, 2208988800, 0},
        {"12.", true, 12, 0},
        {"0", true, 0, 0},
        // Before 1970 the value is the whole number: -1.25 is 1.25 s before 1970.
        {"-86400", true, -86400, 0},
        {"-1.25", true, -2, 7500000},
        {"-305294399.5", true, -305294400, 5000000},
        {"-0.00000001", true, -1, 9999999},  // 10 ns before 1970, rounded down
        {"9223372036854775807", true, std::numeric_limits<LONGLONG>::max(), 0},
        // Not times: tar passes such a record over.
        {"", false, 0, 0},
        {"-", false, 0, 0},
        {".5", false, 0, 0},
        {"+5", false, 0, 0},
        {" 5", false, 0, 0},
        {"5 ", false, 0, 0},
        {"5.5.5", false, 0, 0},
        {"1e9", false, 0, 0},
        {"9223372036854775808", false, 0, 0},
    };
    for (const Case& c : cases) {
        LONGLONG seconds = 99;
        ULONG ticks = 99;
        const std::string text(c.text);
        EXPECT_EQ(tar::ReadPaxTime(text.data(), text.size(), seconds, ticks), c.ok) << c.text;
        // For a refused text the outputs are not part of what is checked.
        if (!c.ok)
            continue;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(ticks, c.ticks) << c.text;
    }
}

// A number too large for the result is held at the nearest limit and still counts as read.
// GetModificationTime differs: it reports a bad field for the same positive bytes.
TEST(TarTimeField, ReadsOctalAndBase256EitherSign)
{
    struct Case {
        const char* what;
        std::string field;  // 12 bytes
        bool ok;
        LONGLONG seconds;
    };
    constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
    constexpr LONGLONG kMin = std::numeric_limits<LONGLONG>::min();
    // The low eight bytes are the 64-bit value and the four before them its extension. A 1 in the
    // fourth byte is therefore 2^64, and 0x80 in the fifth is 2^63, one more than kMax.
    const Case cases[] = {
        {"octal", std::string("14524770400\0", 12), true, 1700000000},
        {"octal of twelve digits", std::string("777777777777", 12), true, 68719476735},
        {"leading NUL", std::string(12, '\0'), true, 0},
        {"spaces only", std::string(12, ' '), false, 0},
        {"positive base-256", std::string("\x80\0\0\0\0\0\0\x02\x54\x0B\xE4\0", 12), true, 10000000000},
        {"negative base-256", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xED\xCE\x53\x00", 12), true, -305245440},
        {"base-256 past 64 bits", std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12), true, kMax},
        {"base-256 past a signed 64-bit value", std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), true, kMax},
        {"negative base-256 past 64 bits", std::string("\xFF\xFF\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), true,
         kMin},
        {"negative base-256 whose sign is not extended", std::string("\xFF\xFF\xFF\xFF\x7F\0\0\0\0\0\0\0", 12), true,
         kMin},
    };
    for (const Case& c : cases) {
        // ReadTimeField gets a bare pointer and no length. A case written without its explicit 12
        // would end at its first NUL and be read past its end.
        ASSERT_EQ(c.field.size(), 12u) << c.what;
        LONGLONG seconds = 99;
        EXPECT_EQ(tar::ReadTimeField(reinterpret_cast<const BYTE*>(c.field.data()), seconds), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.what;
        }
    }
}

TEST(TarFileTimeOf, HoldsTimesWithinWhatAFileTimeHolds)
{
    EXPECT_EQ(At(0), kUnixEpochFileTime) << "1970 is a time, not none";
    // One second back and a quarter forward: 0.75 s before 1970.
    EXPECT_EQ(At(-1, 2500000), kUnixEpochFileTime - kSecond + 2500000 * kTick);
    EXPECT_EQ(At(4115491200, 2500000), kUnixEpochFileTime + 4115491200ULL * kSecond + 2500000);
    // The cast comes before the minus sign, because negating the unsigned quotient would wrap. The
    // value is -11644473600.
    const LONGLONG earliest = -static_cast<LONGLONG>(kUnixEpochFileTime / kSecond);  // 1601-01-01
    EXPECT_EQ(At(earliest, 7), 7u);
    // A single tick before the earliest file time, held at 0.
    EXPECT_EQ(At(earliest - 1, 9999999), 0u) << "before 1601";
    EXPECT_EQ(At(std::numeric_limits<LONGLONG>::min()), 0u);
    EXPECT_EQ(At(std::numeric_limits<LONGLONG>::max(), 5), std::numeric_limits<ULONGLONG>::max());
    // The last whole second that fits is 1833029933770, with room for 9551615 ticks after it.
    // Adding 9999999 overshoots by 448384, which would wrap to a small, early time if the sum were
    // not held at the maximum.
    const auto latest = static_cast<LONGLONG>((std::numeric_limits<ULONGLONG>::max() - kUnixEpochFileTime) / kSecond);
    EXPECT_EQ(At(latest, 9999999), std::numeric_limits<ULONGLONG>::max()) << "the last tick, not a wrap";
}

// The "x" header holds 1500000000, the member's own header 1234567890, the record
// 1000000000.5: the record, else the own header; the "x" header's field never.
TEST(TarMemberFileTime, IsTheRecordElseTheMembersOwnHeader)
{
    // Three different times, so a value taken from the wrong place shows up in the comparison.
    const Block x = UstarHeader("PaxHeaders/f", 'x', 0, 1500000000);
    const Block own = UstarHeader("f", '0', 5, 1234567890);
    struct Case {
        const char* what;
        std::string records;  // "" : no pax data
        ULONGLONG fileTime;
    };
    // A record that is no time falls back to the own header without an error, unlike a bad pax
    // "size", which fails the member.
    const Case cases[] = {
        {"the record", PaxRecord("mtime", "1000000000.5"), At(1000000000, 5000000)},
        {"the record before 1970", PaxRecord("path", "f") + PaxRecord("mtime", "-1.5"), At(-2, 5000000)},
        {"no record", PaxRecord("path", "f"), At(1234567890)},
        {"a record that is no time", PaxRecord("mtime", "soon"), At(1234567890)},
    };
    for (const Case& c : cases) {
        PlainTarFile header;
        // With pax data present, the first block is the "x" header and the second the member's
        // own.
        header.SetFirstBlock(x.data());
        header.SetSecondBlock(own.data());
        LoadPax(header, c.records);
        ULONGLONG fileTime = 0;
        ASSERT_TRUE(header.GetMemberFileTime(Volume(), fileTime).IsSuccess()) << c.what;
        EXPECT_EQ(fileTime, c.fileTime) << c.what;
    }

    // Without pax data the first block is the member's own header.
    PlainTarFile plain;
    plain.SetFirstBlock(own.data());
    ULONGLONG fileTime = 0;
    ASSERT_TRUE(plain.GetMemberFileTime(Volume(), fileTime).IsSuccess());
    EXPECT_EQ(fileTime, At(1234567890));

    // A field that holds no number fails, naming its bytes.
    Block blank = own;
    // The block is not sealed again; the expected error is the bad field, not the checksum.
    std::memset(blank.data() + tar::kMtime.offset, ' ', tar::kMtime.size);
    plain.SetFirstBlock(blank.data());
    const CStatus status = plain.GetMemberFileTime(Volume(), fileTime);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"0x20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20"});
    // The variable still held the time of the read before, so the failure must have set it to 0.
    EXPECT_EQ(fileTime, 0u);
}
