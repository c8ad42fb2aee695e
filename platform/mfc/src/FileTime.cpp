#include <chrono>

#include "mfc/WinTypes.h"

void GetSystemTimeAsFileTime(FILETIME* out)
{
    using namespace std::chrono;
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr ULONGLONG kEpochDelta = 116444736000000000ULL;
    const auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    *out = U64ToFileTime(kEpochDelta + static_cast<ULONGLONG>(ticks));
}
