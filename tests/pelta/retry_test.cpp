/*
 * Tests retrying on a timer: newRetryTimerSimple hands out attempt numbers, and retryLock makes
 * one try per attempt until a try succeeds or the time-out is over. A ManualClock drives the
 * delays, so the tests wait for an armed timer before each step.
 */
#include "pelta/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "pelta/clock_wait.h"

namespace vorex::pelta {
namespace {

constexpr Duration kHardLimit = std::chrono::seconds(20);

TEST(LockRetryTimer, EveryDelayIsBelowTenMilliseconds) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimerSimple(done, clock);
    // Attempt 0 is handed out at once, before the clock has moved.
    ASSERT_EQ(attempts->Recv(), 0);
    for (int n = 1; n <= 5; ++n) {
        clock.WaitForTimers(1);
        // A step of the cap fires any shorter delay. With a longer one the timer would not fire
        // and Recv would have no attempt to return.
        clock.Advance(lockRetryCap);
        auto got = attempts->Recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, n);
    }
    // Closing done ends the attempts, which Recv shows by returning no value.
    done->Close();
    EXPECT_FALSE(attempts->Recv().has_value());
}

TEST(RetryLock, ZeroTimeOutIsExactlyOneTry) {
    ManualClock clock;
    RetrySchedule s;
    s.clock = &clock;
    // Both outcomes are tried, since a failed try must not lead to a second one either.
    for (bool result : {true, false}) {
        int tries = 0;
        EXPECT_EQ(retryLock(s, Duration::zero(),
                            [&] {
                                ++tries;
                                return result;
                            }),
                  result);
        EXPECT_EQ(tries, 1);
    }
    EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RetryLock, TriesOncePerAttemptUntilSuccess) {
    ManualClock clock;
    RetrySchedule s;
    s.clock = &clock;
    std::atomic<int> tries{0};
    std::atomic<bool> result{false};
    Signal finished;
    go([&] {
        // The first three tries fail and the fourth succeeds. With steps of lockRetryCap the hour
        // is far from used up, so success is what ends the loop.
        result = retryLock(s, std::chrono::hours(1), [&] { return ++tries == 4; });
        finished.Close();
    });
    while (!finished.IsClosed()) {
        ASSERT_TRUE(timerArmedOrFinished(clock, finished));
        if (finished.IsClosed()) break;
        clock.Advance(lockRetryCap);
    }
    ASSERT_TRUE(finished.WaitFor(kHardLimit));
    EXPECT_TRUE(result);
    EXPECT_EQ(tries, 4);
    // The timer task ends with the wait.
    for (int i = 0; i < 1000 && clock.PendingTimers() != 0; ++i) std::this_thread::yield();
    // The timer task may stop a little after retryLock has returned, hence the bounded wait before
    // this check.
    EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(JitterSource, DrawsInTheUnitInterval) {
    for (int i = 0; i < 100; ++i) {
        double f = jitterSource().Float64();
        EXPECT_GE(f, 0.0);
        EXPECT_LT(f, 1.0);
    }
}

}  // namespace
}  // namespace vorex::pelta
