// Background healing of an erasure deployment: the node's one heal worker,
// which performs every heal of the node one at a time and yields to client
// traffic; the daily heal, which launches the long-lived background heal
// sequence; and the daily sweeper, which lists every bucket and object once a
// day (at once after start-up) and feeds the names to its listeners, the
// background sequence among them. So a node that comes back gets the objects
// written while it was away rebuilt on its drives by its start-up sweep.
//
// Thread safety: the worker is fed through its unbuffered task queue by any
// number of sequences; the listener list is guarded by its own mutex; the
// process-wide values are set once by start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/heal/heal_sequence.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_rest_common.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

struct healResult {
    vadmin::HealResultItem result;
    Error err;
};

// One request to the worker: "/" for the drive format, a bucket, or bucket
// and object joined by "/"; answered exactly once on responseCh.
struct healTask {
    std::string path;
    vadmin::HealOpts opts;
    std::shared_ptr<Chan<healResult>> responseCh;
};

// While more than this many requests are in flight the worker waits, a
// second at a time, at most healWaitTries times per task.
inline constexpr int32_t maxConcurrentHealRequests = 2;
inline constexpr int healWaitTries = 60;
inline constexpr Duration healWaitPause = std::chrono::seconds(1);

// What the worker and the daily tasks need of the server; the defaults
// (empty functions, null signal) mean no HTTP server and no stop.
struct healingEnv {
    std::function<std::shared_ptr<ObjectLayer>()> objectLayer = newObjectLayerFn;
    // Requests in flight on the node's HTTP server; empty: none.
    std::function<int32_t()> requestsInFlight;
    // The process-wide stop (serviceDone); null: never.
    std::shared_ptr<const Signal> stop;
    // Tells every peer to reload its format; empty: single node.
    std::function<void(bool dryRun)> reloadPeerFormats;
    // Closed by the daily heal once the background sequence listens; the
    // sweeper's first round waits for it, so the start-up sweep (the one
    // that heals a node that comes back) is not sent to nobody. Null: no wait.
    std::shared_ptr<Signal> bgSequenceReady;
    Clock* clock = nullptr;  // null: realClock()
};

class healRoutine {
public:
    explicit healRoutine(healingEnv env = {});

    const std::shared_ptr<Chan<healTask>> tasks = MakeChan<healTask>();
    const std::shared_ptr<Signal> doneCh = std::make_shared<Signal>();

    // The worker loop; ends when doneCh or the stop signal closes.
    void run();

    HealItemResult bgHealDiskFormat(const vadmin::HealOpts& opts);
    HealItemResult bgHealBucket(const std::string& bucket, const vadmin::HealOpts& opts);
    HealItemResult bgHealObject(const std::string& bucket, const std::string& object, const vadmin::HealOpts& opts);

    const healingEnv env;

private:
    HealItemResult heal(const healTask& t);
    void yieldToClients();
    Clock& clock_;
};

// Makes the worker, starts its loop and publishes it.
void initBackgroundHealing(healingEnv env = {});
// The published worker; null before initBackgroundHealing.
std::shared_ptr<healRoutine> backgroundHealRoutine();

// The background sequence over `numDisks` drives, fed by a new source queue.
std::shared_ptr<healSequence> newBgHealSequence(int numDisks, healSequenceEnv env = {});

// The daily heal: once the object layer exists, launches the background
// sequence in backgroundHealState() and registers its source queue as a
// sweep listener. startDailyHeal runs it on the caller.
void initDailyHeal(healingEnv env = {});
void startDailyHeal(const healingEnv& env);

// This node's background-heal status: zero before the daily heal launched.
BgHealState getLocalBackgroundHealStatus();

void registerDailySweepListener(std::shared_ptr<Chan<std::string>> ch);
std::vector<std::shared_ptr<Chan<std::string>>> copyDailySweepListeners();

// How often the sweeper looks whether a day has passed, and its pause after a failed round.
inline constexpr Duration dailySweepCheckInterval = std::chrono::hours(1);
inline constexpr Duration dailySweepInterval = std::chrono::hours(24);
inline constexpr Duration dailySweepRetryPause = std::chrono::minutes(1);
inline constexpr int dailySweepPageSize = 1000;

// The sweeper (runs for the life of the process); initDailySweeper starts it.
void initDailySweeper(healingEnv env = {});
void dailySweeper(const healingEnv& env);
// One sweep over every bucket and object under the cluster-wide sweep lock.
Error sweepRound(const Context& ctx, ObjectLayer& objAPI);

// An empty drive stands where a formatted one was: the drive format is
// healed (and the peers reload it); when that took a drive in, the meta
// bucket's areas are healed and a sweep feeds every bucket and object to the
// background sequence, which rebuilds them onto the new drive. The sweep
// waits for the background sequence and, while another sweep holds the
// sweep lock, tries again every `sweepRetryPause` (at most `sweepTries`
// times). Runs on the caller; the error of the format heal or the sweep.
inline constexpr Duration freshDriveSweepRetryPause = std::chrono::seconds(10);
inline constexpr int freshDriveSweepTries = 360;
Error healFreshDrives(const healingEnv& env, Duration sweepRetryPause = freshDriveSweepRetryPause,
                      int sweepTries = freshDriveSweepTries);
// healFreshDrives with the published worker's environment, in a task of its
// own; a request while one runs makes it run once more. Without a worker
// (start-up not that far yet) nothing happens: the caller asks again.
void requestFreshDriveHeal();

}  // namespace vorex
