// Numbers as the decimal text that messages carry.
#pragma once

#include "mfc/CString.h"

namespace qzfs {

// The value as "%I64u": unsigned decimal digits, no grouping.
inline CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

}  // namespace qzfs
