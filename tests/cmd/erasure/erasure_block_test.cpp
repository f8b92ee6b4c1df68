#include "cmd/erasure/erasure_block.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/clock.h"

namespace vorex {
struct ShardBufferPoolTestPeer {
    static size_t KeptBytes(ShardBufferPool& pool) {
        std::lock_guard<std::mutex> l(pool.mu_);
        return pool.keptBytes_;
    }
};

namespace shardpool_test {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// The pools below run on a clock that stands still: nothing they keep goes
// idle while a loaded machine fills them.
TEST(ShardBufferPool, GivesTheSmallestFittingKeptBuffer) {
    ManualClock clock;
    ShardBufferPool pool(clock);
    pool.Put(filled(4 * MiB, 4));
    pool.Put(filled(1 * MiB, 1));
    pool.Put(filled(2 * MiB, 2));
    struct Case {
        size_t need;
        size_t wantSize;  // 0: a new buffer of the size asked for
        uint8_t wantByte;
    } cases[] = {
        {1 * MiB + 1, 2 * MiB, 2},  // the smallest that fits
        {1 * MiB, 1 * MiB, 1},
        {64 * KiB, 0, 0},           // the 4 MiB one is too large for it
        {5 * MiB, 0, 0},            // none fits
        {4 * MiB, 4 * MiB, 4},
        {1 * MiB, 0, 0},            // all taken
    };
    for (const auto& c : cases) {
        auto b = pool.Get(c.need);
        const size_t want = c.wantSize ? c.wantSize : c.need;
        ASSERT_EQ(b.size(), want) << "need " << c.need;
        EXPECT_EQ(b[0], c.wantByte) << "need " << c.need;
    }
}

TEST(ShardBufferPool, KeepsOnlyWhatItsLimitsAllow) {
    ManualClock clock;
    ShardBufferPool pool(clock);
    // Too small and too large to be worth keeping.
    pool.Put(filled(ShardBufferPool::minKeptBuffer - 1, 7));
    pool.Put(filled(ShardBufferPool::maxKeptBuffer + 1, 7));
    EXPECT_EQ(pool.Get(ShardBufferPool::minKeptBuffer - 1)[0], 0);
    EXPECT_EQ(pool.Get(ShardBufferPool::maxKeptBuffer / 2)[0], 0);

    // The byte limit: one 16 MiB buffer more than it holds.
    const size_t fit = ShardBufferPool::maxKeptBytes / ShardBufferPool::maxKeptBuffer;
    for (size_t i = 0; i < fit + 1; i++) pool.Put(filled(ShardBufferPool::maxKeptBuffer, 9));
    size_t kept = 0;
    for (size_t i = 0; i < fit + 1; i++) kept += pool.Get(ShardBufferPool::maxKeptBuffer)[0] == 9;
    EXPECT_EQ(kept, fit);

    // The count limit.
    for (size_t i = 0; i < ShardBufferPool::maxKeptBuffers + 3; i++)
        pool.Put(filled(ShardBufferPool::minKeptBuffer, 5));
    size_t back = 0;
    for (size_t i = 0; i < ShardBufferPool::maxKeptBuffers + 3; i++)
        back += pool.Get(ShardBufferPool::minKeptBuffer)[0] == 5;
    EXPECT_EQ(back, ShardBufferPool::maxKeptBuffers);
}

size_t keptBytes(ShardBufferPool& pool) { return ShardBufferPoolTestPeer::KeptBytes(pool); }

// Buffers nobody takes again go back to the system after keepIdle; one
// taken and put back in the meantime waits its own keepIdle from then.
TEST(ShardBufferPool, GivesBackWhatStaysIdle) {
    ManualClock clock;
    ShardBufferPool pool(clock);
    pool.Put(filled(1 * MiB, 1));
    pool.Put(filled(2 * MiB, 2));
    EXPECT_EQ(keptBytes(pool), 3 * MiB);

    clock.Advance(ShardBufferPool::keepIdle / 2);
    auto again = pool.Get(2 * MiB);
    ASSERT_EQ(again[0], 2);
    pool.Put(std::move(again));  // kept anew from half-time
    clock.Advance(ShardBufferPool::keepIdle / 2);
    EXPECT_EQ(keptBytes(pool), 2 * MiB) << "the untouched 1 MiB buffer is gone, the reused one stays";

    clock.Advance(ShardBufferPool::keepIdle / 2);
    EXPECT_EQ(keptBytes(pool), 0u);
    EXPECT_EQ(pool.Get(2 * MiB)[0], 0) << "a new buffer";

    // Kept again after everything went: the release is armed anew.
    pool.Put(filled(1 * MiB, 3));
    EXPECT_EQ(keptBytes(pool), 1 * MiB);
    clock.Advance(ShardBufferPool::keepIdle);
    EXPECT_EQ(keptBytes(pool), 0u);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "nothing kept, nothing armed";
}

}  // namespace shardpool_test

}  // namespace vorex
