#include "FileTimes.h"

ULONGLONG TimeToFileTime(LONGLONG seconds)
{
    constexpr ULONGLONG kEpoch = 116444736000000000ULL;  // 1970-01-01 in FILETIME
    constexpr LONGLONG kLatest = static_cast<LONGLONG>((~0ULL - kEpoch) / 10000000ULL);
    constexpr LONGLONG kEarliest = -static_cast<LONGLONG>(kEpoch / 10000000ULL);  // 1601-01-01
    if (seconds == 0)
        return 0;
    if (seconds > kLatest)
        return ~0ULL;  // a time from tape beyond what FILETIME holds
    if (seconds < kEarliest)
        return 0;  // before FILETIME begins: no time rather than a wrapped one
    return static_cast<ULONGLONG>(seconds) * 10000000ULL + kEpoch;
}
