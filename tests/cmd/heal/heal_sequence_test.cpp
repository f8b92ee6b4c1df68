#include "cmd/heal/heal_sequence.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/task.h"
#include "cmd/heal/background_heal.h"

namespace vorex {

struct HealSequenceTestPeer {
    static void setLastSent(healSequence& h, int64_t i) {
        std::unique_lock<std::shared_mutex> l(h.currentStatus.updateLock);
        h.lastSentResultIndex_ = i;
    }
};

namespace {

using std::chrono::seconds;

constexpr Duration kHardLimit = seconds(30);

// A sequence that runs until its source queue closes, against a worker that
// has no object layer (its items fail fast).
struct Running {
    static std::shared_ptr<healSequence> make(const std::string& bucket, const std::string& prefix,
                                              Clock* clock = nullptr) {
        healSequenceEnv env;
        env.clock = clock;
        env.objectLayer = [] { return std::shared_ptr<ObjectLayer>(); };
        auto h = std::make_shared<healSequence>(bucket, prefix, "10.0.0.1", 4, vadmin::HealOpts{}, false, env);
        h->sourceCh = MakeChan<std::string>();
        return h;
    }
};

// Closes the source queue and waits for the traversal task to let go of the
// sequence: a stopped sequence has ended while its traversal still waits on
// the queue, and it must not outlive the test.
void finishTraversal(healSequence& h) {
    h.sourceCh->Close();
    const auto until = std::chrono::steady_clock::now() + kHardLimit;
    while (!h.traverseAndHealDoneCh->IsClosed() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(h.traverseAndHealDoneCh->IsClosed());
}

bool waitEnded(const healSequence& h) {
    const auto until = std::chrono::steady_clock::now() + kHardLimit;
    while (!h.hasEnded() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return h.hasEnded();
}

TEST(HealSequence, OverlappingAndRepeatedLaunchesAreRefused) {
    struct Case {
        std::string runBucket, runPrefix, bucket, prefix;
        APIErrorCode want;
    };
    const std::vector<Case> cases = {
        {"photos", "", "photos", "", ErrXVorexHealAlreadyRunning},
        {"photos", "", "", "", ErrXVorexHealOverlappingPaths},        // the whole deployment
        {"", "", "photos", "", ErrXVorexHealOverlappingPaths},        // under a whole-deployment heal
        {"photos", "", "pho", "", ErrXVorexHealOverlappingPaths},     // a bucket name's prefix
        {"photos", "", "photos", "2024/", ErrXVorexHealOverlappingPaths},
        {"photos", "", "music", "", ErrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runBucket + "/" + c.runPrefix + " then " + c.bucket + "/" + c.prefix);
        allHealState state;
        auto first = Running::make(c.runBucket, c.runPrefix);
        ASSERT_EQ(state.LaunchNewHealSequence(first).code, ErrNone);
        auto second = Running::make(c.bucket, c.prefix);
        healLaunchResult r = state.LaunchNewHealSequence(second);
        EXPECT_EQ(r.code, c.want) << r.message;
        if (c.want == ErrXVorexHealAlreadyRunning) {
            EXPECT_TRUE(r.message.starts_with("Heal is already running on the given path (use force-start option to "
                                              "stop and start afresh). The heal was started by IP 10.0.0.1 at "))
                << r.message;
            EXPECT_TRUE(r.message.ends_with(", token is " + first->clientToken)) << r.message;
        }
        if (c.want == ErrXVorexHealOverlappingPaths) {
            EXPECT_EQ(r.message, "The provided heal sequence path overlaps with an existing heal path: " + first->path);
        }
        EXPECT_EQ(state.getHealSequence(first->path), first) << "a refusal leaves the registry as it was";
        EXPECT_EQ(state.getHealSequenceByToken(first->clientToken), first);
        finishTraversal(*first);
        if (c.want == ErrNone) {
            finishTraversal(*second);
        } else {
            second->sourceCh->Close();  // refused: it never started
        }
        ASSERT_TRUE(waitEnded(*first));
        if (c.want == ErrNone) {
            ASSERT_TRUE(waitEnded(*second));
        }
    }
}

TEST(HealSequence, EndedSequencesAreReplacedAndCleanedAfterTenMinutes) {
    ManualClock clock;
    allHealState state(clock);
    auto first = Running::make("photos", "", &clock);
    ASSERT_EQ(state.LaunchNewHealSequence(first).code, ErrNone);
    first->sourceCh->Close();
    ASSERT_TRUE(waitEnded(*first));
    {
        std::shared_lock<std::shared_mutex> l(first->currentStatus.updateLock);
        EXPECT_EQ(first->currentStatus.Summary, healFinishedStatus);
    }
    // Ended with nothing unpopped: a new launch takes the path without force.
    auto second = Running::make("photos", "", &clock);
    ASSERT_EQ(state.LaunchNewHealSequence(second).code, ErrNone);
    EXPECT_EQ(state.getHealSequence("photos"), second);

    // Stopped: it reads "stopped" with the stop's text, and the cleaner drops it 10 minutes on.
    second->stop();
    second->stop();  // a second stop is harmless
    ASSERT_TRUE(waitEnded(*second));
    {
        std::shared_lock<std::shared_mutex> l(second->currentStatus.updateLock);
        EXPECT_EQ(second->currentStatus.Summary, healStoppedStatus);
        EXPECT_EQ(second->currentStatus.FailureDetail, "heal stop signaled");
    }
    state.cleanEnded();
    EXPECT_TRUE(state.getHealSequence("photos")) << "ended just now";
    clock.Advance(keepHealSeqStateDuration);
    state.cleanEnded();
    EXPECT_TRUE(state.getHealSequence("photos")) << "exactly 10 minutes: kept";
    clock.Advance(seconds(1));
    state.cleanEnded();
    EXPECT_FALSE(state.getHealSequence("photos"));
    finishTraversal(*second);
}

TEST(HealSequence, ResultsAreNumberedOnAcrossPopsAndAFullBufferWaits) {
    ManualClock clock;
    healSequenceEnv env;
    env.clock = &clock;
    healSequence h("photos", "", "", 4, {}, false, env);
    ASSERT_FALSE(h.pushHealResultItem({}));
    ASSERT_FALSE(h.pushHealResultItem({}));
    {
        std::unique_lock<std::shared_mutex> l(h.currentStatus.updateLock);
        EXPECT_EQ(h.currentStatus.Items.back().ResultIndex, 2);
        h.currentStatus.Items.clear();  // what a pop does
    }
    HealSequenceTestPeer::setLastSent(h, 2);
    ASSERT_FALSE(h.pushHealResultItem({}));
    {
        std::unique_lock<std::shared_mutex> l(h.currentStatus.updateLock);
        EXPECT_EQ(h.currentStatus.Items.back().ResultIndex, 3);
        while (h.currentStatus.Items.size() < maxUnconsumedHealResultItems) h.currentStatus.Items.push_back({});
    }
    // Full: the push waits a second at a time; a stop ends the wait.
    Error pushed;
    Signal done;
    go([&] {
        pushed = h.pushHealResultItem({});
        done.Close();
    });
    clock.WaitForTimers(1);
    clock.Advance(seconds(1));
    clock.WaitForTimers(1);
    EXPECT_FALSE(done.IsClosed());
    h.stop();
    ASSERT_TRUE(done.WaitFor(kHardLimit));
    EXPECT_EQ(pushed, errHealPushStopped);
}

}  // namespace
}  // namespace vorex
