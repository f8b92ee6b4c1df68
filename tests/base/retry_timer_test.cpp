/*
 * Checks the retry delay formula, the seeded random source and the timer that offers attempt
 * numbers through a queue. The delay tests call the formula directly, so cap, overflow and jitter
 * need no clock. The timer tests run on a ManualClock in a fixed order: take attempt 0, wait until
 * the timer's task has registered its delay, advance the clock, take the next attempt. Closing the
 * done signal or cancelling the context ends the sequence, which the receiver sees as an empty
 * Recv.
 */
#include "base/retry_timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorex {
namespace {

using std::chrono::seconds;

TEST(RetryTimerDelay, GrowsToCapWithoutJitter) {
    struct Case {
        int attempt;
        Duration want;
    };
    // The delay is the unit shifted left by the attempt: 1 s << 4 is 16 s, and 1 s << 5 would be
    // 32 s, so attempt 5 gets the 30 s cap. Attempt 40 must stay there too.
    const std::vector<Case> cases = {
        {1, seconds(2)},  {2, seconds(4)},  {3, seconds(8)},   {4, seconds(16)},
        {5, seconds(30)}, {6, seconds(30)}, {40, seconds(30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retryTimerDelay(c.attempt, seconds(1), seconds(30), 0, {}), c.want) << c.attempt;
    }
}

TEST(RetryTimerDelay, HugeProductSaturatesAtCap) {
    // 10 hours shifted by 30 bits does not fit 64-bit nanoseconds.
    EXPECT_EQ(retryTimerDelay(30, std::chrono::hours(10), std::chrono::hours(1000), 0, {}),
              std::chrono::hours(1000));
}

TEST(RetryTimerDelay, JitterCutsAFractionOfTheDelay) {
    auto half = [] { return 0.5; };
    // Attempt 1 is 2 s before jitter. Jitter 1.0 with a draw of 0.5 cuts 1 s; jitter 0.5 cuts 2 s
    // * 0.5 * 0.5, leaving 1.5 s.
    EXPECT_EQ(retryTimerDelay(1, seconds(1), seconds(30), 1.0, half), seconds(1));
    EXPECT_EQ(retryTimerDelay(1, seconds(1), seconds(30), 0.5, half), std::chrono::milliseconds(1500));
    // A draw of exactly 1 is drawn again.
    std::vector<double> draws = {1.0, 0.25};
    size_t i = 0;
    auto seq = [&] { return draws[i++]; };
    // Attempt 2 is 4 s; the draw 0.25 cuts 1 s of it. Using the rejected 1.0 would have left no
    // delay.
    EXPECT_EQ(retryTimerDelay(2, seconds(1), seconds(30), 1.0, seq), seconds(3));
    EXPECT_EQ(i, 2u);
    // Full jitter with the process source stays within (0, delay].
    for (int n = 0; n < 100; ++n) {
        Duration d = retryTimerDelay(3, seconds(1), seconds(30), 1.0, {});
        // The lower bound is strict because an accepted draw is below 1, so some of the 8 s
        // remains.
        EXPECT_GT(d, Duration::zero());
        EXPECT_LE(d, seconds(8));
    }
}

TEST(LockedRandSource, SeedMakesTheSequenceRepeat) {
    lockedRandSource a(42), b(42);
    for (int i = 0; i < 10; ++i) {
        int64_t x = a.Int63();
        EXPECT_GE(x, 0);
        EXPECT_EQ(x, b.Int63());
    }
    // Seeding again in mid-sequence must restart both sources alike.
    a.Seed(7);
    b.Seed(7);
    EXPECT_EQ(a.Float64(), b.Float64());
    double f = processRandSource().Float64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
}

// The options hold a pointer, so the clock must outlive the timer made from them.
RetryTimerOptions onClock(Clock& clock) {
    RetryTimerOptions o;
    o.clock = &clock;
    return o;
}

// Receives the next attempt once `d` of manual time has passed, checking that
// it is not offered a nanosecond earlier.
void expectAttemptAfter(ManualClock& clock, Chan<int>& attempts, Duration d, int want) {
    // Without this wait the clock could move before the task sets its timer, which would then fall
    // due too late.
    clock.WaitForTimers(1);
    clock.Advance(d - Duration(1));
    EXPECT_FALSE(attempts.TryRecv().has_value()) << "attempt " << want << " came early";
    // The pending timer shows that the task is still in its delay, not just slow to send.
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(Duration(1));
    auto got = attempts.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
}

TEST(RetryTimer, OffersAttemptsAfterExponentialDelays) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimerWithJitter(seconds(1), seconds(30), 0, done, onClock(clock));
    auto first = attempts->Recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 0);  // at once
    // Entry n - 1 is the delay before attempt n, as attempt 0 has none.
    const Duration delays[] = {seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)};
    for (int n = 1; n <= 6; ++n) expectAttemptAfter(clock, *attempts, delays[n - 1], n);
    done->Close();  // while the task waits the delay before attempt 7
    EXPECT_FALSE(attempts->Recv().has_value());
}

TEST(RetryTimer, JitterIsClampedWhenMade) {
    struct Case {
        double jitter;
        Duration want;  // delay before attempt 1 with every draw 0.5
    };
    // 2.5 is clamped to 1 and halves the 2 s delay; -1 is clamped to 0 and leaves it whole; 0.5 is
    // in range and cuts a quarter.
    const std::vector<Case> cases = {
        {2.5, seconds(1)}, {-1, seconds(2)}, {0.5, std::chrono::milliseconds(1500)}};
    for (const auto& c : cases) {
        ManualClock clock;
        auto done = std::make_shared<Signal>();
        RetryTimerOptions opts = onClock(clock);
        opts.random = [] { return 0.5; };
        auto attempts = newRetryTimerWithJitter(seconds(1), seconds(30), c.jitter, done, opts);
        ASSERT_EQ(attempts->Recv(), 0);
        expectAttemptAfter(clock, *attempts, c.want, 1);
        done->Close();
        EXPECT_FALSE(attempts->Recv().has_value());
    }
}

TEST(RetryTimer, DoneWhileWaitingForTheCallerClosesTheQueue) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimerSimple(done, onClock(clock));
    done->Close();
    // Nothing is taken: the task gives up offering attempt 0 and closes the queue.
    for (;;) {
        // Recv is empty once the queue is closed and drained, so the loop ends whether or not
        // attempt 0 got through.
        auto v = attempts->Recv();
        if (!v) break;
        EXPECT_EQ(*v, 0);  // an attempt already offered may still arrive
    }
    EXPECT_TRUE(attempts->IsClosed());
}

TEST(RetryTimer, ContextEndsTheTimerDuringADelay) {
    ManualClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto attempts = newRetryTimerWithJitter(seconds(1), seconds(30), 0, ctx, onClock(clock));
    ASSERT_EQ(attempts->Recv(), 0);
    // Makes sure the cancel arrives during the delay and not while attempt 1 is yet to be
    // scheduled.
    clock.WaitForTimers(1);
    cancel();
    EXPECT_FALSE(attempts->Recv().has_value());
}

}  // namespace
}  // namespace vorex
