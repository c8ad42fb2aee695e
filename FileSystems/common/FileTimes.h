// Time conversions of the file systems.
#pragma once

#include "mfc/WinTypes.h"

// Seconds since 1970-01-01 UTC to FILETIME (100 ns since 1601-01-01 UTC); 0 stays 0.
ULONGLONG TimeToFileTime(LONGLONG seconds);
