/*
 * Drives a healQueue with a fake heal function and a hand-moved clock, so that retry pauses of
 * many seconds cost almost no real time. A test sets the fake's answer, adds names, then polls the
 * queue's counters until they reach the expected value, since heals need not have run when Add
 * returns. Clock and fake are declared before the queue in each test, so they are destroyed after
 * it; the queue is handed pointers to both.
 */
#include "cmd/erasure/xl_heal_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {
namespace {

using vadmin::HealScanMode;
using namespace std::chrono_literals;

// Waits (generously: the machine may be loaded) until `cond` holds.
template <class F>
bool eventually(F cond) {
    // The limit is measured on the real steady clock, since a ManualClock would stand still while
    // the test polls.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Builds a heal result with one After drive per given state. An empty list gives no drives at all,
// which suits the cases where only the error matters.
HealItemResult outcome(std::vector<std::string> after, Error err = {}) {
    HealItemResult r;
    for (auto& s : after) r.result.After.Drives.push_back({"", "", s});
    r.err = err;
    return r;
}

// A heal function that records its calls and answers what the test set.
struct FakeHeal {
    struct Call {
        std::string bucket, object;
        HealScanMode mode;
    };
    std::mutex mu;
    std::vector<Call> calls;                      // guarded by mu
    HealItemResult answer = outcome({"ok", "ok"});  // guarded by mu

    // The returned function holds a bare `this`, so the FakeHeal must outlive whatever keeps the
    // function. The answer is copied under the lock, so a later answerWith affects only calls that
    // have not yet taken theirs.
    healQueue::HealFn fn() {
        return [this](const std::string& b, const std::string& o, HealScanMode m) {
            std::lock_guard<std::mutex> l(mu);
            calls.push_back({b, o, m});
            return answer;
        };
    }
    void answerWith(HealItemResult r) {
        std::lock_guard<std::mutex> l(mu);
        answer = std::move(r);
    }
    // Returns a copy, so a test can inspect the calls without holding the lock while further heals
    // append.
    std::vector<Call> seen() {
        std::lock_guard<std::mutex> l(mu);
        return calls;
    }
};

// Four tries leave three pauses between them: 10 s, 20 s and 40 s. The last just reaches retryMax.
healQueueOptions options(ManualClock& clock) {
    healQueueOptions o;
    o.clock = &clock;
    o.retryFirst = 10s;
    o.retryMax = 40s;
    o.maxTries = 4;
    return o;
}

TEST(HealQueue, HealsWhatIsAddedOnceItIsSettled) {
    ManualClock clock;
    FakeHeal heal;
    healQueue q(heal.fn(), options(clock));
    q.Add("bucket", "a/b", HealScanMode::HealNormalScan);
    ASSERT_TRUE(eventually([&] { return q.Heals() == 1; }));
    // Read without polling: the heal must not be counted before its entry has left the queue.
    EXPECT_EQ(q.Pending(), 0u);
    auto calls = heal.seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bucket, "bucket");
    EXPECT_EQ(calls[0].object, "a/b");
    EXPECT_EQ(calls[0].mode, HealScanMode::HealNormalScan);
}

// What counts as done: every drive good, none good (the object is gone), or
// the object or bucket not found; anything else waits for a retry.
TEST(HealQueue, IncompleteHealsWaitForTheirRetry) {
    struct Case {
        const char* what;
        HealItemResult r;
        bool settled;
    };
    // The last case has every drive ok and still must wait: an error other than not found
    // outweighs good drive states.
    const std::vector<Case> cases = {
        {"every drive ok", outcome({"ok", "ok", "ok"}), true},
        {"no drive ok (removed)", outcome({"missing", "missing"}), true},
        {"object gone", outcome({}, ObjectNotFound("b", "o")), true},
        {"bucket gone", outcome({}, BucketNotFound("b")), true},
        {"a drive offline", outcome({"ok", "offline", "ok"}), false},
        {"a drive still corrupt", outcome({"ok", "corrupt"}), false},
        {"heal failed", outcome({"ok", "ok"}, errReadQuorum), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        FakeHeal heal;
        heal.answerWith(c.r);
        healQueue q(heal.fn(), options(clock));
        q.Add("b", "o", HealScanMode::HealNormalScan);
        ASSERT_TRUE(eventually([&] { return q.Heals() == 1; }));
        // The clock never moves here, so an unsettled entry can't fall due and change the counts
        // before this check.
        EXPECT_EQ(q.Pending(), c.settled ? 0u : 1u);
    }
}

TEST(HealQueue, RetriesWithAGrowingPauseThenGivesUp) {
    ManualClock clock;
    FakeHeal heal;
    heal.answerWith(outcome({"ok", "offline"}));
    healQueue q(heal.fn(), options(clock));
    q.Add("b", "o", HealScanMode::HealNormalScan);
    ASSERT_TRUE(eventually([&] { return q.Heals() == 1; }));
    // Pauses of 10 s, 20 s and 40 s; the fourth try is the last.
    for (auto [pause, heals] : {std::pair{10s, 2u}, std::pair{20s, 3u}, std::pair{40s, 4u}}) {
        clock.Advance(pause - 1s);
        // Gives a wrongly early retry real time to show itself; without the sleep the next check
        // could pass merely because the heal had not run yet.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(q.Heals(), heals - 1) << "retried before its pause";
        clock.Advance(1s);
        ASSERT_TRUE(eventually([&] { return q.Heals() == heals; })) << heals;
    }
    // The answer is still "offline", so the entry left because its tries ran out, not because it
    // healed.
    EXPECT_EQ(q.Pending(), 0u);
}

TEST(HealQueue, ADriveThatComesBackMakesEveryWaitingObjectDue) {
    ManualClock clock;
    FakeHeal heal;
    heal.answerWith(outcome({"ok", "offline"}));
    healQueue q(heal.fn(), options(clock));
    q.Add("b", "x", HealScanMode::HealNormalScan);
    q.Add("b", "y", HealScanMode::HealNormalScan);
    ASSERT_TRUE(eventually([&] { return q.Heals() == 2; }));
    // Both names must have failed once before the answer changes; otherwise one could settle on
    // its first try and the total would be less than 4.
    ASSERT_EQ(q.Pending(), 2u);
    heal.answerWith(outcome({"ok", "ok"}));
    q.DrivesChanged();  // no time passes
    ASSERT_TRUE(eventually([&] { return q.Pending() == 0; }));
    EXPECT_EQ(q.Heals(), 4u);
}

TEST(HealQueue, ANameAddedAgainIsHealedOnceWithTheDeeperScan) {
    ManualClock clock;
    FakeHeal heal;
    heal.answerWith(outcome({"ok", "offline"}));
    healQueue q(heal.fn(), options(clock));
    q.Add("b", "o", HealScanMode::HealNormalScan);
    ASSERT_TRUE(eventually([&] { return q.Heals() == 1; }));
    heal.answerWith(outcome({"ok", "ok"}));
    // Waiting for its retry: a new Add makes it due at once, and one during
    // its heal heals it again; the deeper scan is never lost.
    q.Add("b", "o", HealScanMode::HealNormalScan);
    q.Add("b", "o", HealScanMode::HealDeepScan);
    ASSERT_TRUE(eventually([&] { return q.Pending() == 0; }));
    auto calls = heal.seen();
    // Two calls if both Adds merge before the second heal starts; three if the normal scan starts
    // first and the deep one follows it.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().mode, HealScanMode::HealDeepScan);
    EXPECT_LE(calls.size(), 3u);
}

TEST(HealQueue, BoundedAndStoppable) {
    ManualClock clock;
    FakeHeal heal;
    heal.answerWith(outcome({"ok", "offline"}));
    auto o = options(clock);
    o.maxEntries = 3;
    healQueue q(heal.fn(), o);
    // Failing heals keep their entries, so no room frees up: of five names, three are held and two
    // are turned away.
    for (int i = 0; i < 5; i++) q.Add("b", "o" + std::to_string(i), HealScanMode::HealNormalScan);
    ASSERT_TRUE(eventually([&] { return q.Heals() == 3; }));
    EXPECT_EQ(q.Pending(), 3u);
    q.Stop();
    q.Add("b", "late", HealScanMode::HealNormalScan);
    // Before Stop this would have made the three waiting entries due and pushed Heals past 3.
    // Afterwards they stay counted as pending but are not retried.
    q.DrivesChanged();
    EXPECT_EQ(q.Pending(), 3u);
    EXPECT_EQ(q.Heals(), 3u);
}

}  // namespace
}  // namespace vorex
