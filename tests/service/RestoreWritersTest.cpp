#include "qzservice/RestoreWriters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Jobs of several keys, each holding bytes: those of a key run in the order handed
// over, the bytes handed over and not yet run never pass the bound, and every job
// has run once Drain returns. Without threads a job runs before Submit returns.
TEST(RestoreWriters, RunTheJobsOfAKeyInOrderWithinTheBound)
{
    constexpr std::size_t kBound = 1u << 20;
    constexpr std::size_t kJobBytes = 96u << 10;
    constexpr int kJobs = 300;
    constexpr std::size_t kKeys = 7;
    for (unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        std::mutex lock;
        std::map<std::size_t, std::vector<int>> ran;  // per key, the jobs in the order they ran
        std::atomic<std::size_t> outstanding{0};
        std::size_t most = 0;
        int ranAtOnce = 0;
        {
            qz::CRestoreWriters writers(threads, kBound);
            EXPECT_EQ(writers.IsInline(), threads <= 1);
            for (int i = 0; i < kJobs; ++i) {
                const std::size_t key = (static_cast<std::size_t>(i) * 5) % kKeys;
                outstanding += kJobBytes;
                writers.Submit(key, kJobBytes, [&, key, i] {
                    if (i % 16 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::lock_guard<std::mutex> guard(lock);
                    ran[key].push_back(i);
                    outstanding -= kJobBytes;
                });
                most = std::max(most, outstanding.load());
                std::lock_guard<std::mutex> guard(lock);
                ranAtOnce += !ran[key].empty() && ran[key].back() == i;
            }
            writers.Drain();
            EXPECT_EQ(outstanding.load(), 0u);
        }
        if (threads <= 1) {
            EXPECT_EQ(ranAtOnce, kJobs);
        }
        EXPECT_LE(most, kBound);
        std::size_t total = 0;
        for (const auto& [key, order] : ran) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "key " << key;
            total += order.size();
        }
        EXPECT_EQ(total, static_cast<std::size_t>(kJobs));
    }
}

}  // namespace
