// Numbers as the decimal text that messages carry.
#pragma once

#include "mfc/CString.h"

namespace qzfs {

// The value as "%I64u": unsigned decimal digits, no grouping.
CString Decimal(ULONGLONG value);

}  // namespace qzfs
