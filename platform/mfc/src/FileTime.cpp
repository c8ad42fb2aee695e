/*
 * Converts between Unix time and file times, which count 100-nanosecond ticks from an earlier
 * epoch; kUnixEpochFileTime is the distance between the two.
 */
#include <chrono>

#include "mfc/WinTypes.h"

void GetSystemTimeAsFileTime(FILETIME* out)
{
    using namespace std::chrono;
    const auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    *out = U64ToFileTime(kUnixEpochFileTime + static_cast<ULONGLONG>(ticks));
}

ULONGLONG UnixTimeToFileTime(LONGLONG seconds)
{
    // Both bounds round towards zero, so for seconds within them the product and sum below stay
    // within 64 bits. Values outside are clamped to the largest file time or to 0.
    constexpr auto kLatest = static_cast<LONGLONG>((~0ULL - kUnixEpochFileTime) / kFileTimeTicksPerSecond);
    constexpr LONGLONG kEarliest = -static_cast<LONGLONG>(kUnixEpochFileTime / kFileTimeTicksPerSecond);
    if (seconds > kLatest)
        return ~0ULL;
    if (seconds < kEarliest)
        return 0;
    // Unsigned arithmetic: a negative number of seconds wraps back into range.
    return static_cast<ULONGLONG>(seconds) * kFileTimeTicksPerSecond + kUnixEpochFileTime;
}

void FileTimeToUnixTime(ULONGLONG fileTime, LONGLONG& seconds, ULONG& ticks)
{
    if (fileTime >= kUnixEpochFileTime) {
        const ULONGLONG since = fileTime - kUnixEpochFileTime;
        seconds = static_cast<LONGLONG>(since / kFileTimeTicksPerSecond);
        ticks = static_cast<ULONG>(since % kFileTimeTicksPerSecond);
        return;
    }
    const ULONGLONG before = kUnixEpochFileTime - fileTime;
    seconds = -static_cast<LONGLONG>(before / kFileTimeTicksPerSecond);
    ticks = static_cast<ULONG>(before % kFileTimeTicksPerSecond);
    // Rounds down so that ticks stays a non-negative part of a second: one tick before the Unix
    // epoch gives seconds -1 and ticks 9999999.
    if (ticks != 0) {
        --seconds;
        ticks = static_cast<ULONG>(kFileTimeTicksPerSecond) - ticks;
    }
}
