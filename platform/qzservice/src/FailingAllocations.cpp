/*
 * Gives each thread a counter of its own, starting at zero, by reference so that callers can read
 * and change it.
 */
#include "qzservice/FailingAllocations.h"

namespace qz {

int& FailingAllocationCount()
{
    // The reference ends with its thread, so it must not be kept or handed to a longer-lived one.
    thread_local int count = 0;
    return count;
}

}  // namespace qz
