#include "Allocation.h"

namespace qzfs {

int& CFailingAllocations::Count()
{
    thread_local int count = 0;
    return count;
}

}  // namespace qzfs
