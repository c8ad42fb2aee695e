// FILETIME and Unix time: one conversion each way, saturating rather than wrapping.
#include <gtest/gtest.h>

#include <cstdint>

#include "mfc/WinTypes.h"

TEST(FileTime, UnixTimeToFileTimeSaturates)
{
    // The epoch constant is the FILETIME of Unix second 0, and one second is 10000000 ticks of 100
    // ns.
    EXPECT_EQ(UnixTimeToFileTime(0), kUnixEpochFileTime);
    EXPECT_EQ(UnixTimeToFileTime(1), kUnixEpochFileTime + 10000000ULL);
    EXPECT_EQ(UnixTimeToFileTime(-1), kUnixEpochFileTime - 10000000ULL);
    // The lowest second that fits: 11644473600 * 10000000 ticks equals the epoch constant, so the
    // result is exactly 0. One second less would wrap an unsigned value to a huge time.
    EXPECT_EQ(UnixTimeToFileTime(-11644473600), 0u);  // 1601-01-01
    EXPECT_EQ(UnixTimeToFileTime(-11644473601), 0u);
    EXPECT_EQ(UnixTimeToFileTime(INT64_MIN), 0u);
    EXPECT_EQ(UnixTimeToFileTime(INT64_MAX), ~0ULL);
}

TEST(FileTime, FileTimeToUnixTimeRoundsDownBefore1970)
{
    // Seconds round towards minus infinity, which keeps ticks within 0 to 9999999 on both sides of
    // 1970.
    const struct {
        ULONGLONG fileTime;
        LONGLONG seconds;
        ULONG ticks;
    } cases[] = {
        {kUnixEpochFileTime, 0, 0},
        {kUnixEpochFileTime + 15000000ULL, 1, 5000000},
        {kUnixEpochFileTime - 1, -1, 9999999},
        {kUnixEpochFileTime - 10000000ULL, -1, 0},
        {0, -11644473600, 0},
        {~0ULL, 1833029933770, 9551615},
    };
    for (const auto& c : cases) {
        LONGLONG seconds = 0;
        ULONG ticks = 0;
        FileTimeToUnixTime(c.fileTime, seconds, ticks);
        EXPECT_EQ(seconds, c.seconds) << c.fileTime;
        EXPECT_EQ(ticks, c.ticks) << c.fileTime;
        if (c.fileTime != ~0ULL) {
            // One tick before 1970 comes back as epoch - 10000000 + 9999999, which is epoch - 1.
            EXPECT_EQ(UnixTimeToFileTime(seconds) + ticks, c.fileTime);
        }
    }
}
