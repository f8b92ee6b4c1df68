/*
 * Runs heal sequences and keeps the registries that launch, poll, stop and expire them. A sequence
 * uses two tasks: a traversal, which passes one item at a time to the heal worker and waits for
 * its answer, and healSequenceStart, which waits for the traversal's outcome or the stop signal
 * and writes the final status. Results collect in the status buffer until PopHealStatusJSON takes
 * them, and a full buffer holds the traversal back. Source queue, token and progress flag must be
 * set before the launch. A thread holding a registry's mutex may take a sequence's status lock, so
 * the reverse order must not be introduced.
 */
#include "cmd/heal/heal_sequence.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/heal/background_heal.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {

namespace {

bool healIsNotFound(const Error& err) {
    return err.As<ObjectNotFound>() != nullptr;
}

// Either path begins with the other: the empty path overlaps every path.
bool healPathsOverlap(const std::string& a, const std::string& b) {
    // The comparison is by characters, not by path segments: "photos" overlaps "photos/2020" and
    // also "photos2".
    return a.starts_with(b) || b.starts_with(a);
}

// As the admin clients' decoder reads it: text that is not UTF-8 is replaced,
// never refused.
std::string healJSONText(const nlohmann::ordered_json& j) {
    // The library's default handler throws on text that is not UTF-8; an indent of -1 gives
    // compact output on one line.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string healStartSuccessJSON(const std::string& token, const std::string& address, Time start) {
    return healJSONText(vadmin::HealStartSuccess{token, address, start});
}

}  // namespace

namespace {
// The function-local static is built on first use, so the slot works whatever the order of static
// initialization. The atomic shared pointer keeps a loaded function alive for its caller while
// another thread replaces it.
std::atomic<std::shared_ptr<const healInternalErrorFn>>& healInternalErrorSlot() {
    static std::atomic<std::shared_ptr<const healInternalErrorFn>> s;
    return s;
}
}  // namespace

void setHealInternalError(healInternalErrorFn fn) {
    // An empty function is stored as null, which brings back the plain text form in
    // healInternalError.
    healInternalErrorSlot().store(fn ? std::make_shared<const healInternalErrorFn>(std::move(fn)) : nullptr);
}

Error healInternalError(const Context& ctx, const Error& err) {
    if (auto fn = healInternalErrorSlot().load()) return (*fn)(ctx, err);
    return Error::New("Heal internal error: " + err.Message());
}

std::shared_ptr<healSequence> newHealSequence(std::string bucket, std::string objPrefix,
                                              std::string clientAddress, int numDisks, vadmin::HealOpts opts,
                                              bool forceStart, healSequenceEnv env) {
    return std::make_shared<healSequence>(std::move(bucket), std::move(objPrefix), std::move(clientAddress),
                                          numDisks, opts, forceStart, std::move(env));
}

// The path is joined from the members, not the moved-from parameters, so bucket and objPrefix must
// stay declared before it. The object layer is kept as a function and asked again at each use,
// because it may still be null when the sequence is made.
healSequence::healSequence(std::string bucket_, std::string objPrefix_, std::string clientAddress_,
                           int numDisks, vadmin::HealOpts settings_, bool forceStart, healSequenceEnv env)
    : bucket(std::move(bucket_)),
      objPrefix(std::move(objPrefix_)),
      path(pathJoin(bucket, objPrefix)),
      startTime(UTCNow()),
      clientToken(mustGetUUID()),
      clientAddress(std::move(clientAddress_)),
      forceStarted(forceStart),
      settings(settings_),
      worker_(std::move(env.worker)),
      clock_(env.clock ? *env.clock : realClock()),
      objectLayer_(env.objectLayer ? std::move(env.objectLayer) : newObjectLayerFn) {
    currentStatus.NumDisks = numDisks;
    currentStatus.HealSettings = settings;
    auto info = logger::NewReqInfo({.RemoteHost = clientAddress, .API = "Heal", .BucketName = bucket},
                                   {{"prefix", objPrefix}});
    ctx = logger::SetReqInfo(Context::Background(), info);
}

void healSequence::stop() {
    // The exchange lets only the first caller close the signal, so repeated stops do nothing.
    // Closing it merely asks for the end: hasEnded turns true later, when healSequenceStart has
    // written the status.
    if (!stopped_.exchange(true)) stopSignal_.Close();
}

bool healSequence::hasEnded() const {
    std::shared_lock<std::shared_mutex> l(currentStatus.updateLock);
    return currentStatus.Summary == healStoppedStatus || currentStatus.Summary == healFinishedStatus;
}

Time healSequence::EndTime() const {
    std::shared_lock<std::shared_mutex> l(currentStatus.updateLock);
    return endTime_;
}

Time healSequence::LastHealActivity() const {
    std::shared_lock<std::shared_mutex> l(currentStatus.updateLock);
    return lastHealActivity_;
}

size_t healSequence::unpoppedCount() const {
    std::shared_lock<std::shared_mutex> l(currentStatus.updateLock);
    return currentStatus.Items.size();
}

void healSequence::touchActivity() {
    std::unique_lock<std::shared_mutex> l(currentStatus.updateLock);
    lastHealActivity_ = UTCNow();
}

// End time and summary change under one lock, so whoever sees hasEnded return true also reads a
// valid EndTime. The time comes from the sequence's clock, and cleanEnded compares it with the
// registry's clock.
void healSequence::setEnded(std::string_view summary, const std::string& detail) {
    const Time now = clock_.Now();
    std::unique_lock<std::shared_mutex> l(currentStatus.updateLock);
    endTime_ = now;
    currentStatus.Summary = std::string(summary);
    currentStatus.FailureDetail = detail;
}

void healSequence::healSequenceStart() {
    {
        std::unique_lock<std::shared_mutex> l(currentStatus.updateLock);
        currentStatus.Summary = std::string(healRunningStatus);
        currentStatus.StartTime = UTCNow();
    }
    // The lambda owns a reference to the sequence, so it outlives its removal from the registry
    // for as long as the traversal still runs.
    if (sourceCh) {
        go([self = shared_from_this()] { self->healFromSourceCh(); });
    } else {
        go([self = shared_from_this()] { self->traverseAndHeal(); });
    }
    // An empty result has two causes: the stop signal closed, or the traversal closed its channel
    // without an error. IsClosed tells them apart, so a traversal that had already finished is not
    // reported as stopped.
    std::optional<Error> outcome = traverseAndHealDoneCh->RecvUntil(stopSignal_);
    if (!outcome && !traverseAndHealDoneCh->IsClosed()) {
        setEnded(healStoppedStatus, errHealStopSignaled.Message());
        // Let the traversal hand over its last outcome and end.
        go([ch = traverseAndHealDoneCh] { (void)ch->Recv(); });
        return;
    }
    if (outcome && *outcome) {
        setEnded(healStoppedStatus, outcome->Message());
        return;
    }
    // Reached when the channel closed without an error, which is how a traversal reports success.
    setEnded(healFinishedStatus, "");
}

void healSequence::traverseAndHeal() {
    // While the sequence is quitting, whatever error came back is replaced by the stop error,
    // since the stop may surface wrapped as an internal error or as a push failure.
    if (Error err = healItems()) {
        // Whoever stopped the sequence already wrote its detail; the drain
        // task takes this outcome.
        (void)traverseAndHealDoneCh->Send(isQuitting() ? errHealStopSignaled : err);
    }
    traverseAndHealDoneCh->Close();
}

// The order is fixed: drive format, the two meta areas, then buckets. The first error ends the
// walk and the later steps are skipped.
Error healSequence::healItems() {
    if (Error err = healDiskFormat()) return err;
    for (const char* metaPrefix : {"config", "buckets"}) {
        if (Error err = healVorexSysMeta(metaPrefix)) return err;
    }
    return healBuckets();
}

Error healSequence::healDiskFormat() {
    if (isQuitting()) return errHealStopSignaled;
    // The layer is only checked for presence here; the healing itself is done by the worker, for
    // which "/" means the drive format.
    if (!objectLayer_()) return errServerNotInitialized;
    return queueHealTask("/", "metadata");
}

Error healSequence::healBuckets() {
    if (isQuitting()) return errHealStopSignaled;
    // A named bucket limits the walk to itself; an empty name takes the whole listing, and the
    // first bucket that returns an error ends it.
    if (!bucket.empty()) return healBucket(bucket);
    std::shared_ptr<ObjectLayer> objAPI = objectLayer_();
    if (!objAPI) return errServerNotInitialized;
    auto buckets = objAPI->ListBucketsHeal(ctx);
    if (!buckets.ok()) return healInternalError(ctx, buckets.err());
    for (const BucketInfo& b : *buckets) {
        if (Error err = healBucket(b.Name)) return err;
    }
    return {};
}

Error healSequence::healBucket(const std::string& bucketName) {
    std::shared_ptr<ObjectLayer> objAPI = objectLayer_();
    if (!objAPI) return errServerNotInitialized;
    // The bucket is healed before its objects, and an error here leaves them untouched.
    if (Error err = queueHealTask(bucketName, "bucket")) return err;
    if (settings.Recursive) {
        Error err = objAPI->HealObjects(
            ctx, bucketName, objPrefix,
            [this](const std::string& b, const std::string& o) { return healObject(b, o); });
        return err ? healInternalError(ctx, err) : Error{};
    }
    // Without an object under that exact name only the bucket is healed, and the walk still
    // succeeds.
    if (!objPrefix.empty()) {
        // Not recursive: the prefix names one object, if any.
        if (objAPI->GetObjectInfo(ctx, bucketName, objPrefix, ObjectOptions{}).ok()) {
            return healObject(bucketName, objPrefix);
        }
    }
    return {};
}

Error healSequence::healObject(const std::string& bucketName, const std::string& object) {
    // Checked per object, so a stop takes effect between two objects, not in the middle of one.
    if (isQuitting()) return errHealStopSignaled;
    if (!objectLayer_()) return errServerNotInitialized;
    return queueHealTask(pathJoin(bucketName, object), "object");
}

void healSequence::healFromSourceCh() {
    healItemsFromSourceCh();
    traverseAndHealDoneCh->Close();
}

// Unlike healItems, errors are logged here and the loop goes on, so one bad item does not end the
// sequence. The loop ends when the source queue is closed.
void healSequence::healItemsFromSourceCh() {
    touchActivity();
    for (const char* metaPrefix : {"config", "buckets"}) {
        if (Error err = healVorexSysMeta(metaPrefix)) logger::LogIf(ctx, err);
    }
    while (std::optional<std::string> item = sourceCh->Recv()) {
        // "/" must be tested first because it contains a slash itself. "photos/a.jpg" is then an
        // object and "photos" a bucket.
        vadmin::HealItemType type = *item == "/"                           ? "metadata"
                                    : item->find('/') != std::string::npos ? "object"
                                                                           : "bucket";
        if (Error err = queueHealTask(*item, type)) logger::LogIf(ctx, err);
        scannedItemsCount_.fetch_add(1);
        touchActivity();
    }
}

Error healSequence::healVorexSysMeta(const std::string& metaPrefix) {
    std::shared_ptr<ObjectLayer> objAPI = objectLayer_();
    if (!objAPI) return errServerNotInitialized;
    Error err = objAPI->HealObjects(ctx, std::string(systemMetaBucket), metaPrefix,
                                    [&](const std::string& bucket, const std::string& object) -> Error {
                                        if (isQuitting()) return errHealStopSignaled;
                                        return queueHealTask(pathJoin(bucket, object), "bucket-metadata");
                                    });
    // A meta area that is not found has nothing to heal and counts as done.
    if (healIsNotFound(err)) return {};
    return err;
}

// The worker is looked up for each item, so a sequence without one of its own uses whatever is
// published at that moment. The answer comes back on a channel made for this one task, and the
// wait for it is not cut short by a stop.
Error healSequence::queueHealTask(const std::string& itemPath, const vadmin::HealItemType& healType) {
    std::shared_ptr<healRoutine> worker = worker_ ? worker_ : backgroundHealRoutine();
    if (!worker) return errServerNotInitialized;
    auto respCh = MakeChan<healResult>();
    if (!worker->tasks->Send(healTask{itemPath, settings, respCh})) return errServerNotInitialized;
    std::optional<healResult> res = respCh->Recv();
    respCh->Close();
    if (!res) return errServerNotInitialized;
    // Without progress reporting the worker's error is dropped along with the result; only a
    // missing worker or answer is returned as an error.
    if (!reportProgress) return {};
    res->result.Type = healType;
    if (res->err) {
        // An item that is not found is skipped without a result. For an object, other errors
        // become the Detail of its result and the walk continues; for the remaining types they end
        // the walk.
        if (healIsNotFound(res->err)) return {};
        if (healType != "object") return res->err;
        res->result.Detail = res->err.Message();
    }
    return pushHealResultItem(std::move(res->result));
}

// Appends a result, or waits while 1000 are unpopped, looking again each second for up to 24
// hours. The lock is released during the sleep, since the client's pop needs it to empty the
// buffer.
Error healSequence::pushHealResultItem(vadmin::HealResultItem r) {
    const Time giveUpAt = clock_.Now().Add(healResultsWaitLimit);
    for (;;) {
        {
            std::unique_lock<std::shared_mutex> l(currentStatus.updateLock);
            auto& items = currentStatus.Items;
            if (items.size() < maxUnconsumedHealResultItems) {
                // Numbering continues across pops: the first result gets 1, and if a pop took
                // results up to 7 and emptied the buffer, the next one gets 8.
                r.ResultIndex = (items.empty() ? lastSentResultIndex_ : items.back().ResultIndex) + 1;
                items.push_back(std::move(r));
                l.unlock();
                // The result is already stored at this point, so a stop ends the walk without
                // losing it.
                return isQuitting() ? errHealStopSignaled : Error{};
            }
        }
        if (clock_.Now().Sub(giveUpAt) >= Duration::zero()) return errHealResultsNotConsumed;
        if (!clock_.Sleep(std::chrono::seconds(1), stopSignal_)) return errHealPushStopped;
    }
}

std::shared_ptr<healSequence> allHealState::getHealSequence(const std::string& path) const {
    std::lock_guard<std::mutex> l(mu);
    auto it = healSeqMap.find(path);
    return it == healSeqMap.end() ? nullptr : it->second;
}

std::shared_ptr<healSequence> allHealState::getHealSequenceByToken(const std::string& token) const {
    std::lock_guard<std::mutex> l(mu);
    // The map is keyed by path, so a token needs a scan of it.
    for (const auto& [_, h] : healSeqMap) {
        if (h->clientToken == token) return h;
    }
    return nullptr;
}

healLaunchResult allHealState::LaunchNewHealSequence(const std::shared_ptr<healSequence>& h) {
    if (std::shared_ptr<healSequence> existing = getHealSequence(h->path)) {
        bool unpopped;
        {
            // This lock must be released before hasEnded locks the same mutex, as one thread may
            // not lock a shared_mutex twice.
            std::shared_lock<std::shared_mutex> l(existing->currentStatus.updateLock);
            unpopped = !existing->currentStatus.Items.empty();
        }
        // An ended sequence whose results were not popped still blocks its path, so a plain launch
        // cannot discard them. A forced one can.
        if (!existing->hasEnded() || unpopped) {
            if (!h->forceStarted) {
                return {"", ErrXVorexHealAlreadyRunning,
                        "Heal is already running on the given path (use force-start option to stop and start "
                        "afresh). " +
                            fmt::format("The heal was started by IP {} at {}, token is {}",
                                        existing->clientAddress, FormatHTTPDate(existing->startTime),
                                        existing->clientToken)};
            }
            // The registry's mutex is not held during this wait, so other paths can still be
            // polled or stopped.
            existing->stop();
            while (!existing->hasEnded()) clock_.Sleep(std::chrono::seconds(1));
        }
    }
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [p, other] : healSeqMap) {
        // Ended sequences do not count, while one registered but not yet running does, as its "not
        // started" status is not an end. The same path overlaps itself, so a launch that slipped
        // in since the first lookup is refused here.
        if (!other->hasEnded() && healPathsOverlap(p, h->path)) {
            return {"", ErrXVorexHealOverlappingPaths,
                    "The provided heal sequence path overlaps with an existing " +
                        fmt::format("heal path: {}", p)};
        }
    }
    // Replaces an ended sequence under the same path. Registering and starting happen under the
    // mutex, so no other launch can pass the overlap check in between.
    healSeqMap[h->path] = h;
    go([h] { h->healSequenceStart(); });
    return {healStartSuccessJSON(h->clientToken, h->clientAddress, h->startTime), ErrNone, ""};
}

healStatusPop allHealState::PopHealStatusJSON(const std::string& path, const std::string& clientToken) {
    std::shared_ptr<healSequence> h = getHealSequence(path);
    if (!h) return {"", ErrXVorexHealNoSuchProcess};
    if (h->clientToken != clientToken) return {"", ErrXVorexHealInvalidClientToken};

    // Held exclusively from building the JSON to clearing the buffer: a result pushed in between
    // would otherwise be erased without having been sent.
    std::unique_lock<std::shared_mutex> l(h->currentStatus.updateLock);
    const healSequenceStatus& st = h->currentStatus;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Summary"] = st.Summary;
    if (!st.FailureDetail.empty()) j["Detail"] = st.FailureDetail;
    j["StartTime"] = FormatRFC3339Nano(st.StartTime);
    j["NumDisks"] = st.NumDisks;
    j["Settings"] = st.HealSettings;
    // An empty buffer is written as null, not as an empty array.
    if (st.Items.empty()) {
        j["Items"] = nullptr;
    } else {
        j["Items"] = st.Items;
    }
    std::string body = healJSONText(j);
    if (!h->currentStatus.Items.empty()) {
        // Must precede the clear, because pushHealResultItem numbers the next result from this
        // value once the buffer is empty.
        h->lastSentResultIndex_ = h->currentStatus.Items.back().ResultIndex;
        h->currentStatus.Items.clear();
    }
    return {std::move(body), ErrNone};
}

healStopAnswer allHealState::stopHealSequence(const std::string& path) {
    std::shared_ptr<healSequence> h = getHealSequence(path);
    if (!h) return {healStartSuccessJSON("invalid", "", UTCNow()), apiErrorNone};
    // Built from fields that stay constant after launch, so the answer is the same whether the
    // sequence was running or had already ended.
    std::string body = healStartSuccessJSON(h->clientToken, h->clientAddress, h->startTime);
    h->stop();
    while (!h->hasEnded()) clock_.Sleep(std::chrono::seconds(1));
    std::lock_guard<std::mutex> l(mu);
    // A launch may have put a new sequence under the path meanwhile.
    if (auto it = healSeqMap.find(path); it != healSeqMap.end() && it->second == h) healSeqMap.erase(it);
    return {std::move(body), apiErrorNone};
}

void allHealState::cleanEnded() {
    const Time now = clock_.Now();
    std::lock_guard<std::mutex> l(mu);
    for (auto it = healSeqMap.begin(); it != healSeqMap.end();) {
        const auto& h = it->second;
        // The comparison is strict: a sequence that ended at 12:00 is kept at 12:10 exactly and
        // dropped by the first round after that, along with any unpopped results.
        if (h->hasEnded() && h->EndTime().Add(keepHealSeqStateDuration).Before(now)) {
            it = healSeqMap.erase(it);
        } else {
            ++it;
        }
    }
}

void allHealState::periodicHealSeqsClean(const Signal& stop) {
    RunEveryTick(clock_, healSeqsCleanInterval, stop, [this] { cleanEnded(); });
}

std::shared_ptr<allHealState> initHealState(std::shared_ptr<const Signal> stop) {
    auto s = std::make_shared<allHealState>();
    // Without a stop signal no cleaner task is started. Otherwise the task shares ownership of the
    // registry and the signal, so both live until the cleaner returns.
    if (stop) go([s, stop] { s->periodicHealSeqsClean(*stop); });
    return s;
}

namespace {
std::atomic<std::shared_ptr<allHealState>>& adminHealStateSlot() {
    static std::atomic<std::shared_ptr<allHealState>> s;
    return s;
}
std::atomic<std::shared_ptr<allHealState>>& bgHealStateSlot() {
    static std::atomic<std::shared_ptr<allHealState>> s;
    return s;
}
}  // namespace

std::shared_ptr<allHealState> adminHealState() {
    // The caller gets its own reference, so a registry in use survives being replaced by
    // setAdminHealState.
    return adminHealStateSlot().load();
}

void setAdminHealState(std::shared_ptr<allHealState> s) {
    adminHealStateSlot().store(std::move(s));
}

std::shared_ptr<allHealState> backgroundHealState() {
    return bgHealStateSlot().load();
}

void setBackgroundHealState(std::shared_ptr<allHealState> s) {
    bgHealStateSlot().store(std::move(s));
}

}  // namespace vorex
