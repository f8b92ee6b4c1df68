// Heal sequences: one run of healing that walks its items in order and hands
// each to the node's single heal worker (background_heal.h), and the
// registries that hold the running sequences by path.
//
// An admin sequence walks the drive format, the meta bucket's areas, then
// its bucket (or every bucket) and their objects (traverseAndHeal); the
// background sequence heals what arrives on its source queue
// (healFromSourceCh). A sequence that reports progress keeps its results in
// a bounded buffer that its client pops with the sequence's token.
//
// Thread safety: a registry's `mu` guards its map only. A sequence's fields
// are constant after construction except: the status and `endTime` (under
// `currentStatus.updateLock`), `lastSentResultIndex` and `lastHealActivity`
// (under the same lock), `scannedItemsCount` (atomic) and the stop signal.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/response/api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

class healRoutine;
class ObjectLayer;

inline const Error errHealStopSignaled = Error::New("heal stop signaled");
inline const Error errHealPushStopped = Error::New("heal push stopped due to heal stop signal");
inline const Error errHealResultsNotConsumed = Error::New("healing results were not consumed for too long");

// A failure of the object layer's listing or walk as a traversal reports it.
// The S3 front's form ("Heal internal error: <S3 code>: <description>" under
// `ctx`) is plugged in at start-up, since healing sits below the S3 front;
// until then the error's own text follows "Heal internal error: ".
using healInternalErrorFn = std::function<Error(const Context& ctx, const Error& err)>;
void setHealInternalError(healInternalErrorFn fn);
Error healInternalError(const Context& ctx, const Error& err);

inline constexpr std::string_view healNotStartedStatus = "not started";
inline constexpr std::string_view healRunningStatus = "running";
inline constexpr std::string_view healStoppedStatus = "stopped";
inline constexpr std::string_view healFinishedStatus = "finished";

// The client token of the background sequence.
inline constexpr std::string_view bgHealingUUID = "0000-0000-0000-0000";

// Unpopped results a sequence keeps before its traversal waits.
inline constexpr size_t maxUnconsumedHealResultItems = 1000;
inline constexpr Duration healResultsWaitLimit = std::chrono::hours(24);
// The cleaner's period, and how long an ended sequence stays registered.
inline constexpr Duration healSeqsCleanInterval = std::chrono::minutes(5);
inline constexpr Duration keepHealSeqStateDuration = std::chrono::minutes(10);

struct healSequenceStatus {
    mutable std::shared_mutex updateLock;
    // Guarded by updateLock:
    std::string Summary{healNotStartedStatus};
    std::string FailureDetail;
    Time StartTime;
    int NumDisks = 0;
    vadmin::HealOpts HealSettings;
    std::vector<vadmin::HealResultItem> Items;
};

// Where a sequence's items go and how it waits; the defaults are the
// process-wide worker and the real clock.
struct healSequenceEnv {
    std::shared_ptr<healRoutine> worker;                        // null: backgroundHealRoutine()
    Clock* clock = nullptr;                                     // null: realClock()
    std::function<std::shared_ptr<ObjectLayer>()> objectLayer;  // empty: newObjectLayerFn
};

class healSequence : public std::enable_shared_from_this<healSequence> {
public:
    healSequence(std::string bucket, std::string objPrefix, std::string clientAddress, int numDisks,
                 vadmin::HealOpts settings, bool forceStart, healSequenceEnv env = {});

    const std::string bucket;
    const std::string objPrefix;
    const std::string path;
    std::shared_ptr<Chan<std::string>> sourceCh;  // set before launch; background sequence only
    bool reportProgress = true;                   // set before launch
    const Time startTime;
    std::string clientToken;  // set before launch
    const std::string clientAddress;
    const bool forceStarted;
    const vadmin::HealOpts settings;
    healSequenceStatus currentStatus;
    // The traversal's outcome: one error, or closed without one.
    const std::shared_ptr<Chan<Error>> traverseAndHealDoneCh = MakeChan<Error>();
    Context ctx;  // set before launch

    void stop();
    bool isQuitting() const { return stopSignal_.IsClosed(); }
    bool hasEnded() const;
    Time EndTime() const;
    int64_t ScannedItemsCount() const { return scannedItemsCount_.load(); }
    Time LastHealActivity() const;
    // Results buffered and not yet popped.
    size_t unpoppedCount() const;
    // Hands one item to the worker and waits for its answer; returns what
    // ends the traversal (none for a sequence that does not report progress).
    Error queueHealTask(const std::string& itemPath, const vadmin::HealItemType& healType);
    Error pushHealResultItem(vadmin::HealResultItem r);

    // Runs the sequence (its start task): the caller gives it a task of its
    // own and holds the sequence by a shared pointer.
    void healSequenceStart();

private:
    friend struct HealSequenceTestPeer;
    friend class allHealState;

    void traverseAndHeal();
    Error healItems();
    Error healDiskFormat();
    Error healBuckets();
    Error healBucket(const std::string& bucket);
    Error healObject(const std::string& bucket, const std::string& object);
    void healFromSourceCh();
    void healItemsFromSourceCh();
    Error healVorexSysMeta(const std::string& metaPrefix);
    void setEnded(std::string_view summary, const std::string& detail);
    void touchActivity();

    std::shared_ptr<healRoutine> worker_;
    Clock& clock_;
    const std::function<std::shared_ptr<ObjectLayer>()> objectLayer_;
    Signal stopSignal_;
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> scannedItemsCount_{0};
    // Guarded by currentStatus.updateLock:
    Time endTime_;
    int64_t lastSentResultIndex_ = 0;
    Time lastHealActivity_;
};

// An admin sequence, not registered until launched: a new client token,
// progress reported, created now.
std::shared_ptr<healSequence> newHealSequence(std::string bucket, std::string objPrefix,
                                              std::string clientAddress, int numDisks, vadmin::HealOpts opts,
                                              bool forceStart, healSequenceEnv env = {});

// The outcome of a launch: the answer (JSON of HealStartSuccess) when
// started, else no answer, the API error and its message.
struct healLaunchResult {
    std::string body;
    APIErrorCode code = ErrNone;
    std::string message;
};

// A status pop: the heal-status JSON and ErrNone, or no body and the code.
struct healStatusPop {
    std::string body;
    APIErrorCode code = ErrNone;
};

// A stop: the JSON of HealStopSuccess and the empty API error.
struct healStopAnswer {
    std::string body;
    APIError err;
};

class allHealState {
public:
    explicit allHealState(Clock& clock = realClock()) : clock_(clock) {}

    std::shared_ptr<healSequence> getHealSequence(const std::string& path) const;
    std::shared_ptr<healSequence> getHealSequenceByToken(const std::string& token) const;
    // Registers and starts `h`, or refuses (XVorexHealAlreadyRunning,
    // XVorexHealOverlappingPaths) and leaves the registry as it was.
    healLaunchResult LaunchNewHealSequence(const std::shared_ptr<healSequence>& h);
    // The status of the path's sequence for the holder of its token; every
    // buffered result is handed out once. XVorexHealNoSuchProcess without a
    // sequence, XVorexHealInvalidClientToken for another token.
    healStatusPop PopHealStatusJSON(const std::string& path, const std::string& clientToken);
    // Stops the path's sequence, waits (a second at a time) until it ended
    // and unregisters it. A path without one answers the token "invalid".
    healStopAnswer stopHealSequence(const std::string& path);
    // One round of the cleaner: drops what ended more than 10 minutes before.
    void cleanEnded();
    // The cleaner: one round every 5 minutes until `stop` closes.
    void periodicHealSeqsClean(const Signal& stop);

private:
    Clock& clock_;
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<healSequence>> healSeqMap;  // guarded by mu
};

// A registry with its cleaner running until `stop` closes (null: never).
std::shared_ptr<allHealState> initHealState(std::shared_ptr<const Signal> stop = nullptr);

// The registries of admin sequences and of the background sequence; null
// before start-up makes them (erasure mode only).
std::shared_ptr<allHealState> adminHealState();
void setAdminHealState(std::shared_ptr<allHealState> s);
std::shared_ptr<allHealState> backgroundHealState();
void setBackgroundHealState(std::shared_ptr<allHealState> s);

}  // namespace vorex
