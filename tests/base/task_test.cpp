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
