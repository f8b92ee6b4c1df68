#include "cmd/erasure/erasure_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorex {
namespace shardpool_test {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(ShardBufferPool, GivesTheSmallestFittingKeptBuffer) {
    ShardBufferPool pool;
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
    ShardBufferPool pool;
    // Too small and too large to be worth keeping.
    pool.Put(filled(ShardBufferPool::minKeptBuffer - 1, 7));
    pool.Put(filled(ShardBufferPool::maxKeptBuffer + 1, 7));
    EXPECT_EQ(pool.Get(ShardBufferPool::minKeptBuffer - 1)[0], 0);
    EXPECT_EQ(pool.Get(ShardBufferPool::maxKeptBuffer / 2)[0], 0);

    // The byte limit: 16 MiB buffers up to 64 MiB.
    for (int i = 0; i < 5; i++) pool.Put(filled(ShardBufferPool::maxKeptBuffer, 9));
    int kept = 0;
    for (int i = 0; i < 5; i++) kept += pool.Get(ShardBufferPool::maxKeptBuffer)[0] == 9;
    EXPECT_EQ(size_t(kept), ShardBufferPool::maxKeptBytes / ShardBufferPool::maxKeptBuffer);

    // The count limit.
    for (size_t i = 0; i < ShardBufferPool::maxKeptBuffers + 3; i++)
        pool.Put(filled(ShardBufferPool::minKeptBuffer, 5));
    size_t back = 0;
    for (size_t i = 0; i < ShardBufferPool::maxKeptBuffers + 3; i++)
        back += pool.Get(ShardBufferPool::minKeptBuffer)[0] == 5;
    EXPECT_EQ(back, ShardBufferPool::maxKeptBuffers);
}

}  // namespace shardpool_test
}  // namespace vorex
