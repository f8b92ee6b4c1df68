// The two joints between the notification system and the node-to-node
// protocol: the notification system's peer calls carried by a peer REST
// client, and the peer REST server's notification operations acted out on
// this node's notification system.
//
// Thread safety: both adapters hold only shared, self-guarding parts.
#pragma once

#include <memory>

#include "cmd/notify/notification_peer.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/peer/peer_rest_client.h"
#include "cmd/peer/peer_services.h"

namespace vorex {

// notificationPeerClient over one peer REST client.
class notificationPeerRESTClient final : public notificationPeerClient {
public:
    explicit notificationPeerRESTClient(std::shared_ptr<peerRESTClient> client) : client_(std::move(client)) {}

    std::string String() const override { return client_->String(); }
    Error PutBucketNotification(const std::string& bucket, const event::RulesMap& rules) override {
        return client_->PutBucketNotification(bucket, rules);
    }
    Error ListenBucketNotification(const std::string& bucket, const std::vector<event::Name>& eventNames,
                                   const std::string& pattern, const event::TargetID& id,
                                   const net::Host& addr) override {
        return client_->ListenBucketNotification(bucket, eventNames, pattern, id, addr);
    }
    Result<bool> RemoteTargetExist(const std::string& bucket, const event::TargetID& id) override {
        return client_->RemoteTargetExist(bucket, id);
    }
    Error SendEvent(const std::string& bucket, const event::TargetID& ownID, const event::TargetID& remoteID,
                    const event::Event& e) override {
        return client_->SendEvent(bucket, ownID, remoteID, e);
    }

private:
    const std::shared_ptr<peerRESTClient> client_;
};

// Makes a peer REST client with `opts` per host.
notificationPeerMaker newNotificationPeerMaker(PeerRESTClientOptions opts = defaultPeerRESTClientOptions());

// The peer REST server's notification operations on `sys`.
std::shared_ptr<peerNotificationSys> newPeerNotificationSys(std::shared_ptr<NotificationSys> sys);

}  // namespace vorex
