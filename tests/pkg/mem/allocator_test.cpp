#include "pkg/mem/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vorex::mem {
namespace {

// A buffer of the threshold's size gets a mapping of its own, which goes
// back to the system when it is freed; a smaller one comes from an arena.
TEST(Allocator, BigBuffersAreMappedOnTheirOwn) {
    TuneAllocator();
    const size_t before = mallinfo2().hblkhd;
    void* big = std::malloc(allocatorMapThreshold);
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, allocatorMapThreshold);
    EXPECT_GE(mallinfo2().hblkhd, before + allocatorMapThreshold);
    std::free(big);
    EXPECT_EQ(mallinfo2().hblkhd, before);

    void* small = std::malloc(allocatorMapThreshold / 2);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(mallinfo2().hblkhd, before);
    std::free(small);
}

}  // namespace
}  // namespace vorex::mem
