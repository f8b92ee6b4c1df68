/*
 * Checks that functions started with Go report into the slot they name and that Wait returns the
 * errors in slot order.
 */
#include "pkg/sync/errgroup/errgroup.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vorex::errgroup {
namespace {

TEST(Group, OneErrorPerSlot) {
    const Error e1 = Error::New("one");
    const Error e3 = Error::New("three");
    auto g = WithNErrs(4);
    // Atomic because the functions may run at the same time.
    std::atomic<int> ran{0};
    for (size_t i = 0; i < 4; i++) {
        g->Go(
            [&, i]() -> Error {
                ran++;
                if (i == 1) return e1;
                if (i == 3) return e3;
                return {};
            },
            i);
    }
    auto errs = g->Wait();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(errs, (std::vector<Error>{Error{}, e1, Error{}, e3}));
}

TEST(Group, SlotsNotStartedStayEmpty) {
    auto g = WithNErrs(3);
    g->Go([] { return Error::New("x"); }, 2);
    auto errs = g->Wait();
    ASSERT_EQ(errs.size(), 3u);
    EXPECT_FALSE(errs[0]);
    EXPECT_FALSE(errs[1]);
    EXPECT_TRUE(errs[2]);
    EXPECT_EQ(WithNErrs(0)->Wait().size(), 0u);
}

}  // namespace
}  // namespace vorex::errgroup
