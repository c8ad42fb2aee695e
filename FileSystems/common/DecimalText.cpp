/*
 * Writes an unsigned 64-bit value as plain digits: 1536 gives "1536".
 */
#include "DecimalText.h"

namespace qzfs {

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

}  // namespace qzfs
