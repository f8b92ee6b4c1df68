/*
 * Tests the background heal worker and the daily sweep against real directories acting as drives.
 * The worker tests put tasks on its queue and read the answer from a channel that travels with the
 * task. The sweep tests chain more parts: a sweep round feeds names to a sequence's source queue,
 * the sequence has the worker heal them, and the checks look at the drive that had lost its data.
 * The sequence must therefore be launched and its queue registered before the sweep starts. Heal
 * state, sweep listener and namespace locks are process-wide, so the sweep tests install their own
 * state and clear it when done.
 */
#include "cmd/heal/background_heal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/task.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/sets/xl_sets_test_util.h"

namespace vorex {
namespace {

using std::chrono::seconds;
using testing::putText;
using testing::SetsDrives;

const Context bg = Context::Background();
// Real time, even where a test drives a ManualClock. It bounds the waits so that a lost answer
// becomes a test failure instead of a hang.
constexpr Duration kHardLimit = seconds(30);

// One set of four drives with a bucket, and a worker over it.
struct HealFixture {
    HealFixture() : d(1, 4) {
        sets = d.make();
        EXPECT_TRUE(sets);
        EXPECT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    }
    // Overwrites any objectLayer the caller put in env; other fields, such as a manual clock, pass
    // through. The worker is already running on its own task when this returns.
    std::shared_ptr<healRoutine> worker(healingEnv env = {}) {
        auto obj = sets;
        env.objectLayer = [obj] { return std::static_pointer_cast<ObjectLayer>(obj); };
        auto w = std::make_shared<healRoutine>(std::move(env));
        // The task captures its own reference, so the worker outlives the fixture's vector until
        // run() returns.
        go([w] { w->run(); });
        workers.push_back(w);
        return w;
    }
    // Signals the workers to finish but does not wait for them. Each run() task may still be
    // winding down after the fixture is gone, which is why it shares ownership of the worker and
    // the set.
    ~HealFixture() {
        for (auto& w : workers) w->doneCh->Close();
    }
    // Uses a fresh response channel per call, so an answer that comes after the time-out cannot be
    // mistaken for the reply to a later question. On time-out the test is marked failed and a
    // default result is returned, which lets the caller's checks carry on.
    healResult ask(healRoutine& w, const std::string& path) {
        auto resp = MakeChan<healResult>();
        EXPECT_TRUE(w.tasks->Send(healTask{path, {}, resp}));
        auto r = resp->RecvFor(kHardLimit);
        EXPECT_TRUE(r) << "no answer for " << path;
        return r ? *r : healResult{};
    }
    // Looks at the drive's own directory rather than reading through the set, which could answer
    // from the other drives. Only the presence of xl.json is checked, not the object's data.
    bool objectOnDrive(int slot, const std::string& object) const {
        return std::filesystem::is_regular_file(d.path(0, slot, "photos/" + object + "/xl.json"));
    }

    // Declared first so that it is destroyed last, after the fixture's references to the set and
    // the workers are dropped.
    SetsDrives d;
    std::shared_ptr<xlSets> sets;
    std::vector<std::shared_ptr<healRoutine>> workers;
};

TEST(HealRoutine, PathsChooseFormatBucketOrObjectHeal) {
    HealFixture f;
    ASSERT_TRUE(putText(*f.sets, "photos", "2024/a/b.jpg", "pixels").ok());
    auto w = f.worker();

    healResult format = f.ask(*w, "/");
    EXPECT_FALSE(format.err) << "a format that needs no heal is a success: " << format.err.Message();
    EXPECT_EQ(format.result.Type, "metadata");

    for (const char* path : {"photos", "photos/"}) {
        healResult bucket = f.ask(*w, path);
        EXPECT_FALSE(bucket.err) << path << ": " << bucket.err.Message();
        EXPECT_EQ(bucket.result.Type, "bucket") << path;
        EXPECT_EQ(bucket.result.Bucket, "photos") << path;
    }

    // Removes the object from one drive of four; the other three still hold what the heal needs to
    // rebuild it.
    std::filesystem::remove_all(f.d.path(0, 2, "photos/2024/a/b.jpg"));
    ASSERT_FALSE(f.objectOnDrive(2, "2024/a/b.jpg"));
    healResult object = f.ask(*w, "photos/2024/a/b.jpg");
    EXPECT_FALSE(object.err) << object.err.Message();
    EXPECT_EQ(object.result.Type, "object");
    EXPECT_EQ(object.result.Object, "2024/a/b.jpg") << "the whole name, slashes and all";
    EXPECT_TRUE(f.objectOnDrive(2, "2024/a/b.jpg"));

    healResult noLayer;
    {
        healingEnv env;
        env.objectLayer = [] { return std::shared_ptr<ObjectLayer>(); };
        // This worker is not started: bgHealObject is called directly on the test's thread, so no
        // queue or channel is involved.
        healRoutine bare(env);
        noLayer.err = bare.bgHealObject("photos", "x", {}).err;
    }
    EXPECT_EQ(noLayer.err, errServerNotInitialized);
}

TEST(HealRoutine, WaitsWhileMoreThanTwoRequestsAreInFlight) {
    HealFixture f;
    ManualClock clock;
    std::atomic<int32_t> inFlight{3};
    healingEnv env;
    env.clock = &clock;
    env.requestsInFlight = [&] { return inFlight.load(); };
    auto w = f.worker(env);

    auto resp = MakeChan<healResult>();
    ASSERT_TRUE(w->tasks->Send(healTask{"photos", {}, resp}));
    // Waiting for the timer before advancing keeps the two tasks in step: an advance made before
    // the worker had set its timer would not count towards that pause. With 60 tries the loop
    // completes 59 pauses.
    for (int i = 0; i < healWaitTries - 1; i++) {
        clock.WaitForTimers(1);
        clock.Advance(healWaitPause);
    }
    // The 60th timer being set shows that the worker has gone back to waiting, so the empty
    // channel checked next is not just a slow answer.
    clock.WaitForTimers(1);
    EXPECT_FALSE(resp->TryRecv()) << "59 pauses of traffic: still waiting";
    clock.Advance(healWaitPause);
    EXPECT_TRUE(resp->RecvFor(kHardLimit)) << "after 60 pauses it heals regardless";

    // Set before the next task is sent, so the worker cannot see the old count of 3 when it takes
    // that task.
    inFlight = 2;
    auto again = MakeChan<healResult>();
    ASSERT_TRUE(w->tasks->Send(healTask{"photos", {}, again}));
    EXPECT_TRUE(again->RecvFor(kHardLimit)) << "two requests in flight: no wait";
    EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(HealRoutine, StopSignalEndsTheLoop) {
    auto stop = std::make_shared<Signal>();
    healingEnv env;
    env.stop = stop;
    env.objectLayer = [] { return std::shared_ptr<ObjectLayer>(); };
    auto w = std::make_shared<healRoutine>(env);
    // Captured by reference along with the worker, so the test has to see it closed before leaving
    // this scope.
    Signal ended;
    go([&] {
        w->run();
        ended.Close();
    });
    stop->Close();
    EXPECT_TRUE(ended.WaitFor(kHardLimit));
}

// The sweep feeds the background sequence, whose worker rebuilds what a
// drive lost: the path a node that comes back takes.
TEST(DailySweep, FeedsTheBackgroundSequenceWhichHealsEveryObject) {
    // The locks are shared by the whole process, and either sweep test may run first, so they are
    // set up only if absent.
    if (!namespaceLocks()) initNSLock(false);
    HealFixture f;
    // A bucket counts as a scanned item even with nothing in it: photos, empty and five objects
    // make the 7 expected below.
    ASSERT_FALSE(f.sets->MakeBucketWithLocation(bg, "empty", ""));
    std::vector<std::string> names;
    for (int i = 0; i < 5; i++) {
        names.push_back("dir/obj" + std::to_string(i));
        ASSERT_TRUE(putText(*f.sets, "photos", names.back(), "data " + std::to_string(i)).ok());
    }
    // Drive 3 was away: it lacks the bucket's objects.
    std::filesystem::remove_all(f.d.path(0, 3, "photos/dir"));

    auto w = f.worker();
    auto obj = f.sets;
    healSequenceEnv senv;
    senv.worker = w;
    senv.objectLayer = [obj] { return std::static_pointer_cast<ObjectLayer>(obj); };
    auto seq = newBgHealSequence(4, senv);
    EXPECT_EQ(seq->clientToken, bgHealingUUID);
    EXPECT_TRUE(seq->settings.Remove);
    auto state = std::make_shared<allHealState>();
    setBackgroundHealState(state);
    EXPECT_EQ(getLocalBackgroundHealStatus().ScannedItemsCount, 0);
    ASSERT_EQ(state->LaunchNewHealSequence(seq).code, ErrNone);
    registerDailySweepListener(seq->sourceCh);

    ASSERT_FALSE(sweepRound(bg, *f.sets));
    // The last name was taken by the sequence; its heal ends before the next item is read.
    const auto until = std::chrono::steady_clock::now() + kHardLimit;
    // Healing runs on other tasks and may lag behind the sweep's return, so the count is polled.
    // The same deadline also bounds the later wait for the sequence to end.
    while (getLocalBackgroundHealStatus().ScannedItemsCount < 7 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    BgHealState st = getLocalBackgroundHealStatus();
    EXPECT_EQ(st.ScannedItemsCount, 7) << "two buckets and five objects";
    EXPECT_FALSE(st.LastHealActivity.IsZero());
    for (const auto& n : names) EXPECT_TRUE(f.objectOnDrive(3, n)) << n;
    {
        // The sequence is still running and may write its status, so the fields are read under its
        // lock.
        std::shared_lock<std::shared_mutex> l(seq->currentStatus.updateLock);
        EXPECT_EQ(seq->currentStatus.Summary, healRunningStatus);
        EXPECT_TRUE(seq->currentStatus.Items.empty()) << "the background sequence keeps no results";
    }

    // The sweep lock is held: the round fails at once with the lock's time-out.
    auto holder = namespaceLocks()->NewNSLock(bg, "system", "daily-sweep");
    // Zero time-outs mean the lock must be free at the first attempt, as it is here between sweep
    // rounds.
    dynamicTimeout once(Duration::zero(), Duration::zero());
    ASSERT_FALSE(holder->GetLock(once));
    Error held = sweepRound(bg, *f.sets);
    EXPECT_NE(held.As<OperationTimedOut>(), nullptr) << held.Message();
    // Without this the last sweep round below would time out as well.
    holder->Unlock();

    // A closed source queue finishes the sequence; later sweeps send past it.
    seq->sourceCh->Close();
    while (!seq->hasEnded() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(seq->hasEnded());
    EXPECT_FALSE(sweepRound(bg, *f.sets));
    // Drops the process-wide state so that nothing leaks into the next test; with no state set,
    // the status reads as zero.
    setBackgroundHealState(nullptr);
    EXPECT_EQ(getLocalBackgroundHealStatus().ScannedItemsCount, 0);
}

// A wiped drive: its format is healed, and the sweep that follows has the
// background sequence rebuild the bucket and every object onto it. With
// nothing to heal, nothing is swept.
TEST(FreshDriveHeal, FormatsTheDriveThenSweepsEverythingOntoIt) {
    if (!namespaceLocks()) initNSLock(false);
    HealFixture f;
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
        names.push_back("a/obj" + std::to_string(i));
        ASSERT_TRUE(putText(*f.sets, "photos", names.back(), "data " + std::to_string(i)).ok());
    }
    // Empties the drive but keeps its root directory, so the drive looks present and unformatted.
    // Its format file goes along with the bucket and the objects.
    for (const auto& e : std::filesystem::directory_iterator(f.d.path(0, 2))) std::filesystem::remove_all(e.path());

    auto w = f.worker();
    auto obj = f.sets;
    healSequenceEnv senv;
    senv.worker = w;
    senv.objectLayer = [obj] { return std::static_pointer_cast<ObjectLayer>(obj); };
    auto seq = newBgHealSequence(4, senv);
    auto state = std::make_shared<allHealState>();
    setBackgroundHealState(state);
    ASSERT_EQ(state->LaunchNewHealSequence(seq).code, ErrNone);
    registerDailySweepListener(seq->sourceCh);

    healingEnv env;
    env.objectLayer = senv.objectLayer;
    std::atomic<int> reloads{0};
    // Counts calls, so the test can tell a run that healed a format from one that found nothing to
    // do.
    env.reloadPeerFormats = [&](bool dryRun) {
        EXPECT_FALSE(dryRun);
        reloads++;
    };
    ASSERT_FALSE(healFreshDrives(env, std::chrono::milliseconds(1), 1000));
    EXPECT_EQ(reloads.load(), 1);
    // Checked without polling, unlike the objects: the format is healed before healFreshDrives
    // returns, while the objects are rebuilt by the sequence afterwards.
    EXPECT_TRUE(std::filesystem::is_regular_file(f.d.path(0, 2, ".vorex.sys/format.json")));
    // One bucket and four objects were swept; the last heal ends before the sequence reads on.
    const auto until = std::chrono::steady_clock::now() + kHardLimit;
    auto allThere = [&] {
        for (const auto& n : names)
            if (!f.objectOnDrive(2, n)) return false;
        return true;
    };
    while (!allThere() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    for (const auto& n : names) EXPECT_TRUE(f.objectOnDrive(2, n)) << n;
    for (const auto& n : names) {
        auto got = testing::getText(*f.sets, "photos", n);
        ASSERT_TRUE(got.ok()) << got.err().Message();
    }

    // The bucket and the four objects.
    while (getLocalBackgroundHealStatus().ScannedItemsCount < 5 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    // Taken once the count has settled, as the baseline that the second, idle run must leave
    // unchanged.
    const int64_t scanned = getLocalBackgroundHealStatus().ScannedItemsCount;
    EXPECT_EQ(scanned, 5);
    ASSERT_FALSE(healFreshDrives(env, std::chrono::milliseconds(1), 1000));
    EXPECT_EQ(reloads.load(), 1) << "nothing to heal: no reload";
    EXPECT_EQ(getLocalBackgroundHealStatus().ScannedItemsCount, scanned) << "nothing to heal: no sweep";
    seq->sourceCh->Close();
    while (!seq->hasEnded() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    setBackgroundHealState(nullptr);
}

}  // namespace
}  // namespace vorex
