// Stub: replaced by the real implementation.
#include "PathCollation.h"

namespace catalogue {
WORD Weight(Weights, char16_t unit) { return unit; }
int CompareText(const char16_t*, const char16_t*, ULONGLONG, Weights) { return 0; }
}  // namespace catalogue
