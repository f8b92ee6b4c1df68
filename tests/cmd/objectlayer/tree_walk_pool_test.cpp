/*
 * These tests park walks in a pool under their list parameters and take them back, checking who
 * owns a walk at each moment. A parked walk is a result queue plus an end signal: Release hands
 * both to the caller, while a time-out or the pool's destruction closes the signal instead. A
 * manual clock drives the time-outs, so the test decides when they fire. MergeWalkPool is held to
 * the same rules with a list of queues per entry.
 */
#include "cmd/objectlayer/tree_walk_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/clock.h"

namespace vorex {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const listParams kKey{"bucket", true, "b/c", "", false};

struct parkedWalk {
    TreeWalkResults ch = MakeChan<TreeWalkResult>(treeWalkQueueSize);
    std::shared_ptr<Signal> end = std::make_shared<Signal>();
};

TEST(TreeWalkPool, ReleaseGivesOldestUnderExactKey) {
    ManualClock clock;
    TreeWalkPool pool(minutes(30), clock);
    parkedWalk first, second;
    pool.Set(kKey, first.ch, first.end);
    pool.Set(kKey, second.ch, second.end);

    // Each of these keys differs from kKey in one field, so a pool that ignored any one of the
    // five would hand out a walk here.
    for (listParams other :
         {listParams{"bucket", true, "b/c", "", true}, listParams{"bucket", false, "b/c", "", false},
          listParams{"bucket", true, "b/d", "", false}, listParams{"other", true, "b/c", "", false},
          listParams{"bucket", true, "b/c", "b", false}}) {
        auto r = pool.Release(other);
        EXPECT_EQ(r.resultCh, nullptr);
        EXPECT_EQ(r.endWalkCh, nullptr);
    }
    auto r1 = pool.Release(kKey);
    EXPECT_EQ(r1.resultCh, first.ch);
    EXPECT_EQ(r1.endWalkCh, first.end);
    auto r2 = pool.Release(kKey);
    EXPECT_EQ(r2.resultCh, second.ch);
    EXPECT_EQ(pool.Release(kKey).resultCh, nullptr);
    EXPECT_FALSE(first.end->IsClosed());
    EXPECT_FALSE(second.end->IsClosed());
}

TEST(TreeWalkPool, ExpiryEndsOnlyWalksStillParked) {
    ManualClock clock;
    TreeWalkPool pool(minutes(30), clock);
    parkedWalk old, young, taken;
    pool.Set(kKey, old.ch, old.end);
    clock.Advance(minutes(10));
    pool.Set(kKey, taken.ch, taken.end);
    pool.Set(kKey, young.ch, young.end);
    EXPECT_EQ(pool.Release(kKey).resultCh, old.ch);  // oldest first
    clock.Advance(minutes(10));
    // `taken` is the oldest now; take it back before its time-out.
    EXPECT_EQ(pool.Release(kKey).resultCh, taken.ch);
    // The clock now reads 30 min 1 s: the time-out of `old`, set at minute 0, has passed, while
    // the two walks set at minute 10 are due at minute 40.
    clock.Advance(minutes(10) + seconds(1));
    EXPECT_FALSE(old.end->IsClosed());
    EXPECT_FALSE(taken.end->IsClosed());  // handed out: its expiry must not touch it
    clock.Advance(minutes(10));
    EXPECT_TRUE(young.end->IsClosed());
    EXPECT_EQ(pool.Release(kKey).resultCh, nullptr);
    // The released walks must leave no timer behind either, not just the one that expired.
    EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TreeWalkPool, ExpiryRacingReleaseNeverEndsAHandedOutWalk) {
    for (int round = 0; round < 200; ++round) {
        ManualClock clock;
        TreeWalkPool pool(seconds(60), clock);
        parkedWalk w;
        pool.Set(kKey, w.ch, w.end);
        // Written by the taker thread and read here only after join, so it needs no lock.
        TreeWalkPool::Released got;
        std::thread taker([&] { got = pool.Release(kKey); });
        // Advancing by exactly the time-out makes the walk due while the taker may be inside
        // Release.
        clock.Advance(seconds(60));
        taker.join();
        // Either the listing got the walk and it is alive, or the expiry ended it first.
        if (got.resultCh) {
            EXPECT_FALSE(w.end->IsClosed()) << "round " << round;
        } else {
            EXPECT_TRUE(w.end->IsClosed()) << "round " << round;
        }
    }
}

TEST(TreeWalkPool, DestroyingThePoolEndsParkedWalks) {
    ManualClock clock;
    // Declared outside the block so that the signal can still be read once the pool is gone.
    parkedWalk w;
    {
        TreeWalkPool pool(minutes(30), clock);
        pool.Set(kKey, w.ch, w.end);
    }
    EXPECT_TRUE(w.end->IsClosed());
    clock.Advance(minutes(31));  // the stopped timer does nothing
}

TEST(MergeWalkPool, ParksListsOfEntryQueues) {
    ManualClock clock;
    MergeWalkPool<std::shared_ptr<Chan<int>>> pool(globalMergeLookupTimeout, clock);
    std::vector<std::shared_ptr<Chan<int>>> chs = {MakeChan<int>(1), MakeChan<int>(1)};
    auto end = std::make_shared<Signal>();
    pool.Set(kKey, chs, end);
    auto r = pool.Release(kKey);
    EXPECT_EQ(r.entryChs, chs);
    EXPECT_EQ(r.endWalkCh, end);
    EXPECT_TRUE(pool.Release(kKey).entryChs.empty());

    auto end2 = std::make_shared<Signal>();
    pool.Set(kKey, chs, end2);
    clock.Advance(globalMergeLookupTimeout);
    EXPECT_TRUE(end2->IsClosed());
    EXPECT_EQ(pool.Release(kKey).endWalkCh, nullptr);
    // This signal left the pool with the first Release, so the later expiry under the same key
    // must leave it open.
    EXPECT_FALSE(end->IsClosed());
}

}  // namespace
}  // namespace vorex
