#include "base/short_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vorex {
namespace {

// Many threads through one mutex: no section overlaps another and no
// update is lost, whether the holder stays a few instructions or sleeps
// (the waiters then yield and nap rather than spin).
TEST(ShortMutex, SectionsNeverOverlapShortOrLong) {
    for (bool longSections : {false, true}) {
        ShortMutex m;
        int64_t counter = 0;  // guarded by m
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        const int threads = 8;
        const int rounds = longSections ? 50 : 20000;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    std::lock_guard<ShortMutex> l(m);
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    ++counter;
                    if (longSections && i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    inside.fetch_sub(1);
                }
            });
        }
        for (auto& t : ts) t.join();
        EXPECT_FALSE(overlapped) << longSections;
        EXPECT_EQ(counter, int64_t{threads} * rounds) << longSections;
    }
}

TEST(ShortMutex, TryLockFailsWhileHeldAndTakesAFreeMutex) {
    ShortMutex m;
    ASSERT_TRUE(m.try_lock());
    bool other = true;
    std::thread([&] { other = m.try_lock(); }).join();
    EXPECT_FALSE(other);
    m.unlock();
    std::thread([&] {
        other = m.try_lock();
        if (other) m.unlock();
    }).join();
    EXPECT_TRUE(other);
}

}  // namespace
}  // namespace vorex
