/*
 * Save passes an event to the peer client under the listener's own target ID, and the factory
 * makes such forwarders, each under a fresh name.
 */
#include "cmd/notify/peer_rest_client_target.h"

#include "base/random.h"

namespace vorex {

Error PeerRESTClientTarget::Save(const event::Event& e) {
    return restClient->SendEvent(bucketName, id, remoteTargetID, e);
}

std::shared_ptr<PeerRESTClientTarget> NewPeerRESTClientTarget(const std::string& bucket,
                                                              const event::TargetID& remoteID,
                                                              std::shared_ptr<notificationPeerClient> restClient) {
    // Only this identity gets the UUID; `remoteID` goes on unchanged.
    event::TargetID own{remoteID.ID, remoteID.Name + "+" + mustGetUUID()};
    return std::make_shared<PeerRESTClientTarget>(std::move(own), remoteID, std::move(restClient), bucket);
}

}  // namespace vorex
