/*
 * Tests the read-write lock LRWMutex through its timed, plain and guard-held calls, and
 * LockSource, which tells where a lock was asked for. The lock's state is one integer: 0 when
 * free, -1 with a writer, and the number of readers otherwise. LRWMutexTestPeer reads it along
 * with the stored identity and source, so the tests see what a refused call leaves behind. Tests
 * of waiting put the lock call on a second task and move a ManualClock by hand, which works only
 * if a timer is armed before each step.
 */
#include "pelta/lrwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "base/task.h"
#include "pelta/clock_wait.h"

namespace vorex::pelta {

// Gives the tests a view of state_, id_ and source_. The accessors take the mutex's guard
// themselves, so call them only when the calling thread does not hold it.
struct LRWMutexTestPeer {
    static int64_t state(LRWMutex& m) {
        std::lock_guard<ShortMutex> l(m.guard_);
        return m.state_;
    }
    static std::string id(LRWMutex& m) {
        std::lock_guard<ShortMutex> l(m.guard_);
        return m.id_;
    }
    static std::string source(LRWMutex& m) {
        std::lock_guard<ShortMutex> l(m.guard_);
        return m.source_.String();
    }
};

// A lock source from a function of this package, so its name is known.
LockSource sourceHere(std::string_view drop = {}) {
    // current() stands in the body and not in a default argument, so it names sourceHere and not
    // the caller. The function is also kept out of the unnamed namespace, which could otherwise
    // show up in the printed name.
    return LockSource::At(std::source_location::current(), drop);
}

namespace {

using std::chrono::milliseconds;
using Peer = LRWMutexTestPeer;

// Real time allowed for a waiting task to finish, so that a wait that never ends fails the test
// instead of hanging it.
constexpr Duration kHardLimit = std::chrono::seconds(20);

// Starting points for the tables below. As state values they are 0, -1, 1 and 3.
enum class Held { Free, Write, OneRead, ThreeReads };

// Takes the locks for h and leaves them held. With a zero time-out each call succeeds or fails at
// once, so Write needs a mutex that is free.
void hold(LRWMutex& m, Held h) {
    switch (h) {
    case Held::Free:
        break;
    case Held::Write:
        ASSERT_TRUE(m.GetLock("w", LockSource(), Duration::zero()));
        break;
    case Held::OneRead:
        ASSERT_TRUE(m.GetRLock("r", LockSource(), Duration::zero()));
        break;
    case Held::ThreeReads:
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.GetRLock("r", LockSource(), Duration::zero()));
        break;
    }
}

// Covers each mix of holder and request that matters. For {OneRead, false, true, 2} one reader
// holds the lock, a second asks, is granted, and the state goes from 1 to 2. A refused request
// leaves the state as it was.
TEST(LRWMutex, ZeroTimeOutIsOneTryOverEveryState) {
    struct Case {
        Held held;
        bool write;
        bool want;
        int64_t stateAfter;
    };
    const std::vector<Case> cases = {
        {Held::Free, true, true, -1},      {Held::Free, false, true, 1},
        {Held::OneRead, false, true, 2},   {Held::OneRead, true, false, 1},
        {Held::ThreeReads, true, false, 3}, {Held::Write, true, false, -1},
        {Held::Write, false, false, -1},
    };
    ManualClock clock;  // never advanced: a second try would hang the test
    for (const auto& c : cases) {
        LRWMutex m(Context(), clock);
        hold(m, c.held);
        bool got = c.write ? m.GetLock("id", LockSource(), Duration::zero())
                           : m.GetRLock("id", LockSource(), Duration::zero());
        EXPECT_EQ(got, c.want) << static_cast<int>(c.held) << " write=" << c.write;
        EXPECT_EQ(Peer::state(m), c.stateAfter) << static_cast<int>(c.held) << " write=" << c.write;
        EXPECT_EQ(clock.PendingTimers(), 0u) << "no retry timer for a zero time-out";
    }
}

TEST(LRWMutex, ReleasingWhatIsNotHeldAbortsAndChangesNothing) {
    struct Case {
        Held held;
        bool write;  // Unlock when true, RUnlock otherwise
        int64_t state;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Held::Free, true, 0, "Trying to Unlock() while no Lock() is active"},
        {Held::OneRead, true, 1, "Trying to Unlock() while no Lock() is active"},
        {Held::Free, false, 0, "Trying to RUnlock() while no RLock() is active"},
        {Held::Write, false, -1, "Trying to RUnlock() while no RLock() is active"},
    };
    for (const auto& c : cases) {
        LRWMutex m;
        hold(m, c.held);
        // The abort arrives as a CriticalError. ADD_FAILURE does not throw, so a missing abort is
        // recorded and the state is still compared below.
        try {
            c.write ? m.Unlock() : m.RUnlock();
            ADD_FAILURE() << "no abort for " << c.message;
        } catch (const CriticalError& e) {
            EXPECT_EQ(e.err().Message(), c.message);
        }
        // A refused release must not touch the count: RUnlock against a writer leaves -1, not -2
        // or 0.
        EXPECT_EQ(Peer::state(m), c.state);
    }
}

// Each RUnlock takes off one reader, 3 to 2 to 1 to 0, and the writer can get in only at 0. Unlock
// then brings -1 back to 0.
TEST(LRWMutex, ReleasesFollowTheStateTable) {
    LRWMutex m;
    hold(m, Held::ThreeReads);
    m.RUnlock();
    EXPECT_EQ(Peer::state(m), 2);
    m.RUnlock();
    m.RUnlock();
    EXPECT_EQ(Peer::state(m), 0);
    hold(m, Held::Write);
    m.Unlock();
    EXPECT_EQ(Peer::state(m), 0);
}

TEST(LRWMutex, ForceUnlockFreesThreeReaders) {
    LRWMutex m;
    hold(m, Held::ThreeReads);
    // One call clears all three readers, where RUnlock would be needed three times.
    m.ForceUnlock();
    EXPECT_EQ(Peer::state(m), 0);
    // The former readers have nothing left to release, so a late RUnlock aborts like one on a free
    // mutex.
    EXPECT_THROW(m.RUnlock(), CriticalError);
    hold(m, Held::Write);
    m.ForceUnlock();
    EXPECT_TRUE(m.GetLock("again", LockSource(), Duration::zero()));
}

// A mutex under an outside guard: the Held operations run with the guard
// held and follow the same state table as the others, which take the guard.
TEST(LRWMutex, GuardedMutexSharesItsStateWithTheHeldOperations) {
    // Declared before m because m is given its address: locals are destroyed in reverse order, so
    // the guard outlives the mutex.
    ShortMutex guard;
    LRWMutex m(Context(), realClock(), &guard);
    const LockSource src("[t.go:3:g()]");
    {
        std::lock_guard<ShortMutex> l(guard);
        EXPECT_TRUE(m.TryLockHeld("w", src));
        EXPECT_FALSE(m.TryRLockHeld("r", src));
        // The Held releases report that there was nothing to release by returning false, where
        // Unlock and RUnlock abort.
        EXPECT_FALSE(m.TryRUnlockHeld());
    }
    // The writer is "w", but the refused read try came later and left its own identity.
    EXPECT_EQ(LRWMutexTestPeer::id(m), "r");
    EXPECT_FALSE(m.TryLock("w2", src));
    EXPECT_FALSE(m.GetRLock("r2", src, Duration::zero()));
    {
        std::lock_guard<ShortMutex> l(guard);
        EXPECT_TRUE(m.TryUnlockHeld());
        EXPECT_FALSE(m.TryUnlockHeld());
        EXPECT_TRUE(m.TryRLockHeld("r3", src));
        EXPECT_TRUE(m.TryRLockHeld("r4", src));
    }
    EXPECT_EQ(LRWMutexTestPeer::state(m), 2);
    // The call that takes the guard itself lowers the same count, from 2 to 1, and ForceUnlockHeld
    // then clears the reader that is left.
    m.RUnlock();
    {
        std::lock_guard<ShortMutex> l(guard);
        m.ForceUnlockHeld();
    }
    EXPECT_EQ(LRWMutexTestPeer::state(m), 0);
    EXPECT_TRUE(m.GetLock("w3", src, Duration::zero()));
    m.Unlock();
}

// The write lock from the first call is held throughout, so each later read try is refused and
// still overwrites the identity and source. The two fields therefore name the latest try, not the
// holder.
TEST(LRWMutex, EveryTryStoresItsIdentityAndSource) {
    LRWMutex m;
    ASSERT_TRUE(m.GetLock("first", LockSource("[a.cpp:1:f()]"), Duration::zero()));
    EXPECT_FALSE(m.GetRLock("second", LockSource("[b.cpp:2:g()]"), Duration::zero()));
    EXPECT_EQ(Peer::id(m), "second");
    EXPECT_EQ(Peer::source(m), "[b.cpp:2:g()]");
    // A call site over a text, a call site over a call site, a text over a
    // call site: each try's own source is what stays.
    const auto here = std::source_location::current();
    EXPECT_FALSE(m.GetRLock("third", LockSource::At(here), Duration::zero()));
    const std::string site = LockSource::At(here).String();
    EXPECT_EQ(Peer::source(m), site);
    // Makes sure the stored text really changed, and that the check above did not match the old
    // one.
    EXPECT_NE(site, "[b.cpp:2:g()]");
    EXPECT_FALSE(m.GetRLock("fourth", LockSource::At(here), Duration::zero()));
    EXPECT_EQ(Peer::source(m), site);
    EXPECT_FALSE(m.GetRLock("fifth", LockSource("[c.cpp:3:h()]"), Duration::zero()));
    EXPECT_EQ(Peer::source(m), "[c.cpp:3:h()]");
    // An empty source replaces the stored one too and prints as a placeholder.
    EXPECT_FALSE(m.GetRLock("sixth", LockSource(), Duration::zero()));
    EXPECT_EQ(Peer::source(m), "[<unknown>:0:()]");
}

// Lock and RLock take no identity, so the one from the last named try stays, even though that was
// a read lock and has been released.
TEST(LRWMutex, PlainLockReusesTheStoredIdentity) {
    LRWMutex m;
    EXPECT_TRUE(m.GetRLock("stored", LockSource("[s.cpp:3:h()]"), Duration::zero()));
    m.RUnlock();
    m.Lock();
    EXPECT_EQ(Peer::state(m), -1);
    EXPECT_EQ(Peer::id(m), "stored");
    EXPECT_EQ(Peer::source(m), "[s.cpp:3:h()]");
    m.Unlock();
    m.RLock();
    m.RLock();
    EXPECT_EQ(Peer::state(m), 2);
}

// A waiting call notices a release only at its next timed try. That is why the clock has to be
// advanced once more after Unlock before the reader can finish.
TEST(LRWMutex, WaitingReaderGetsTheLockAtTheNextTryAfterUnlock) {
    ManualClock clock;
    LRWMutex m(Context(), clock);
    hold(m, Held::Write);
    Signal finished;
    std::atomic<bool> got{false};
    go([&] {
        // got is written before finished closes, so the test may read it once its wait on finished
        // has succeeded.
        got = m.GetRLock("reader", LockSource(), std::chrono::seconds(1));
        finished.Close();
    });
    clock.WaitForTimers(1);  // the reader waits for its first retry
    // Each retry delay is shorter than lockRetryCap, so one step of that size fires the armed
    // timer.
    clock.Advance(lockRetryCap);
    clock.WaitForTimers(1);  // it tried again and waits once more
    EXPECT_FALSE(finished.IsClosed());
    m.Unlock();
    clock.Advance(lockRetryCap);
    ASSERT_TRUE(finished.WaitFor(kHardLimit));
    EXPECT_TRUE(got);
    EXPECT_EQ(Peer::state(m), 1);
}

// With a time-out of 25 ms and steps of 10 ms, the tries at 10 and 20 ms fail and wait again, and
// the one at 30 ms is the first past the limit and ends the wait.
TEST(LRWMutex, WaitEndsAtTheFirstFailedTryAtOrAfterTheTimeOut) {
    ManualClock clock;
    LRWMutex m(Context(), clock);
    hold(m, Held::Write);
    Signal finished;
    // Starts as true, so the false expected at the end can only come from GetLock.
    std::atomic<bool> got{true};
    go([&] {
        got = m.GetLock("late", LockSource(), milliseconds(25));
        finished.Close();
    });
    // Every delay is below 10 ms, so 10 ms steps give one try each.
    Duration passed{};
    while (!finished.IsClosed()) {
        // After a step the task either arms its next timer or finishes. Advancing before one of
        // the two has happened could move the clock while nothing is waiting on it.
        ASSERT_TRUE(timerArmedOrFinished(clock, finished));
        if (finished.IsClosed()) break;
        EXPECT_LT(passed, milliseconds(40)) << "the wait outlived its time-out by more than a delay";
        clock.Advance(lockRetryCap);
        passed += lockRetryCap;
        // Ends the loop when the wait does not, so that the bounded wait below reports the
        // failure.
        if (passed >= milliseconds(60)) break;
    }
    ASSERT_TRUE(finished.WaitFor(kHardLimit));
    EXPECT_FALSE(got);
    EXPECT_GE(passed, milliseconds(20));
    EXPECT_EQ(Peer::state(m), -1);
}

TEST(LRWMutex, ManyReadersShareAndAWriterIsExcluded) {
    LRWMutex m;
    constexpr int kReaders = 16;
    WaitGroup wg;
    std::atomic<int> granted{0};
    for (int i = 0; i < kReaders; ++i) {
        wg.Go([&] {
            if (m.GetRLock("r", LockSource(), std::chrono::seconds(5))) ++granted;
        });
    }
    wg.Wait();
    EXPECT_EQ(granted, kReaders);
    // The state is 16 here, so the writer retries until its 30 ms are over. Only after 16 releases
    // does the single try below succeed.
    EXPECT_FALSE(m.GetLock("w", LockSource(), milliseconds(30)));
    for (int i = 0; i < kReaders; ++i) m.RUnlock();
    EXPECT_TRUE(m.GetLock("w", LockSource(), Duration::zero()));
}

TEST(LRWMutex, WritersExcludeEachOtherUnderContention) {
    LRWMutex m;
    constexpr int kTasks = 8, kRounds = 50;
    std::atomic<int> inside{0}, overlaps{0};
    WaitGroup wg;
    for (int t = 0; t < kTasks; ++t) {
        wg.Go([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A time-out skips the round without failing the test: exclusion is what is
                // checked, not that all 8 * 50 = 400 rounds got the lock.
                if (!m.GetLock("w", LockSource(), std::chrono::seconds(30))) continue;
                // fetch_add returns the count from before the call, so anything but 0 means
                // another writer was inside. The counters are atomic so that a broken lock shows
                // up as an overlap and not as a data race.
                if (inside.fetch_add(1) != 0) ++overlaps;
                inside.fetch_sub(1);
                m.Unlock();
            }
        });
    }
    ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(60)));
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(Peer::state(m), 0);
}

// The drlocker's Lock and Unlock act as RLock and RUnlock: two Locks in a row both succeed and
// count to 2, and one Unlock too many aborts with the RUnlock message.
TEST(LRWMutex, DRLockerIsAReadLock) {
    LRWMutex m;
    drlocker r = m.DRLocker();
    r.Lock();
    r.Lock();
    EXPECT_EQ(Peer::state(m), 2);
    r.Unlock();
    r.Unlock();
    try {
        r.Unlock();
        ADD_FAILURE() << "no abort";
    } catch (const CriticalError& e) {
        EXPECT_EQ(e.err().Message(), "Trying to RUnlock() while no RLock() is active");
    }
}

TEST(LockSource, FormatsFileLineAndFunction) {
    std::string full = sourceHere().String();
    // Only the start and the end of the text are compared, so the line number in between may
    // change when sourceHere moves within the file.
    EXPECT_TRUE(full.starts_with("[lrwmutex_test.cpp:")) << full;
    EXPECT_TRUE(full.ends_with(":vorex::pelta::sourceHere()]")) << full;
    EXPECT_TRUE(sourceHere("vorex::").String().ends_with(":pelta::sourceHere()]"));
    EXPECT_TRUE(sourceHere("other::").String().ends_with(":vorex::pelta::sourceHere()]"));
    EXPECT_EQ(LockSource().String(), "[<unknown>:0:()]");
    EXPECT_EQ(LockSource("[peer.cpp:7:x()]").String(), "[peer.cpp:7:x()]");
}

}  // namespace
}  // namespace vorex::pelta
