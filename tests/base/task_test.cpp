#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"

namespace vorex {
namespace {

using std::chrono::seconds;

// A number unique to each thread ever started; unlike thread ids, which the
// system hands out again once a thread has ended.
int threadSerial() {
    static std::atomic<int> next{0};
    thread_local int serial = ++next;
    return serial;
}

template <class Pred>
void waitUntil(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

TEST(TaskPool, ReusesAnIdleThread) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    int first = 0, second = 0;
    Signal ran1, ran2;
    pool.Go([&] {
        first = threadSerial();
        ran1.Close();
    });
    ran1.Wait();
    clock.WaitForTimers(1);  // the thread is idle and waiting for work
    EXPECT_EQ(pool.IdleThreads(), 1u);
    pool.Go([&] {
        second = threadSerial();
        ran2.Close();
    });
    ran2.Wait();
    EXPECT_EQ(first, second);
    EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, GrowsWhenEveryThreadIsBlocked) {
    constexpr int kTasks = 16;
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    Signal release;
    WaitGroup started, finished;
    std::mutex mu;
    std::set<std::thread::id> ids;
    started.Add(kTasks);
    finished.Add(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        pool.Go([&] {
            {
                std::lock_guard<std::mutex> l(mu);
                ids.insert(std::this_thread::get_id());
            }
            started.Done();
            release.Wait();  // blocks until every task has started
            finished.Done();
        });
    }
    started.Wait();  // would hang if a blocked task kept another from starting
    EXPECT_EQ(pool.Threads(), static_cast<size_t>(kTasks));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));
    release.Close();
    finished.Wait();
}

TEST(TaskPool, IdleThreadsExpireAfterTheTimeout) {
    ManualClock clock;
    TaskPool pool(seconds(30), clock);
    Signal ran;
    int first = 0, later = 0;
    pool.Go([&] {
        first = threadSerial();
        ran.Close();
    });
    ran.Wait();
    clock.WaitForTimers(1);
    clock.Advance(seconds(29));
    EXPECT_EQ(pool.IdleThreads(), 1u);
    clock.Advance(seconds(1));
    EXPECT_EQ(pool.IdleThreads(), 0u);  // expired inside Advance

    Signal ran2;
    pool.Go([&] {
        later = threadSerial();
        ran2.Close();
    });
    ran2.Wait();
    EXPECT_NE(first, later);  // a new thread, not the expired one
}

TEST(TaskPool, IdleThreadsOfTheRealClockExpire) {
    // The real clock's idle wait is the thread's own timed wait.
    TaskPool pool(std::chrono::milliseconds(20), realClock());
    Signal ran;
    pool.Go([&] { ran.Close(); });
    ran.Wait();
    waitUntil([&] { return pool.IdleThreads() == 1; });
    waitUntil([&] { return pool.Threads() == 0; });
    EXPECT_EQ(pool.IdleThreads(), 0u);
}

TEST(TaskPool, SetIdleTimeoutAppliesToNextIdlePeriod) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    pool.SetIdleTimeout(seconds(5));
    Signal ran;
    pool.Go([&] { ran.Close(); });
    ran.Wait();
    clock.WaitForTimers(1);
    clock.Advance(seconds(5));
    EXPECT_EQ(pool.IdleThreads(), 0u);
}

TEST(TaskPool, EscapingExceptionIsLoggedAndThePoolGoesOn) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    Signal after;
    pool.Go([] { throw std::runtime_error("task failure for the test"); });
    pool.Go([] { throw 42; });
    pool.Go([&] { after.Close(); });
    after.Wait();
    // Every thread, the throwing tasks' included, comes back as an idle thread.
    waitUntil([&] { return pool.IdleThreads() == pool.Threads(); });
    EXPECT_GE(pool.Threads(), 1u);
}

TEST(TaskPool, DestructorWaitsForRunningTasks) {
    std::atomic<int> done{0};
    {
        ManualClock clock;
        TaskPool pool(seconds(60), clock);
        for (int i = 0; i < 8; ++i) {
            pool.Go([&] {
                std::this_thread::yield();
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 8);
}

TEST(TaskPool, TasksStartedFromTasks) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    WaitGroup wg;
    std::atomic<int> n{0};
    wg.Add(1);
    pool.Go([&] {
        for (int i = 0; i < 10; ++i) {
            wg.Add(1);
            pool.Go([&] {
                ++n;
                wg.Done();
            });
        }
        wg.Done();
    });
    wg.Wait();
    EXPECT_EQ(n.load(), 10);
}

// Every waits until all the calls in `group` have started (or ten seconds
// have passed): true when they all did, which needs them side by side.
bool waitForAll(std::atomic<int>& started, int group) {
    started++;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (started.load() < group && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return started.load() >= group;
}

TEST(GoEach, RunsEveryCallOnceSideBySideWithTheCaller) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    for (int n : {0, 1, 2, 5}) {
        SCOPED_TRACE(n);
        std::atomic<int> started{0};
        const auto count = static_cast<size_t>(n);
        std::vector<std::atomic<int>> calls(count);
        std::vector<std::thread::id> ran(count);
        std::vector<char> sawAll(count, 0);
        pool.GoEach(size_t(n), [&](size_t i) {
            calls[i]++;
            ran[i] = std::this_thread::get_id();
            sawAll[i] = waitForAll(started, n);
        });
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(calls[size_t(i)].load(), 1) << i;
            EXPECT_TRUE(sawAll[size_t(i)]) << i;
            // Every call blocks until all have started: the caller takes only the first.
            EXPECT_EQ(ran[size_t(i)] == std::this_thread::get_id(), i == 0) << i;
        }
    }
}

TEST(GoEach, OneCallStartsNoThread) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    std::thread::id ran;
    pool.GoEach(1, [&](size_t) { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(GoEach, AThrowIsRethrownOnceEveryCallHasReturned) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    constexpr int kCalls = 4;
    std::atomic<int> started{0};
    std::vector<std::atomic<bool>> done(kCalls);
    EXPECT_THROW(pool.GoEach(kCalls,
                             [&](size_t i) {
                                 waitForAll(started, kCalls);
                                 if (i == 2) throw std::runtime_error("call failed");
                                 std::this_thread::yield();
                                 done[i] = true;
                             }),
                 std::runtime_error);
    for (size_t i = 0; i < kCalls; i++) EXPECT_EQ(done[i].load(), i != 2) << i;
}

// Within the inline time the caller runs every call itself and wakes no thread.
TEST(GoEach, ShortCallsRunOnTheCallerWithinTheInlineTime) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    std::vector<std::thread::id> ran(4);
    pool.GoEach(ran.size(), [&](size_t i) { ran[i] = std::this_thread::get_id(); }, seconds(1));
    for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(pool.Threads(), 0u);
}

// Once the inline time has passed, the calls left go side by side: calls 1
// and 2 wait for each other, which would hang on the caller alone.
TEST(GoEach, CallsLeftAfterTheInlineTimeGoSideBySide) {
    ManualClock clock;
    TaskPool pool(seconds(60), clock);
    std::atomic<int> started{0};
    std::vector<char> sawBoth(3, 0);
    std::thread::id first;
    pool.GoEach(
        3,
        [&](size_t i) {
            if (i == 0) {
                first = std::this_thread::get_id();
                clock.Advance(std::chrono::milliseconds(300));  // a slow drive
                return;
            }
            sawBoth[i] = waitForAll(started, 2);
        },
        std::chrono::milliseconds(200));
    EXPECT_EQ(first, std::this_thread::get_id());
    EXPECT_TRUE(sawBoth[1]);
    EXPECT_TRUE(sawBoth[2]);
}

// Helpers that arrive after the call has returned find nothing left and
// touch none of its state (the sanitizer builds check the last part).
TEST(GoEach, LateHelpersFindNothingLeft) {
    TaskPool pool(std::chrono::milliseconds(50), realClock());
    std::atomic<int> total{0};
    for (int round = 0; round < 500; round++) {
        std::vector<int> slots(3, 0);
        pool.GoEach(slots.size(), [&](size_t i) {
            slots[i]++;
            total++;
        });
        for (int v : slots) ASSERT_EQ(v, 1);
    }
    EXPECT_EQ(total.load(), 1500);
}

// Idle deadlines that pass while a task is being handed over lose no task.
TEST(TaskPool, ExpiryRacingAHandOffLosesNoTask) {
    constexpr int kTasks = 2000;
    std::atomic<int> ran{0};
    {
        TaskPool pool(std::chrono::microseconds(20), realClock());
        WaitGroup wg;
        wg.Add(kTasks);
        for (int i = 0; i < kTasks; i++) {
            pool.Go([&] {
                ran++;
                wg.Done();
            });
            if (i % 7 == 0) std::this_thread::yield();
        }
        wg.Wait();
    }
    EXPECT_EQ(ran.load(), kTasks);
}

TEST(Go, RunsOnTheGlobalPool) {
    Signal ran;
    go([&] { ran.Close(); });
    EXPECT_TRUE(ran.WaitFor(seconds(10)));
    EXPECT_GE(TaskPool::Global().Threads(), 1u);
}

// ---- sync primitives ----

TEST(WaitGroup, WaitsForEveryTask) {
    WaitGroup wg;
    std::atomic<int> n{0};
    for (int i = 0; i < 20; ++i) wg.Go([&] { ++n; });
    wg.Go([] { throw std::runtime_error("a failing task still counts as done"); });
    wg.Wait();
    EXPECT_EQ(n.load(), 20);
    wg.Wait();  // zero: returns at once
    EXPECT_TRUE(wg.WaitFor(Duration::zero()));
    wg.Add(1);
    EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
    wg.Done();
}

// A task's captures are gone when Wait returns: they often point into the
// waiter's frame (or at globals the process is about to destroy).
TEST(WaitGroup, CapturesReleasedBeforeWaitReturns) {
    struct Witness {
        std::atomic<int>* alive;
        explicit Witness(std::atomic<int>* a) : alive(a) { ++*alive; }
        Witness(const Witness& o) : alive(o.alive) { ++*alive; }
        ~Witness() { --*alive; }
    };
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> alive{0};
        WaitGroup wg;
        {
            Witness w(&alive);
            for (int i = 0; i < 4; ++i) wg.Go([w] { (void)w; });
        }
        wg.Wait();
        ASSERT_EQ(alive.load(), 0) << "round " << round;
    }
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WaitGroup wg;
    EXPECT_DEATH(wg.Done(), "below zero");
}

TEST(Once, RunsExactlyOnceUnderRaces) {
    for (int round = 0; round < 20; ++round) {
        Once once;
        std::atomic<int> calls{0};
        std::atomic<int> sawDone{0};
        std::vector<std::thread> threads;
        Signal start;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                start.Wait();
                once.Do([&] { ++calls; });
                // Every caller returns only after the function has finished.
                if (calls.load() == 1) ++sawDone;
            });
        }
        start.Close();
        for (auto& t : threads) t.join();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(sawDone.load(), 8);
        EXPECT_TRUE(once.IsDone());
    }
}

TEST(Once, ThrowingCallCountsAsDone) {
    Once once;
    EXPECT_THROW(once.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
    int calls = 0;
    once.Do([&] { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Signal, CloseIsIdempotentAndWakesWaiters) {
    Signal s;
    EXPECT_FALSE(s.IsClosed());
    EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            s.Wait();
            ++woke;
        });
    }
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(s.Close());
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 4);
    EXPECT_TRUE(s.WaitFor(seconds(100)));  // closed: at once
    EXPECT_TRUE(s.IsClosed());
}

}  // namespace
}  // namespace vorex
