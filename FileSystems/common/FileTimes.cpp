#include "FileTimes.h"

ULONGLONG TimeToFileTime(LONGLONG seconds)
{
    // 0 is no time; a time from tape outside what a FILETIME holds saturates, so it
    // never wraps into another date.
    return seconds == 0 ? 0 : UnixTimeToFileTime(seconds);
}
