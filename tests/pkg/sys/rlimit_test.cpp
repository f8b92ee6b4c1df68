/*
 * Checks that the process's open-file limit can be read, is nonzero and respects its maximum.
 */
#include "pkg/sys/rlimit.h"

#include <gtest/gtest.h>

namespace vorex::sys {
namespace {

TEST(GetMaxOpenFileLimit, SoftLimitWithinHardLimit) {
    Limits l = GetMaxOpenFileLimit();
    ASSERT_FALSE(l.Err) << l.Err.Message();
    EXPECT_GT(l.Current, 0u);
    EXPECT_LE(l.Current, l.Maximum);
}

}  // namespace
}  // namespace vorex::sys
