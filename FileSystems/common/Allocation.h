// Allocation without exceptions, as the factory operations of a file system need:
// a failed allocation answers null. Tests can make the next allocations fail.
#pragma once

#include <new>
#include <utility>

namespace qzfs {

// How many of the next allocations through NewNoThrow fail (for tests).
extern int g_failAllocations;

inline bool AllocationFails()
{
    if (g_failAllocations > 0) {
        --g_failAllocations;
        return true;
    }
    return false;
}

template <typename T, typename... A>
T* NewNoThrow(A&&... args)
{
    if (AllocationFails())
        return nullptr;
    return new (std::nothrow) T(std::forward<A>(args)...);
}

}  // namespace qzfs
