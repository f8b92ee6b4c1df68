// The cluster fan-out: one control operation carried to every other node
// through its peer client, with per-peer results.
//
// The notification system holds one peerFanOut over its peer clients and
// offers these methods as its own. Group calls and the server-information and
// lock calls try each peer up to three times, pausing 1 s after the first and
// second failure; the performance, heal-status and bucket calls try once. No
// method fails as a whole: per-peer failures are reported in the result and
// logged, or only logged.
//
// Thread safety: one task per peer; each writes only its own result slot,
// which the caller reads after the wait. The client list is fixed at
// construction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/peer/peer_rest_client.h"

namespace vorex {

// Tries per peer of the retried calls, and the pause between two tries.
inline constexpr int peerFanOutTries = 3;
inline constexpr Duration peerFanOutRetryPause = std::chrono::seconds(1);

struct NotificationPeerErr {
    net::Host Host;
    Error Err;
};

// One group call: a task per peer, each filling its own slot.
class NotificationGroup {
public:
    NotificationGroup(size_t n, Clock& clock) : errs(n), clock_(clock) {}

    // Runs up to peerFanOutTries tries of `fn` in a new task for slot `index`.
    void Go(const Context& ctx, std::function<Error()> fn, size_t index, const net::Host& host);
    // Waits for every task, then gives the slots.
    std::vector<NotificationPeerErr> Wait();

private:
    WaitGroup wg;
    std::vector<NotificationPeerErr> errs;
    Clock& clock_;
};

class ResyncQueue;

class peerFanOut {
public:
    // A bucket's policy as it is stored now: null when it has none (or the
    // bucket is gone); an error when that cannot be told.
    using StoredBucketPolicyFn =
        std::function<Result<std::shared_ptr<const policy::Policy>>(const std::string& bucket)>;

    // `clock` times the pauses between tries (null: realClock());
    // `storedPolicy` reads what a peer that missed a policy change is sent
    // (empty: the active object layer's).
    explicit peerFanOut(std::vector<std::shared_ptr<peerRESTClient>> peerClients, Clock* clock = nullptr,
                        StoredBucketPolicyFn storedPolicy = {});
    ~peerFanOut();
    peerFanOut(const peerFanOut&) = delete;
    peerFanOut& operator=(const peerFanOut&) = delete;

    std::vector<NotificationPeerErr> ReloadFormat(bool dryRun);
    std::vector<NotificationPeerErr> DeletePolicy(const std::string& policyName);
    std::vector<NotificationPeerErr> LoadPolicy(const std::string& policyName);
    std::vector<NotificationPeerErr> DeleteUser(const std::string& accessKey);
    std::vector<NotificationPeerErr> LoadUser(const std::string& accessKey, bool temp);
    std::vector<NotificationPeerErr> LoadUsers();
    std::vector<NotificationPeerErr> StartProfiling(const std::string& profiler);
    std::vector<NotificationPeerErr> SignalService(const std::string& sig);

    std::vector<::vorex::ServerInfo> ServerInfo(const Context& ctx);
    // Null at the position of a peer that failed.
    std::vector<std::shared_ptr<PeerLocks>> GetLocks(const Context& ctx);
    std::vector<ServerDrivesPerfInfo> DrivePerfInfo();
    std::vector<ServerMemUsageInfo> MemUsageInfo();
    std::vector<ServerCPULoadInfo> CPULoadInfo();
    std::vector<BgHealState> BackgroundHealStatus();

    // Return at once; the returned signal closes once every peer answered
    // or failed (failures are logged under `ctx` with "remotePeer"). A peer
    // that failed a policy call, or the deletion of a bucket, is then sent
    // the bucket's stored policy (or its removal) until it takes it, so a
    // node that was out of reach for a while never keeps an old policy.
    std::shared_ptr<Signal> DeleteBucket(const Context& ctx, const std::string& bucket);
    std::shared_ptr<Signal> SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                            std::shared_ptr<const policy::Policy> p);
    std::shared_ptr<Signal> RemoveBucketPolicy(const Context& ctx, const std::string& bucket);

    // A ZIP archive with one stored entry "profiling-<host>.pprof" per node
    // that had a profile, this node (`localPeer`, "host:port") last. True
    // when any profile was written.
    bool DownloadProfilingData(const Context& ctx, io::Writer& out, const std::string& localPeer);

    const std::vector<std::shared_ptr<peerRESTClient>> peerClients;

private:
    std::vector<NotificationPeerErr> group(const std::function<Error(peerRESTClient&)>& call);
    // `resyncBucket`: the bucket whose policy a failed peer is sent again.
    std::shared_ptr<Signal> background(const Context& ctx, std::function<Error(peerRESTClient&)> call,
                                       const std::string& resyncBucket = "");

    Clock& clock_;
    // Bucket-policy resends to the peers that missed a change (by bucket).
    const std::shared_ptr<ResyncQueue> resync_;
};

}  // namespace vorex
