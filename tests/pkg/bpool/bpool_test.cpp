/*
 * Exercises a bounded pool of byte buffers, where Put stores a buffer and Get or TryGet takes one
 * out. Get falls back to allocating when the pool is empty, while TryGet then returns nothing.
 */
#include "pkg/bpool/bpool.h"

#include <gtest/gtest.h>

namespace vorex::bpool {
namespace {

TEST(BytePoolCap, NewBuffersHaveWidthAndCapacity) {
    auto bp = NewBytePoolCap(2, 10485760, 20971520);
    EXPECT_EQ(bp->Width(), 10485760u);
    EXPECT_EQ(bp->WidthCap(), 20971520u);
    auto b = bp->Get();
    EXPECT_EQ(b.size(), 10485760u);
    EXPECT_GE(b.capacity(), 20971520u);

    // With a capacity of 0, the width alone sizes the new buffer.
    auto noCap = NewBytePoolCap(1, 16, 0);
    auto c = noCap->Get();
    EXPECT_EQ(c.size(), 16u);
    EXPECT_EQ(noCap->WidthCap(), 0u);
}

TEST(BytePoolCap, ReusesAsPutAndDropsWhenFull) {
    auto bp = NewBytePoolCap(1, 4, 8);
    std::vector<uint8_t> a = {1, 2, 3};
    // Moving a vector keeps its storage, so finding this address again after Get proves the same
    // allocation came back, still 3 bytes long and not resized to the width of 4.
    const uint8_t* data = a.data();
    bp->Put(std::move(a));
    bp->Put(std::vector<uint8_t>{9, 9});  // the pool is full: dropped
    auto got = bp->Get();
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got.data(), data);
    // Empty again: a new buffer.
    EXPECT_EQ(bp->Get().size(), 4u);
}

TEST(BytePoolCap, TryGetGivesOnlyWhatWasPut) {
    auto bp = NewBytePoolCap(1, 4, 8);
    EXPECT_FALSE(bp->TryGet().has_value()) << "an empty pool makes no buffer";
    bp->Put(std::vector<uint8_t>{5, 6});
    auto got = bp->TryGet();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<uint8_t>{5, 6}));
    EXPECT_FALSE(bp->TryGet().has_value());
}

TEST(BytePoolCap, ZeroSizedPoolKeepsNothing) {
    auto bp = NewBytePoolCap(0, 4, 0);
    bp->Put(std::vector<uint8_t>{7});
    EXPECT_EQ(bp->Get(), std::vector<uint8_t>(4, 0));
}

}  // namespace
}  // namespace vorex::bpool
