/*
 * Checks timers, tickers and sleeps against a ManualClock, whose time moves just when a test calls
 * Advance, so exact due times can be asserted without waiting. In the single-threaded tests
 * Advance delivers what has come due and the test then polls the channel or looks at what the
 * callbacks recorded. Where another thread waits on the clock, WaitForTimers must come before
 * Advance so that the wait is registered first. One last test runs the real clock with short
 * delays.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"

namespace vorex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClock, AdvanceMovesBothReadings) {
    ManualClock clock;
    Time t0 = clock.Now();
    auto m0 = clock.Monotonic();
    EXPECT_EQ(t0, ManualClock::kDefaultStart);
    clock.Advance(seconds(90));
    EXPECT_EQ(clock.Now().Sub(t0), seconds(90));
    EXPECT_EQ(clock.Since(m0), seconds(90));
    clock.Advance(seconds(-5));  // time never goes back
    EXPECT_EQ(clock.Since(m0), seconds(90));
}

TEST(Timer, FiresOnceWhenDue) {
    ManualClock clock;
    Timer t = clock.NewTimer(seconds(10));
    clock.Advance(seconds(9));
    EXPECT_EQ(t.C()->TryRecv(), std::nullopt);
    clock.Advance(seconds(1));
    auto fired = t.C()->TryRecv();
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->Sub(ManualClock::kDefaultStart), seconds(10));  // the due time, not "later"
    clock.Advance(seconds(100));
    EXPECT_EQ(t.C()->TryRecv(), std::nullopt);
    EXPECT_FALSE(t.Stop());  // already fired
    // A fired timer is no longer pending, so it must not linger in the clock.
    EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Timer, StopAndReset) {
    ManualClock clock;
    Timer t = clock.NewTimer(seconds(5));
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(t.Stop());
    clock.Advance(seconds(10));
    EXPECT_EQ(t.C()->TryRecv(), std::nullopt);

    EXPECT_FALSE(t.Reset(seconds(3)));  // was not armed
    clock.Advance(seconds(2));
    // The clock stands at 12 s and the timer was due at 13 s, so Reset reports it as armed and
    // moves it to 15 s. Nothing may arrive at 14 s.
    EXPECT_TRUE(t.Reset(seconds(3)));  // re-armed from now: due at 5 s from here
    clock.Advance(seconds(2));
    EXPECT_EQ(t.C()->TryRecv(), std::nullopt);
    clock.Advance(seconds(1));
    EXPECT_TRUE(t.C()->TryRecv());

    // A fired but unread value is discarded by Reset: no stale tick.
    EXPECT_FALSE(t.Reset(seconds(1)));
    clock.Advance(seconds(1));
    EXPECT_EQ(t.C()->Len(), 1u);
    // The timer fired at 16 s and its value is unread. Reset returns false because nothing was
    // armed any more, and the channel must be empty afterwards.
    EXPECT_FALSE(t.Reset(seconds(5)));
    EXPECT_EQ(t.C()->TryRecv(), std::nullopt);
}

TEST(Timer, DestroyingStopsIt) {
    ManualClock clock;
    std::atomic<int> runs{0};
    {
        // The inner block ends the life of t before the clock moves, so the destructor alone has
        // to cancel the callback.
        Timer t = clock.AfterFunc(seconds(1), [&] { ++runs; });
        EXPECT_EQ(clock.PendingTimers(), 1u);
    }
    EXPECT_EQ(clock.PendingTimers(), 0u);
    clock.Advance(seconds(5));
    EXPECT_EQ(runs.load(), 0);
}

TEST(Timer, AfterFuncRunsInsideAdvanceInTimeOrder) {
    ManualClock clock;
    std::vector<int> order;
    std::vector<Time> at;
    auto record = [&](int n) {
        // n is copied because record's parameter is gone by the time the callback runs; the
        // vectors and the clock outlive it and are taken by reference.
        return [&, n] {
            order.push_back(n);
            at.push_back(clock.Now());
        };
    };
    // Created in the order 3, 1, 2, so that firing in creation order would fail the test.
    Timer c = clock.AfterFunc(seconds(3), record(3));
    Timer a = clock.AfterFunc(seconds(1), record(1));
    Timer b = clock.AfterFunc(seconds(2), record(2));
    EXPECT_EQ(a.C(), nullptr);
    clock.Advance(seconds(10));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(at.size(), 3u);
    // Inside a callback Now reads that timer's due time, 1, 2 or 3 s, not the 10 s target: Advance
    // steps through the due times.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at[i].Sub(ManualClock::kDefaultStart), seconds(i + 1));
}

TEST(Timer, FunctionsScheduledDuringAdvanceFireInTheSameAdvance) {
    ManualClock clock;
    int chain = 0;
    // Declared outside the callback because destroying a Timer stops it; a local one would be
    // cancelled as the callback returned. The callback runs at 1 s and arms this one for 2 s,
    // still within the same Advance.
    Timer second;
    Timer first = clock.AfterFunc(seconds(1), [&] {
        ++chain;
        second = clock.AfterFunc(seconds(1), [&] { ++chain; });
    });
    clock.Advance(seconds(2));
    EXPECT_EQ(chain, 2);
}

TEST(Timer, ThrowingFunctionDoesNotStopOthers) {
    ManualClock clock;
    int ran = 0;
    // Due before the good timer, so the exception is thrown first. It must not escape from Advance
    // either, or the test itself would fail.
    Timer bad = clock.AfterFunc(seconds(1), [] { throw std::runtime_error("boom"); });
    Timer good = clock.AfterFunc(seconds(2), [&] { ++ran; });
    clock.Advance(seconds(3));
    EXPECT_EQ(ran, 1);
}

TEST(Timer, ZeroDelayFiresAtNextAdvance) {
    ManualClock clock;
    Timer t = clock.NewTimer(Duration::zero());
    // A zero delay does not fire on creation; it takes an Advance, even one of zero length.
    EXPECT_EQ(t.C()->TryRecv(), std::nullopt);
    clock.Advance(Duration::zero());
    EXPECT_TRUE(t.C()->TryRecv());
}

TEST(Ticker, TicksEveryPeriodWithoutDrift) {
    ManualClock clock;
    Ticker k = clock.NewTicker(seconds(10));
    std::vector<Duration> ticks;
    for (int i = 0; i < 5; ++i) {
        // 4 + 6 makes one period per round, so an Advance that stops short of the due time must
        // not shift the schedule.
        clock.Advance(seconds(4));
        clock.Advance(seconds(6));
        auto t = k.C()->TryRecv();
        ASSERT_TRUE(t) << "tick " << i;
        ticks.push_back(t->Sub(ManualClock::kDefaultStart));
    }
    EXPECT_EQ(ticks,
              (std::vector<Duration>{seconds(10), seconds(20), seconds(30), seconds(40), seconds(50)}));
}

TEST(Ticker, SlowReaderLosesTicksNotTheClock) {
    ManualClock clock;
    Ticker k = clock.NewTicker(seconds(1));
    clock.Advance(seconds(5));  // five ticks, one slot
    EXPECT_EQ(k.C()->Len(), 1u);
    // The first tick keeps the slot and those of 2 to 5 s are dropped. The schedule runs on
    // regardless, so the next tick read is that of 6 s.
    EXPECT_EQ(k.C()->TryRecv()->Sub(ManualClock::kDefaultStart), seconds(1));
    EXPECT_EQ(k.C()->TryRecv(), std::nullopt);
    clock.Advance(seconds(1));
    EXPECT_EQ(k.C()->TryRecv()->Sub(ManualClock::kDefaultStart), seconds(6));
}

TEST(Ticker, StopResetAndBadPeriod) {
    ManualClock clock;
    Ticker k = clock.NewTicker(seconds(1));
    clock.Advance(seconds(1));
    k.Stop();
    EXPECT_EQ(k.C()->TryRecv(), std::nullopt);  // the unread tick is gone too
    clock.Advance(seconds(5));
    EXPECT_EQ(k.C()->TryRecv(), std::nullopt);
    // Restarts the stopped ticker from the current 6 s with the new period: nothing at 7 s, a tick
    // at 8 s.
    k.Reset(seconds(2));
    clock.Advance(seconds(1));
    EXPECT_EQ(k.C()->TryRecv(), std::nullopt);
    clock.Advance(seconds(1));
    EXPECT_TRUE(k.C()->TryRecv());
    EXPECT_THROW(clock.NewTicker(Duration::zero()), std::invalid_argument);
    EXPECT_THROW(k.Reset(seconds(-1)), std::invalid_argument);
}

TEST(ManualClock, BlockedWaitersWakeWhenAdvanced) {
    ManualClock clock;
    Signal slept, cancelled;
    Signal cancel;
    std::atomic<bool> fullSleep{false}, cancelResult{true};
    std::thread sleeper([&] {
        clock.Sleep(seconds(30));
        fullSleep = true;
        slept.Close();
    });
    std::thread interrupted([&] {
        cancelResult = clock.Sleep(seconds(60), cancel);
        cancelled.Close();
    });
    // Without this, Advance could run before a sleeper has registered; its deadline would then be
    // counted from the later time and the waits below could hang.
    clock.WaitForTimers(2);  // both are parked on the clock now
    clock.Advance(seconds(29));
    EXPECT_FALSE(slept.IsClosed());
    clock.Advance(seconds(1));
    slept.Wait();
    EXPECT_TRUE(fullSleep.load());
    // The clock stands at 30 s, so the 60 s sleep is not due and just the signal can end it; false
    // reports the interruption.
    cancel.Close();
    cancelled.Wait();
    EXPECT_FALSE(cancelResult.load());
    sleeper.join();
    interrupted.join();
    EXPECT_EQ(clock.PendingTimers(), 0u);  // the cancelled sleep left nothing behind
}

TEST(ManualClock, TimerChannelInSelectGivesClockDrivenTimeouts) {
    ManualClock clock;
    auto data = MakeChan<int>(0);
    std::atomic<int> outcome{99};
    std::thread waiter([&] {
        Timer timeout = clock.NewTimer(seconds(5));
        RecvCase<int> d(data);
        RecvCase<Time> t(timeout.C());
        outcome = Select({&d, &t});
    });
    // The timer is created on the other thread. If the clock moved first, the timer would be due
    // at 10 s and the join would hang.
    clock.WaitForTimers(1);
    clock.Advance(seconds(5));
    waiter.join();
    // data has no sender, so just the timer case, position 1, can fire.
    EXPECT_EQ(outcome.load(), 1);
}

TEST(ManualClock, AfterDeliversOnce) {
    ManualClock clock;
    auto ch = clock.After(seconds(2));
    clock.Advance(seconds(1));
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
    clock.Advance(seconds(1));
    EXPECT_TRUE(ch->TryRecv());
}

TEST(RealClock, ShortTimerAndSleep) {
    Clock& clock = realClock();
    EXPECT_GT(clock.Now().Unix(), 1577836800);  // after 2020
    auto start = clock.Monotonic();
    Timer t = clock.NewTimer(milliseconds(5));
    EXPECT_TRUE(t.C()->RecvFor(seconds(10)));
    // Checks a lower bound, since a busy machine may wake the thread late. The 10 s limits are
    // there to stop a hang, not to measure.
    EXPECT_GE(clock.Since(start), milliseconds(5));
    Signal cancel;
    cancel.Close();
    EXPECT_FALSE(clock.Sleep(seconds(10), cancel));  // returns at once
    std::atomic<bool> ran{false};
    Signal done;
    // Declared after ran and done so that it is destroyed before them, as its callback refers to
    // both.
    Timer f = clock.AfterFunc(milliseconds(1), [&] {
        ran = true;
        done.Close();
    });
    EXPECT_TRUE(done.WaitFor(seconds(10)));
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace vorex
