// A short busy wait: a drive step on a cached image takes microseconds, far less
// than putting a thread to sleep and waking it, so both sides of a hand-over spin a
// little before they sleep.
#pragma once

#include <chrono>

namespace qz {

// Spins until ready() answers true or about 50 microseconds have passed; answers
// ready() at the end.
template <typename Ready>
bool SpinUntil(Ready ready)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(50);
    for (unsigned i = 0;; ++i) {
        if (ready())
            return true;
        if ((i & 63) == 63 && Clock::now() >= deadline)
            return ready();
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace qz
