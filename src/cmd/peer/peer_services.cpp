/*
 * Two process-wide slots hold the node's peer state: the services record and the fan-out to the
 * other nodes. Readers load a shared pointer and keep that snapshot even if a later store replaces
 * it. Start-up fills the fan-out slot, wraps the same fan-out as the bucket policy notifier, then
 * republishes the record with the signal hand-over; the start time follows by the same copy,
 * change and store. These updates must not overlap, because each writes back the whole record it
 * copied.
 */
#include "cmd/peer/peer_services.h"

#include <atomic>
#include <utility>

#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_rest_client.h"
#include "cmd/policy/policy_sys.h"

namespace vorex {

namespace {

// A function-local static is built on first use, so callers never meet an unconstructed slot; the
// initial empty record keeps loads non-null.
std::atomic<std::shared_ptr<const peerRESTServices>>& peerServicesSlot() {
    static std::atomic<std::shared_ptr<const peerRESTServices>> s{std::make_shared<const peerRESTServices>()};
    return s;
}

std::atomic<std::shared_ptr<peerFanOut>>& peerFanOutSlot() {
    static std::atomic<std::shared_ptr<peerFanOut>> s{std::make_shared<peerFanOut>(
        std::vector<std::shared_ptr<peerRESTClient>>{})};
    return s;
}

class bucketPolicyFanOut final : public BucketPolicyNotifier {
public:
    explicit bucketPolicyFanOut(std::shared_ptr<peerFanOut> fanOut) : fanOut_(std::move(fanOut)) {}

    // The fan-out's result is dropped, since this void interface cannot report it.
    void SetBucketPolicy(const Context& ctx, const std::string& bucket,
                         std::shared_ptr<const policy::Policy> p) override {
        (void)fanOut_->SetBucketPolicy(ctx, bucket, std::move(p));
    }
    void RemoveBucketPolicy(const Context& ctx, const std::string& bucket) override {
        (void)fanOut_->RemoveBucketPolicy(ctx, bucket);
    }
    void DeleteBucket(const Context& ctx, const std::string& bucket) override {
        (void)fanOut_->DeleteBucket(ctx, bucket);
    }

private:
    const std::shared_ptr<peerFanOut> fanOut_;
};

}  // namespace

std::shared_ptr<BucketPolicyNotifier> newBucketPolicyNotifier(std::shared_ptr<peerFanOut> fanOut) {
    return std::make_shared<bucketPolicyFanOut>(std::move(fanOut));
}

std::shared_ptr<peerFanOut> globalPeerFanOut() {
    return peerFanOutSlot().load();
}

void initPeerRESTAtStartup(const EndpointList& endpoints, std::function<void(const std::string&)> serviceSignal) {
    auto clients = getRestClients(getRemoteHosts(endpoints));
    auto fanOut = std::make_shared<peerFanOut>(std::move(*clients));
    peerFanOutSlot().store(fanOut);
    bucketPolicyNotifier.store(newBucketPolicyNotifier(std::move(fanOut)));
    // Starts from the current record so that fields published earlier survive the swap.
    peerRESTServices s = *currentPeerRESTServices();
    s.serviceSignal = std::move(serviceSignal);
    setPeerRESTServices(std::move(s));
}

void publishServerStartTime(Time t) {
    peerRESTServices s = *currentPeerRESTServices();
    s.serverStartTime = t;
    setPeerRESTServices(std::move(s));
}

std::shared_ptr<const peerRESTServices> currentPeerRESTServices() {
    return peerServicesSlot().load();
}

void setPeerRESTServices(peerRESTServices s) {
    peerServicesSlot().store(std::make_shared<const peerRESTServices>(std::move(s)));
}

}  // namespace vorex
