#include "Allocation.h"

namespace qzfs {
int g_failAllocations = 0;
}  // namespace qzfs
