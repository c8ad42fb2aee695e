#include "Allocation.h"

#include "qzservice/FailingAllocations.h"

namespace qzfs {

int& CFailingAllocations::Count()
{
    // The service library keeps the count: a plug-in holds no thread-local storage.
    return qz::FailingAllocationCount();
}

}  // namespace qzfs
