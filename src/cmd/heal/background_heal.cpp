/*
 * Runs background healing as two cooperating flows. A worker takes heal tasks from a channel one
 * at a time, lets client requests go first for a bounded while, and answers on each task's own
 * channel. Separately, a sweep lists the buckets and their objects and sends the names to
 * registered listeners, among them the source channel of the background heal sequence. That
 * sequence must be registered before a sweep starts, so sweeping code first waits on
 * `bgSequenceReady` where it is set. Sweeps run periodically and after a fresh drive has been
 * formatted, and a namespace lock keeps two from overlapping.
 */
#include "cmd/heal/background_heal.h"

#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/format_heal.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// Holds null until initBackgroundHealing stores the worker. Loading returns a shared reference, so
// a caller's worker stays alive even if the slot is replaced meanwhile.
std::atomic<std::shared_ptr<healRoutine>>& healRoutineSlot() {
    static std::atomic<std::shared_ptr<healRoutine>> s;
    return s;
}

struct sweepListeners {
    std::mutex mu;
    std::vector<std::shared_ptr<Chan<std::string>>> list;  // guarded by mu
};

sweepListeners& dailySweepListeners() {
    static sweepListeners l;
    return l;
}

Clock& healClockOf(const healingEnv& env) {
    return env.clock ? *env.clock : realClock();
}

// Polls every second until the object layer is published.
std::shared_ptr<ObjectLayer> healWaitForObjectLayer(const healingEnv& env) {
    // Null comes back only when the stop signal ends the wait; without a stop signal this waits as
    // long as it takes.
    for (;;) {
        if (std::shared_ptr<ObjectLayer> obj = env.objectLayer()) return obj;
        if (env.stop) {
            if (!healClockOf(env).Sleep(std::chrono::seconds(1), *env.stop)) return nullptr;
        } else {
            healClockOf(env).Sleep(std::chrono::seconds(1));
        }
    }
}

}  // namespace

// The clock is chosen from the member `env`, not from `e`, which has already been moved from.
healRoutine::healRoutine(healingEnv e) : env(std::move(e)), clock_(healClockOf(env)) {}

// The wait is bounded: after `healWaitTries` pauses the heal goes ahead however busy the server
// is, so steady traffic delays healing but cannot starve it.
void healRoutine::yieldToClients() {
    if (!env.requestsInFlight) return;
    for (int i = 0; i < healWaitTries && env.requestsInFlight() > maxConcurrentHealRequests; ++i) {
        clock_.Sleep(healWaitPause);
    }
}

// The path decides the kind of heal: an empty one heals the disk format, "photos" the bucket,
// "photos/a.jpg" the object. An object without a bucket gives an empty result and no error.
HealItemResult healRoutine::heal(const healTask& t) {
    BucketObject bo = urlPath2BucketObjectName(t.path);
    if (bo.bucket.empty() && bo.object.empty()) return bgHealDiskFormat(t.opts);
    if (bo.object.empty()) return bgHealBucket(bo.bucket, t.opts);
    if (!bo.bucket.empty()) return bgHealObject(bo.bucket, bo.object, t.opts);
    return {};
}

void healRoutine::run() {
    // The process-wide stop ends the loop as closing doneCh does.
    if (env.stop) {
        // The task captures the signal and the channel rather than `this`, so it does not depend
        // on the worker's lifetime. Waiting in one-second steps lets it notice that `doneCh` was
        // closed elsewhere and end too.
        go([stop = env.stop, done = doneCh] {
            while (!stop->WaitFor(std::chrono::seconds(1))) {
                if (done->IsClosed()) return;
            }
            done->Close();
        });
    }
    for (;;) {
        std::optional<healTask> t = tasks->RecvUntil(*doneCh);
        // Nothing received means the loop is to end; no reply is owed, since no task was taken.
        if (!t) return;
        yieldToClients();
        HealItemResult r = heal(*t);
        (void)t->responseCh->Send(healResult{std::move(r.result), r.err});
    }
}

HealItemResult healRoutine::bgHealDiskFormat(const vadmin::HealOpts& opts) {
    std::shared_ptr<ObjectLayer> objAPI = env.objectLayer();
    if (!objAPI) return {{}, errServerNotInitialized};
    HealItemResult r = objAPI->HealFormat(Context::Background(), opts.DryRun);
    // Nothing to heal counts as success and keeps the report, but returns before the peers are
    // told to reload, as no format has changed.
    if (r.err == errNoHealRequired) return {std::move(r.result), {}};
    if (r.err) return {{}, r.err};
    if (env.reloadPeerFormats) env.reloadPeerFormats(opts.DryRun);
    return r;
}

HealItemResult healRoutine::bgHealBucket(const std::string& bucket, const vadmin::HealOpts& opts) {
    std::shared_ptr<ObjectLayer> objAPI = env.objectLayer();
    if (!objAPI) return {{}, errServerNotInitialized};
    return objAPI->HealBucket(Context::Background(), bucket, opts.DryRun, opts.Remove);
}

HealItemResult healRoutine::bgHealObject(const std::string& bucket, const std::string& object,
                                         const vadmin::HealOpts& opts) {
    std::shared_ptr<ObjectLayer> objAPI = env.objectLayer();
    if (!objAPI) return {{}, errServerNotInitialized};
    return objAPI->HealObject(Context::Background(), bucket, object, opts.DryRun, opts.Remove, opts.ScanMode);
}

void initBackgroundHealing(healingEnv env) {
    auto worker = std::make_shared<healRoutine>(std::move(env));
    // The task holds its own reference, so the worker lives while its loop runs, whatever the slot
    // holds.
    go([worker] { worker->run(); });
    healRoutineSlot().store(worker);
}

std::shared_ptr<healRoutine> backgroundHealRoutine() {
    return healRoutineSlot().load();
}

// Builds a sequence with no bucket or prefix of its own: what it heals arrives as names on
// `sourceCh`. The fixed token is what getLocalBackgroundHealStatus later looks it up by.
std::shared_ptr<healSequence> newBgHealSequence(int numDisks, healSequenceEnv env) {
    vadmin::HealOpts opts;
    opts.Remove = true;
    auto h = std::make_shared<healSequence>("", "", "", numDisks, opts, false, std::move(env));
    h->clientToken = std::string(bgHealingUUID);
    h->reportProgress = false;
    h->sourceCh = MakeChan<std::string>();
    h->ctx = logger::SetReqInfo(Context::Background(), logger::NewReqInfo({.API = "BackgroundHeal"}));
    return h;
}

void startDailyHeal(const healingEnv& env) {
    std::shared_ptr<ObjectLayer> objAPI = healWaitForObjectLayer(env);
    if (!objAPI) return;
    ::vorex::StorageInfo info = objAPI->StorageInfo(Context::Background());
    // Offline disks are counted as well, so the number reflects the whole setup and not just what
    // is reachable at startup.
    auto h = newBgHealSequence(info.Backend.OnlineDisks + info.Backend.OfflineDisks);
    if (std::shared_ptr<allHealState> state = backgroundHealState()) {
        (void)state->LaunchNewHealSequence(h);
        registerDailySweepListener(h->sourceCh);
    }
    // Closed only after the listener is registered, so whoever waits on it starts a sweep that
    // reaches the sequence. It is closed without a heal state too, or the waiters would hang.
    if (env.bgSequenceReady) env.bgSequenceReady->Close();
}

void initDailyHeal(healingEnv env) {
    go([env = std::move(env)] { startDailyHeal(env); });
}

BgHealState getLocalBackgroundHealStatus() {
    std::shared_ptr<allHealState> state = backgroundHealState();
    std::shared_ptr<healSequence> h = state ? state->getHealSequenceByToken(std::string(bgHealingUUID)) : nullptr;
    // Without a heal state or a launched sequence the status is all defaults.
    if (!h) return {};
    return {h->ScannedItemsCount(), h->LastHealActivity()};
}

void registerDailySweepListener(std::shared_ptr<Chan<std::string>> ch) {
    auto& l = dailySweepListeners();
    std::lock_guard<std::mutex> g(l.mu);
    l.list.push_back(std::move(ch));
}

std::vector<std::shared_ptr<Chan<std::string>>> copyDailySweepListeners() {
    auto& l = dailySweepListeners();
    std::lock_guard<std::mutex> g(l.mu);
    // Returns a copy so that names are sent without the mutex held; a slow listener then does not
    // block registration.
    return l.list;
}

Error sweepRound(const Context& ctx, ObjectLayer& objAPI) {
    std::shared_ptr<nsLockMap> locks = namespaceLocks();
    if (!locks) return errServerNotInitialized;
    // One millisecond makes this practically a try-lock: if another sweep holds the lock, the call
    // fails quickly with a timeout, which callers treat as "already under way".
    dynamicTimeout sweepTimeout(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    auto lk = locks->NewNSLock(ctx, "system", "daily-sweep");
    if (Error err = lk->GetLock(sweepTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    auto buckets = objAPI.ListBuckets(ctx);
    if (!buckets.ok()) return buckets.err();
    auto sendAll = [](const std::string& name) {
        // The listeners are copied afresh for each name, so one registered mid-round receives the
        // remaining names.
        for (const auto& ch : copyDailySweepListeners()) (void)ch->Send(name);
    };
    for (const BucketInfo& b : *buckets) {
        sendAll(b.Name);
        std::string marker;
        int failures = 0;
        for (;;) {
            auto page = objAPI.ListObjectsHeal(ctx, b.Name, "", marker, "", dailySweepPageSize);
            if (!page.ok()) {
                // A bucket deleted during the round fails every time: give up
                // on it after a few tries and let the round be retried.
                if (++failures >= 3) return page.err();
                // `marker` is unchanged, so the same page is asked for again. `failures` is not
                // reset by a good page: the third failure anywhere in a bucket ends the round.
                continue;
            }
            for (const ObjectInfo& o : page->Objects) sendAll(pathJoin(b.Name, o.Name));
            if (!page->IsTruncated) break;
            marker = page->NextMarker;
        }
    }
    return {};
}

Error healFreshDrives(const healingEnv& env, Duration sweepRetryPause, int sweepTries) {
    std::shared_ptr<ObjectLayer> objAPI = env.objectLayer();
    if (!objAPI) return errServerNotInitialized;
    const Context ctx = logger::SetReqInfo(Context::Background(), logger::NewReqInfo({.API = "BackgroundHeal"}));
    HealItemResult format = objAPI->HealFormat(ctx, false);
    // No drive needed formatting, so the costly sweep is skipped.
    if (format.err == errNoHealRequired) return {};
    if (format.err) return format.err;
    if (env.reloadPeerFormats) env.reloadPeerFormats(false);

    // The new drive holds nothing yet: the meta bucket's areas first, then
    // every bucket and object through the background sequence.
    for (const char* prefix : {"config", "buckets"}) {
        Error err = objAPI->HealObjects(ctx, std::string(systemMetaBucket), prefix,
                                        [&](const std::string& bucket, const std::string& object) -> Error {
                                            HealItemResult r = objAPI->HealObject(
                                                ctx, bucket, object, false, true, vadmin::HealScanMode::HealNormalScan);
                                            if (r.err && r.err.As<ObjectNotFound>() == nullptr) logger::LogIf(ctx, r.err);
                                            // Returning no error keeps the walk going, so one
                                            // object that cannot be healed does not hold back the
                                            // rest.
                                            return {};
                                        });
        if (err && err.As<ObjectNotFound>() == nullptr && err.As<BucketNotFound>() == nullptr) logger::LogIf(ctx, err);
    }
    if (env.bgSequenceReady) env.bgSequenceReady->Wait();
    Clock& clock = healClockOf(env);
    Error err;
    for (int i = 0; i < sweepTries; i++) {
        err = sweepRound(ctx, *objAPI);
        // Only a lock timeout is retried. With `sweepTries` 3 and the lock held throughout, there
        // are three attempts, a pause after each, and the timeout is returned.
        if (!err || err.As<OperationTimedOut>() == nullptr) return err;
        // Another sweep is under way; it may have listed the names before
        // the drive came in.
        if (env.stop) {
            if (!clock.Sleep(sweepRetryPause, *env.stop)) return err;
        } else {
            clock.Sleep(sweepRetryPause);
        }
    }
    return err;
}

// Merges requests: at most one heal runs at a time, and those arriving meanwhile set a single
// flag. Five requests during one run cause one further run, not five. Without a worker the request
// is dropped.
void requestFreshDriveHeal() {
    struct state {
        std::mutex mu;
        bool running = false;  // guarded by mu
        bool again = false;    // guarded by mu
    };
    static state st;
    std::shared_ptr<healRoutine> worker = backgroundHealRoutine();
    if (!worker) return;
    {
        std::lock_guard<std::mutex> l(st.mu);
        if (st.running) {
            st.again = true;
            return;
        }
        st.running = true;
    }
    go([worker] {
        for (;;) {
            if (Error err = healFreshDrives(worker->env)) logger::LogIf(Context::Background(), err);
            // Testing `again` and clearing `running` under one lock means a request either sets
            // the flag in time or finds `running` false and starts a new task; none is lost
            // between the two.
            std::lock_guard<std::mutex> l(st.mu);
            if (!st.again) {
                st.running = false;
                return;
            }
            st.again = false;
        }
    });
}

void dailySweeper(const healingEnv& env) {
    std::shared_ptr<ObjectLayer> objAPI = healWaitForObjectLayer(env);
    if (!objAPI) return;
    if (env.bgSequenceReady) env.bgSequenceReady->Wait();
    Clock& clock = healClockOf(env);
    Time lastSweep;  // the zero time: the first round runs at once
    for (;;) {
        if (!lastSweep.IsZero() && clock.Now().Sub(lastSweep) < dailySweepInterval) {
            clock.Sleep(dailySweepCheckInterval);
            continue;
        }
        Error err = sweepRound(Context::Background(), *objAPI);
        // A timeout means another sweep holds the lock, so the round counts as done and the
        // interval starts anew. Other errors leave `lastSweep` alone, so the round is repeated
        // after the retry pause.
        if (!err || err.As<OperationTimedOut>() != nullptr) {
            lastSweep = clock.Now();
            continue;
        }
        logger::LogIf(Context::Background(), err);
        clock.Sleep(dailySweepRetryPause);
    }
}

void initDailySweeper(healingEnv env) {
    go([env = std::move(env)] { dailySweeper(env); });
}

}  // namespace vorex
