/*
 * Checks the namespace lock map in its two forms: a local one that keeps counted entries in
 * sharded tables, and a distributed one that passes requests to lock servers, played here by
 * in-process fakes. A test takes lock instances from a map, drives them through grant, refusal and
 * release, then looks into the tables or the fakes' records to see that nothing was left over.
 * Conflicts are mostly provoked with a single-try time-out, which needs no second task. Where a
 * waiter must be caught midway, it runs on a manual clock that moves after the waiter has armed
 * its timer.
 */
#include "cmd/nslock/namespace_lock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <set>

#include "base/strings.h"
#include "base/task.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "lokra/fake_locker.h"
#include "pelta/clock_wait.h"

namespace vorex {

// Looks inside a map under each shard's own lockMapMutex. The shards are locked one after another,
// not together, so a total over the map is exact only while no other task locks or releases names.
struct NSLockMapTestPeer {
    // The entries in use; idle ones hold no lock and do not count.
    static size_t entries(nsLockMap& m) {
        size_t n = 0;
        for (auto& sh : m.shards_) {
            std::lock_guard<ShortMutex> l(sh.lockMapMutex);
            // A negative idleSlot marks an entry in use; an idle entry has a slot of zero or more
            // and is left out.
            for (auto& [k, e] : sh.lockMap) n += e->idleSlot < 0 ? 1 : 0;
        }
        return n;
    }
    // Every entry of the table, idle ones included.
    static size_t tableSize(nsLockMap& m) {
        size_t n = 0;
        for (auto& sh : m.shards_) {
            std::lock_guard<ShortMutex> l(sh.lockMapMutex);
            n += sh.lockMap.size();
        }
        return n;
    }
    static size_t maxIdle() { return nsLockMap::maxIdleEntries * nsLockMap::shardCount; }
    // The count of (volume, path); 0 when absent.
    static uint64_t ref(nsLockMap& m, std::string_view volume, std::string_view path) {
        // The name is built and its shard picked by the map's own functions; a name made another
        // way could be looked up in the wrong shard and read as absent.
        auto name = m.key(volume, path);
        auto& sh = m.shardOf(name);
        std::lock_guard<ShortMutex> l(sh.lockMapMutex);
        auto it = sh.lockMap.find(name);
        return it == sh.lockMap.end() ? 0 : it->second->ref;
    }
    // Forces a count that a test could not reach by locking. The name must be in the table,
    // because the result of find is used without a check for the end.
    static void setRef(nsLockMap& m, std::string_view volume, std::string_view path, uint64_t ref) {
        auto name = m.key(volume, path);
        auto& sh = m.shardOf(name);
        std::lock_guard<ShortMutex> l(sh.lockMapMutex);
        sh.lockMap.find(name)->second->ref = ref;
    }
};

namespace {

using Peer = NSLockMapTestPeer;
using lokra::FakeLocker;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kHardLimit = seconds(20);

// A time-out that allows exactly one try.
struct OneTry : dynamicTimeout {
    OneTry() : dynamicTimeout(Duration::zero(), Duration::zero()) {}
};

// A distributed map over two in-process lock servers that act as lock tables.
struct DistMap {
    // The coordinator is built over the same fakes that the test keeps, so their records show what
    // the map sent.
    DistMap() : fakes(lokra::MakeFakes(2)) {
        auto ds = lokra::Lokra::New(lokra::AsLockers(fakes), 0);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // is recorded here and does not end the test.
        EXPECT_TRUE(ds.ok());
        map = std::make_unique<nsLockMap>(true, *ds);
    }
    std::vector<std::shared_ptr<FakeLocker>> fakes;
    std::unique_ptr<nsLockMap> map;
};

// The error must carry the path as the caller gave it, without the volume: for volume b/o and path
// x the servers see b/o/x, yet the error names x.
bool timedOut(const Error& err, const std::string& path) {
    auto* t = err.As<OperationTimedOut>();
    return t != nullptr && t->Path == path && err.Message() == "Operation timed out: " + path;
}

TEST(NSLock, NamesAreKeptApartLocallyAndJoinedWhenDistributed) {
    // Tells whether the second name collides with the first: locally, where volume and path stay
    // separate parts, and on the lock servers, which get one joined and cleaned string.
    struct Case {
        std::string v1, p1, v2, p2;
        bool localConflict, distConflict;
    };
    const std::vector<Case> cases = {
        {"b", "o/x", "b/o", "x", false, true},   // joined they are both b/o/x
        {"b", "", "b", "o", false, false},       // a bucket lock and an object lock
        {"b", "dir/", "b", "dir", false, false},  // the trailing slash stays in the name
        {"b", "o", "b", "o", true, true},
        {"b", "./o", "b", "o", false, true},     // joining cleans the path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v1 + "|" + c.p1 + " vs " + c.v2 + "|" + c.p2);
        OneTry once;
        {
            nsLockMap local(false);
            auto a = local.NewNSLock(Context(), c.v1, c.p1);
            auto b = local.NewNSLock(Context(), c.v2, c.p2);
            ASSERT_FALSE(a->GetLock(once));
            Error err = b->GetLock(once);
            EXPECT_EQ(static_cast<bool>(err), c.localConflict);
            if (err) {
                EXPECT_TRUE(timedOut(err, c.p2)) << err.Message();
            } else {
                b->Unlock();
            }
            a->Unlock();
            EXPECT_EQ(Peer::entries(local), 0u);
        }
        {
            DistMap d;
            auto a = d.map->NewNSLock(Context(), c.v1, c.p1);
            auto b = d.map->NewNSLock(Context(), c.v2, c.p2);
            ASSERT_FALSE(a->GetLock(once));
            Error err = b->GetLock(once);
            EXPECT_EQ(static_cast<bool>(err), c.distConflict);
            if (err) {
                EXPECT_TRUE(timedOut(err, c.p2)) << err.Message();
            } else {
                b->Unlock();
            }
            a->Unlock();
            // The releases have to reach both servers; the check of the map alone would not show
            // that, since this form records nothing locally.
            for (auto& f : d.fakes) EXPECT_EQ(f->Held(), 0u);
            EXPECT_EQ(Peer::entries(*d.map), 0u) << "the distributed map keeps no table";
        }
    }
}

TEST(NSLock, DistributedRequestsCarryTheJoinedNameTheOperationAndTheSource) {
    DistMap d;
    OneTry once;
    auto l = d.map->NewNSLock(Context(), "bucket", "dir/");
    ASSERT_FALSE(l->GetRLock(once));
    auto calls = d.fakes[1]->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "RLock");
    EXPECT_EQ(calls[0].args.Resource, "bucket/dir/");
    EXPECT_EQ(calls[0].args.UID.size(), 36u) << "a UUID names the operation";
    const std::string& src = calls[0].args.Source;
    // The start and the end are compared separately, as the line number between them changes
    // whenever code above the call is edited.
    EXPECT_TRUE(src.starts_with("[namespace_lock_test.cpp:")) << src;
    EXPECT_TRUE(src.ends_with("::TestBody()]")) << src;
    EXPECT_EQ(src.find("vorex::"), std::string::npos) << "the server's own qualifier is dropped: " << src;
    l->RUnlock();
    // The release repeats the UID of the grant, which ties it to the operation it ends.
    EXPECT_EQ(d.fakes[1]->Calls().back().args.UID, calls[0].args.UID);
}

TEST(NSLock, TimeOutLeavesNoEntryAndZeroIsOneTry) {
    nsLockMap m(false);
    OneTry once;
    auto holder = m.NewNSLock(Context(), "b", "o");
    ASSERT_FALSE(holder->GetRLock(once));
    auto writer = m.NewNSLock(Context(), "b", "o");
    EXPECT_TRUE(timedOut(writer->GetLock(once), "o"));
    // The reader counts 1, the writer's try raises that to 2, and giving up brings it back to 1. A
    // count left at 2 would keep the entry in use after the reader's release.
    EXPECT_EQ(Peer::ref(m, "b", "o"), 1u) << "the writer's count was taken back";
    holder->RUnlock();
    EXPECT_EQ(Peer::entries(m), 0u);
    // Free: one try succeeds.
    EXPECT_FALSE(writer->GetLock(once));
    writer->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
    // A failed try on an otherwise unused name leaves nothing behind.
    auto a = m.NewNSLock(Context(), "b", "p");
    auto b = m.NewNSLock(Context(), "b", "p");
    ASSERT_FALSE(a->GetLock(once));
    EXPECT_TRUE(b->GetLock(once));
    a->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, TimeOutsGoIntoTheTimeOutsLog) {
    nsLockMap m(false);
    OneTry once;
    auto holder = m.NewNSLock(Context(), "b", "o");
    ASSERT_FALSE(holder->GetLock(once));
    // Sixteen failures in a row lengthen the time-out by a quarter.
    dynamicTimeout timeout(std::chrono::microseconds(100), std::chrono::microseconds(100));
    // This map has no manual clock, so each waiter really waits, about 100 microseconds. The same
    // time-out object has to serve for the whole loop, since it gathers the failures: after the
    // last one it grows from 100 to 125.
    for (int i = 0; i < dynamicTimeoutLogSize; ++i) {
        auto waiter = m.NewNSLock(Context(), "b", "o");
        EXPECT_TRUE(timedOut(waiter->GetLock(timeout), "o"));
    }
    EXPECT_EQ(timeout.Timeout(), std::chrono::microseconds(125));
    holder->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
}

// With four servers a write lock needs three grants and a read lock two, so losing two servers
// stops writers but not readers.
TEST(NSLock, TooFewLockServersGiveTheQuorumErrors) {
    auto fakes = lokra::MakeFakes(4);
    lokra::LokraOptions o;
    // Keeps the test short: the quorum error must come back at once, not after the ten-minute
    // time-out used below.
    o.quorumLossLimit = Duration::zero();
    auto ds = lokra::Lokra::New(lokra::AsLockers(fakes), 0, o);
    ASSERT_TRUE(ds.ok());
    nsLockMap m(true, *ds);
    // Two of four out of reach: no write quorum (3), a read quorum (2) still.
    for (size_t i : {2u, 3u}) fakes[i]->Script({lokra::Answer::Fail, lokra::Answer::Fail});
    dynamicTimeout timeout(std::chrono::minutes(10), std::chrono::minutes(10));
    auto writer = m.NewNSLock(Context(), "b", "o");
    Error err = writer->GetLock(timeout);
    EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
    EXPECT_EQ(timeout.Timeout(), std::chrono::minutes(10));
    auto reader = m.NewNSLock(Context(), "b", "o");
    EXPECT_FALSE(reader->GetRLock(timeout));
    reader->RUnlock();
    // Three out of reach: no read quorum either.
    for (size_t i : {1u, 2u, 3u}) fakes[i]->Script({lokra::Answer::Fail});
    err = reader->GetRLock(timeout);
    EXPECT_NE(err.As<InsufficientReadQuorum>(), nullptr) << err.Message();
    // Servers that granted their part of a failed lock must have it taken back, or they would go
    // on blocking writers of that name.
    for (auto& f : fakes) EXPECT_EQ(f->Held(), 0u);
}

TEST(NSLock, LocksAreNotReentrant) {
    nsLockMap m(false);
    OneTry once;
    auto l = m.NewNSLock(Context(), "b", "o");
    ASSERT_FALSE(l->GetLock(once));
    // The instance that holds the lock is refused like a stranger, and the refused try must not
    // harm the lock it holds: the next instance is still refused, and one release empties the
    // table.
    EXPECT_TRUE(timedOut(l->GetLock(once), "o"));
    auto other = m.NewNSLock(Context(), "b", "o");
    EXPECT_TRUE(timedOut(other->GetLock(once), "o"));
    l->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, SecondWriterWaitsForTheFirst) {
    ManualClock clock;
    nsLockMap m(false, nullptr, clock);
    dynamicTimeout timeout(seconds(1), seconds(1));
    auto first = m.NewNSLock(Context(), "b", "o");
    ASSERT_FALSE(first->GetLock(timeout));
    auto second = m.NewNSLock(Context(), "b", "o");
    Signal finished;
    // Starts as an error, so the check at the end cannot pass if the task did not store its
    // result.
    Error err = Error::New("not run");
    go([&] {
        err = second->GetLock(timeout);
        finished.Close();
    });
    // Waits until the second writer sleeps on the clock or has finished. Without this the first
    // lock might be released before the second had tried, and nothing would have waited.
    ASSERT_TRUE(pelta::timerArmedOrFinished(clock, finished));
    EXPECT_EQ(Peer::ref(m, "b", "o"), 2u) << "a waiter counts";
    first->Unlock();
    // A further retry arms a new timer, so the loop waits for that before it moves the clock
    // again.
    while (!finished.IsClosed()) {
        ASSERT_TRUE(pelta::timerArmedOrFinished(clock, finished));
        clock.Advance(pelta::lockRetryCap);
    }
    EXPECT_FALSE(err) << err.Message();
    second->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, ReadersShareAndAWriterWaitsForAllOfThem) {
    nsLockMap m(false);
    OneTry once;
    std::vector<std::unique_ptr<RWLocker>> readers;
    for (int i = 0; i < 5; ++i) {
        readers.push_back(m.NewNSLock(Context(), "b", "o"));
        ASSERT_FALSE(readers.back()->GetRLock(once));
    }
    EXPECT_EQ(Peer::ref(m, "b", "o"), 5u);
    auto writer = m.NewNSLock(Context(), "b", "o");
    // The writer tries while 5, 4, 3, 2 and 1 readers are left and is refused five times; its
    // sixth try, after the loop, finds none and succeeds.
    for (auto& r : readers) {
        EXPECT_TRUE(timedOut(writer->GetLock(once), "o"));
        r->RUnlock();
    }
    EXPECT_FALSE(writer->GetLock(once));
    writer->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, ReleasingWhatIsNotHeldAbortsAndKeepsTheCount) {
    nsLockMap m(false);
    OneTry once;
    auto reader = m.NewNSLock(Context(), "b", "o");
    ASSERT_FALSE(reader->GetRLock(once));
    auto other = m.NewNSLock(Context(), "b", "o");
    try {
        other->Unlock();
        ADD_FAILURE() << "no abort";
    } catch (const CriticalError& e) {
        EXPECT_EQ(e.err().Message(), "Trying to Unlock() while no Lock() is active");
    }
    // The abort has to come before the count is lowered, or the count would lose the reader that
    // still holds the lock.
    EXPECT_EQ(Peer::ref(m, "b", "o"), 1u);
    reader->RUnlock();
    // Absent from the table: nothing happens.
    other->RUnlock();
    other->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);

    // The distributed form has no table in which a name can be absent, so releasing an instance
    // that holds nothing aborts for both kinds of lock.
    DistMap d;
    auto never = d.map->NewNSLock(Context(), "b", "o");
    EXPECT_THROW(never->Unlock(), CriticalError);
    EXPECT_THROW(never->RUnlock(), CriticalError);
}

TEST(NSLock, ZeroCountOnReleaseIsToleratedAndTheEntryStays) {
    nsLockMap m(false);
    ASSERT_TRUE(m.Lock("b", "o", "op", Duration::zero()));
    // The count is unsigned: taking 1 from 0 would wrap round to the largest value. The release
    // must leave it alone, and then ForceUnlock, which does not go by the count, removes the
    // entry.
    Peer::setRef(m, "b", "o", 0);
    m.Unlock("b", "o", "op");
    EXPECT_EQ(Peer::entries(m), 1u);
    m.ForceUnlock("b", "o");
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, ForceUnlockDropsTheEntryAndALaterUnlockDoesNothing) {
    nsLockMap m(false);
    OneTry once;
    auto l = m.NewNSLock(Context(), "b", "o");
    ASSERT_FALSE(l->GetLock(once));
    m.ForceUnlock("b", "o");
    EXPECT_EQ(Peer::entries(m), 0u);
    // The instance still counts as locked for its owner, but its name has left the table, so the
    // release has no effect.
    l->Unlock();
    auto again = m.NewNSLock(Context(), "b", "o");
    EXPECT_FALSE(again->GetLock(once)) << "a fresh entry is free";
    again->Unlock();

    DistMap d;
    auto held = d.map->NewNSLock(Context(), "b", "o/");
    ASSERT_FALSE(held->GetLock(once));
    d.map->ForceUnlock("b", "o/");
    // The trailing slash must survive joining: b and o/ give b/o/, and a request for b/o would
    // leave the real lock held.
    for (auto& f : d.fakes) {
        EXPECT_EQ(f->Count("ForceUnlock"), 1u);
        EXPECT_EQ(f->Calls().back().args.Resource, "b/o/");
        EXPECT_EQ(f->Held(), 0u);
    }
}

// A waiter whose entry ForceUnlock drops keeps a live mutex, and giving up
// does not touch the entry that a later lock made for the same name.
TEST(NSLock, WaiterOutlivesForceUnlockOfItsEntry) {
    ManualClock clock;
    nsLockMap m(false, nullptr, clock);
    ASSERT_TRUE(m.Lock("b", "o", "holder", Duration::zero()));
    Signal finished;
    std::atomic<bool> got{true};
    go([&] {
        got = m.Lock("b", "o", "waiter", milliseconds(30));
        finished.Close();
    });
    // The waiter must already wait on the old entry when that is dropped; if it came later, it
    // would meet another entry and prove nothing about the old one.
    ASSERT_TRUE(pelta::timerArmedOrFinished(clock, finished));
    m.ForceUnlock("b", "o");
    ASSERT_TRUE(m.Lock("b", "o", "newcomer", Duration::zero()));
    while (!finished.IsClosed()) {
        ASSERT_TRUE(pelta::timerArmedOrFinished(clock, finished));
        clock.Advance(pelta::lockRetryCap);
    }
    EXPECT_FALSE(got) << "the old entry's mutex is still write-held";
    // Giving up must be tied to the entry and not to the name: by name alone, the newcomer's count
    // would fall from 1 to 0.
    EXPECT_EQ(Peer::ref(m, "b", "o"), 1u) << "the newcomer's entry keeps its count";
    m.Unlock("b", "o", "newcomer");
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, DirectMapOperations) {
    nsLockMap m(false);
    EXPECT_TRUE(m.RLock("b", "o", "r1", Duration::zero()));
    EXPECT_TRUE(m.RLock("b", "o", "r2", Duration::zero()));
    EXPECT_FALSE(m.Lock("b", "o", "w", Duration::zero()));
    m.RUnlock("b", "o", "r1");
    // A local release goes by name and kind; the operation string does not have to match the one
    // that took the lock.
    m.RUnlock("b", "o", "ignored");
    EXPECT_TRUE(m.Lock("b", "o", "w", Duration::zero()));
    m.Unlock("b", "o", "w");
    EXPECT_EQ(Peer::entries(m), 0u);
}

// Every length and every byte position of a name counts: names that differ
// in one byte, or only in where the volume ends and the path begins, are
// distinct locks, and the same name given again (in a fresh copy) is the
// same lock.
TEST(NSLock, NamesDifferingAnywhereAreDistinctLocks) {
    // The 62 characters all differ and the longest name uses 60 of them (20 + 40), so no slice
    // repeats a character and # is a change wherever it is put.
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::set<std::pair<std::string, std::string>> names;
    for (size_t lv = 0; lv <= 20; ++lv) {
        for (size_t lp = 0; lp <= 40; ++lp) {
            const std::string v = text.substr(0, lv);
            // The path starts where the volume ends, so the same text is cut at different places:
            // a with bc, and ab with c.
            const std::string p = text.substr(lv, lp);
            names.insert({v, p});
            for (size_t i = 0; i < lp; ++i) {
                std::string q = p;
                q[i] = '#';
                names.insert({v, q});
            }
            for (size_t i = 0; i < lv; ++i) {
                std::string w = v;
                w[i] = '#';
                names.insert({w, p});
            }
        }
    }
    // There are 21 x 41 = 861 plain pairs, 17,220 with one path byte changed and 8,610 with one
    // volume byte changed: 26,691 names, held together below.
    nsLockMap m(false);
    for (const auto& [v, p] : names) {
        ASSERT_TRUE(m.Lock(v, p, "first", Duration::zero())) << quote(v) << " " << quote(p);
    }
    for (const auto& [v, p] : names) {
        // New strings with their own storage, so a match must come from the bytes and not from the
        // addresses.
        const std::string vc(v.begin(), v.end()), pc(p.begin(), p.end());
        EXPECT_FALSE(m.Lock(vc, pc, "again", Duration::zero())) << quote(v) << " " << quote(p);
        EXPECT_EQ(Peer::ref(m, vc, pc), 1u) << quote(v) << " " << quote(p);
    }
    EXPECT_EQ(Peer::entries(m), names.size());
    for (const auto& [v, p] : names) m.Unlock(v, p, "first");
    EXPECT_EQ(Peer::entries(m), 0u);
}

// A freed entry stays as an idle entry for the next lock of its name; the
// idle entries of a map stay few however many names pass through it, and an
// idle entry is free for either kind of lock and is dropped by ForceUnlock.
TEST(NSLock, FreedEntriesWaitIdleInPlaceWithinABound) {
    nsLockMap m(false);
    // Locks each name for writing and then for reading, so the second lock can meet the entry that
    // the first has just freed.
    for (int i = 0; i < 2000; ++i) {
        const std::string path = "o" + std::to_string(i);
        ASSERT_TRUE(m.Lock("b", path, "op", Duration::zero()));
        m.Unlock("b", path, "op");
        ASSERT_TRUE(m.RLock("b", path, "op", Duration::zero())) << "an idle entry is free";
        m.RUnlock("b", path, "op");
    }
    EXPECT_EQ(Peer::entries(m), 0u);
    EXPECT_LE(Peer::tableSize(m), Peer::maxIdle());
    // Shows that freed entries are really kept; a map that erased them at once would also pass the
    // bound above.
    EXPECT_GT(Peer::tableSize(m), 0u);

    // Releasing an idle name is releasing an absent one: nothing happens.
    m.Unlock("b", "o1999", "op");
    m.RUnlock("b", "o1999", "op");
    EXPECT_TRUE(m.Lock("b", "o1999", "op", Duration::zero()));
    // A reused entry must exclude others as a new one does, and its count must start again from 0,
    // so that one holder gives 1.
    EXPECT_FALSE(m.RLock("b", "o1999", "other", Duration::zero()));
    EXPECT_EQ(Peer::ref(m, "b", "o1999"), 1u);
    m.Unlock("b", "o1999", "op");

    for (int i = 1990; i < 2000; ++i) m.ForceUnlock("b", "o" + std::to_string(i));
    EXPECT_TRUE(m.Lock("b", "o1999", "op", Duration::zero())) << "a fresh entry after ForceUnlock";
    EXPECT_EQ(Peer::entries(m), 1u);
    m.Unlock("b", "o1999", "op");
    EXPECT_EQ(Peer::entries(m), 0u);
}

// An instance that locks again after other names have passed through the
// map (its idle entry dropped, its node reused for another name, the table
// grown) still locks its own name, and only its own name.
TEST(NSLock, AnInstanceLockingAgainFindsItsNameAfterTheTableChanged) {
    nsLockMap m(false);
    OneTry once;
    auto mine = m.NewNSLock(Context(), "b", "mine");
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(mine->GetLock(once));
        mine->Unlock();
        for (int i = 0; i < 500; ++i) {
            const std::string path = "other" + std::to_string(round * 500 + i);
            // Some are left held, so the table grows and rehashes.
            ASSERT_TRUE(m.Lock("b", path, "op", Duration::zero()));
            // Every third name stays held, 167 a round (i = 0, 3, ..., 498); the loop further down
            // releases the same ones.
            if (i % 3 != 0) m.Unlock("b", path, "op");
        }
        ASSERT_FALSE(round % 2 ? mine->GetRLock(once) : mine->GetLock(once)) << round;
        EXPECT_EQ(Peer::ref(m, "b", "mine"), 1u) << round;
        // A rival that names the lock directly must meet the same entry; if the instance had
        // locked a stale one, this would succeed.
        EXPECT_FALSE(m.Lock("b", "mine", "rival", Duration::zero())) << round;
        for (int i = 0; i < 500; i += 3) {
            const std::string path = "other" + std::to_string(round * 500 + i);
            EXPECT_EQ(Peer::ref(m, "b", path), 1u) << path;
            m.Unlock("b", path, "op");
        }
        if (round % 2) {
            mine->RUnlock();
        } else {
            mine->Unlock();
        }
        EXPECT_EQ(Peer::entries(m), 0u) << round;
    }
    // Dropped while held: the release after it changes nothing, and the next
    // lock makes a fresh entry.
    ASSERT_FALSE(mine->GetLock(once));
    m.ForceUnlock("b", "mine");
    mine->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
    ASSERT_FALSE(mine->GetLock(once));
    EXPECT_EQ(Peer::ref(m, "b", "mine"), 1u);
    mine->Unlock();
    EXPECT_EQ(Peer::entries(m), 0u);
}

TEST(NSLock, ProcessWideMapAndCoordinator) {
    initNSLock(false);
    auto m = namespaceLocks();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->isDistXL);
    EXPECT_THROW(nsLockMap(true, nullptr), CriticalError);
    auto fakes = lokra::MakeFakes(2);
    auto ds = lokra::Lokra::New(lokra::AsLockers(fakes), 1);
    ASSERT_TRUE(ds.ok());
    setClusterLockCoordinator(*ds);
    auto dist = newNSLock(true);
    EXPECT_TRUE(dist->isDistXL);
    // The coordinator is process-wide, so it is cleared for tests that run later in the same
    // process.
    setClusterLockCoordinator(nullptr);
}

TEST(NSLock, ThousandTasksOnTenNamesEndWithAnEmptyMap) {
    nsLockMap m(false);
    constexpr int kTasks = 1000, kNames = 10;
    std::array<std::atomic<int>, kNames> writers{}, readers{};
    std::atomic<int> violations{0}, taken{0};
    // A new seed for each run tries other mixes, and the trace prints it with a failure so the
    // same draws can be repeated; the scheduling of the tasks still varies.
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    WaitGroup wg;
    for (int t = 0; t < kTasks; ++t) {
        wg.Go([&, t] {
            std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
            dynamicTimeout timeout(seconds(60), seconds(60));
            for (int round = 0; round < 3; ++round) {
                int n = static_cast<int>(rng() % kNames);
                bool write = rng() % 3 == 0;
                auto l = m.NewNSLock(Context(), "bucket", "object-" + std::to_string(n));
                if (Error err = write ? l->GetLock(timeout) : l->GetRLock(timeout)) {
                    ++violations;  // nothing should wait a minute here
                    continue;
                }
                ++taken;
                if (write) {
                    if (writers[n].fetch_add(1) != 0 || readers[n].load() != 0) ++violations;
                    // The mark is taken back before the lock is released; the other way round, the
                    // next holder could see it and count a violation that did not happen.
                    writers[n].fetch_sub(1);
                    l->Unlock();
                } else {
                    readers[n].fetch_add(1);
                    if (writers[n].load() != 0) ++violations;
                    readers[n].fetch_sub(1);
                    l->RUnlock();
                }
            }
        });
    }
    // A bounded wait turns a deadlock into a failed test instead of a hang.
    ASSERT_TRUE(wg.WaitFor(seconds(120))) << "deadlock";
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(taken, kTasks * 3);
    EXPECT_EQ(Peer::entries(m), 0u);
}

}  // namespace
}  // namespace vorex
