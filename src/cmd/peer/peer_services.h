// What the peer operations need of the node's other subsystems that are set
// up by the start-up sequence: the notification system's listener and rule
// operations, the service-signal queue of the main loop, the background heal
// state and the time the server finished starting.
//
// Start-up publishes one peerRESTServices record; an operation whose
// subsystem is absent from it answers errPeerServiceUnavailable (or, for the
// server information, errPeerServerNotInitialized) instead of acting.
//
// Thread safety: the record is an immutable snapshot swapped whole; the
// notification system guards itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/peer/peer_rest_common.h"
#include "pkg/event/target_list.h"

namespace vorex {

class peerRESTClient;
class peerFanOut;
class BucketPolicyNotifier;

inline const Error errPeerServiceUnavailable = Error::New("the subsystem of this peer operation is not running");

// The notification system's side of the peer operations.
class peerNotificationSys {
public:
    virtual ~peerNotificationSys() = default;
    // Drops the bucket's rules and targets (bucket deletion on another node).
    virtual void RemoveNotification(const std::string& bucket) = 0;
    virtual bool RemoteTargetExist(const std::string& bucket, const event::TargetID& id) = 0;
    // Delivers `ev` to each of `ids`; one entry per failed target.
    virtual std::vector<event::TargetIDErr> send(const std::string& bucket, const event::Event& ev,
                                                 const std::vector<event::TargetID>& ids) = 0;
    virtual void AddRulesMap(const std::string& bucket, const event::RulesMap& rules) = 0;
    // A forwarding target that sends matching events back through `client`
    // to the listening node's `remoteID`.
    virtual Error AddRemoteTarget(const std::string& bucket, const event::TargetID& localID,
                                  const event::TargetID& remoteID, std::shared_ptr<peerRESTClient> client,
                                  const event::RulesMap& rules) = 0;
    virtual void RemoveRemoteTarget(const std::string& bucket, const event::TargetID& id) = 0;
    // ARNs of the configured targets.
    virtual std::vector<std::string> GetARNList() = 0;
};

struct peerRESTServices {
    // Null until the notification system is made.
    std::shared_ptr<peerNotificationSys> notification;
    // Hands "serviceStop" or "serviceRestart" to the main loop and returns
    // once it took it; empty while there is no main loop.
    std::function<void(const std::string&)> serviceSignal;
    // This node's background heal state; empty while healing is not set up.
    std::function<Result<BgHealState>()> backgroundHealStatus;
    // When start-up finished (`serverStartTime`); zero until then.
    Time serverStartTime;
    // Closed once the server stops (`serviceDone`); null while there is no
    // main loop. Long-lived streams end on it.
    std::shared_ptr<Signal> serviceDone;
};

// The fan-out over one client per other node of `endpoints`; empty outside
// distributed mode. Made at start-up; the notification system carries its
// control calls through it.
std::shared_ptr<peerFanOut> globalPeerFanOut();

// The bucket-policy and bucket-deletion changes of this node carried to the
// others through `fanOut`, in the background.
std::shared_ptr<BucketPolicyNotifier> newBucketPolicyNotifier(std::shared_ptr<peerFanOut> fanOut);

// Start-up (distributed erasure only): makes the peer clients and their
// fan-out, publishes it as bucketPolicyNotifier, and publishes the services
// record with `serviceSignal`, the hand-over to the main loop.
void initPeerRESTAtStartup(const EndpointList& endpoints, std::function<void(const std::string&)> serviceSignal);
// Start-up's last step: the time it finished, for the server information.
void publishServerStartTime(Time t);

// The published record; never null (an empty record before start-up).
std::shared_ptr<const peerRESTServices> currentPeerRESTServices();
void setPeerRESTServices(peerRESTServices s);

}  // namespace vorex
