// Allocation without exceptions, as the factory operations of a file system need:
// a failed allocation answers null.
//
// Tests make allocations fail through a CFailingAllocations scope, which counts for
// the thread that made it only: other threads, and code after the scope, allocate as
// usual.
#pragma once

#include <new>
#include <utility>

namespace qzfs {

// While it lives, the next `count` allocations through NewNoThrow (and the checks of
// AllocationFails) on this thread fail. Its end puts back the count it found, so
// scopes nest.
class CFailingAllocations {
public:
    explicit CFailingAllocations(int count) : m_saved(Count()) { Count() = count; }
    ~CFailingAllocations() { Count() = m_saved; }
    CFailingAllocations(const CFailingAllocations&) = delete;
    CFailingAllocations& operator=(const CFailingAllocations&) = delete;

    // How many of the failures asked for are still to come.
    int Remaining() const { return Count(); }

    // True, and one failure fewer to come, when this thread's next allocation is to fail.
    static bool TakeOne()
    {
        int& count = Count();
        if (count <= 0)
            return false;
        --count;
        return true;
    }

private:
    // This thread's count of allocations still to fail.
    static int& Count();

    int m_saved;
};

inline bool AllocationFails()
{
    return CFailingAllocations::TakeOne();
}

template <typename T, typename... A>
T* NewNoThrow(A&&... args)
{
    if (AllocationFails())
        return nullptr;
    return new (std::nothrow) T(std::forward<A>(args)...);
}

}  // namespace qzfs
