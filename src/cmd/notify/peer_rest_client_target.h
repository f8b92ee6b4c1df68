// PeerRESTClientTarget: the target on one node that forwards a bucket's
// events to a listening client whose stream another node holds, through the
// peer client of that node. Its own identity is the listener's `ID` with the
// listener's `Name`, "+" and a new UUID, so that several forwarders of one
// listener on one node differ.
//
// Thread safety: Save may run in several tasks at once.
#pragma once

#include <memory>
#include <string>

#include "cmd/notify/notification_peer.h"
#include "pkg/event/target_list.h"

namespace vorex {

class PeerRESTClientTarget final : public event::Target {
public:
    PeerRESTClientTarget(event::TargetID id, event::TargetID remoteTargetID,
                         std::shared_ptr<notificationPeerClient> restClient, std::string bucketName)
        : id(std::move(id)),
          remoteTargetID(std::move(remoteTargetID)),
          restClient(std::move(restClient)),
          bucketName(std::move(bucketName)) {}

    event::TargetID ID() const override { return id; }
    // The peer's SendEvent to the listener's target; its error.
    Error Save(const event::Event& e) override;
    Error Send(const std::string& /*key*/) override { return {}; }
    Error Close() override { return {}; }

    const event::TargetID id;
    const event::TargetID remoteTargetID;
    const std::shared_ptr<notificationPeerClient> restClient;
    const std::string bucketName;
};

// A forwarder of the listener `remoteID` through `restClient`, with a new
// own identity as described above.
std::shared_ptr<PeerRESTClientTarget> NewPeerRESTClientTarget(const std::string& bucket,
                                                              const event::TargetID& remoteID,
                                                              std::shared_ptr<notificationPeerClient> restClient);

}  // namespace vorex
