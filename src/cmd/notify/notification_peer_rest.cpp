/*
 * Adapts in both directions between the notification system and the peer REST layer. For outgoing
 * calls, the maker creates a REST client for a host and wraps it in the notification client
 * interface. For incoming ones, an adapter passes the peer server's operations on to this node's
 * NotificationSys, adding work of its own only where a remote target must be built.
 */
#include "cmd/notify/notification_peer_rest.h"

#include "cmd/notify/peer_rest_client_target.h"

namespace vorex {

namespace {

class notificationSysPeerOps final : public peerNotificationSys {
public:
    // sys must not be null, since each method dereferences it without checking.
    explicit notificationSysPeerOps(std::shared_ptr<NotificationSys> sys) : sys_(std::move(sys)) {}

    void RemoveNotification(const std::string& bucket) override { sys_->RemoveNotification(bucket); }
    bool RemoteTargetExist(const std::string& bucket, const event::TargetID& id) override {
        return sys_->RemoteTargetExist(bucket, id);
    }
    std::vector<event::TargetIDErr> send(const std::string& bucket, const event::Event& ev,
                                         const std::vector<event::TargetID>& ids) override {
        return sys_->send(bucket, ev, ids);
    }
    void AddRulesMap(const std::string& bucket, const event::RulesMap& rules) override {
        sys_->AddRulesMap(bucket, rules);
    }
    // The REST client is wrapped in the interface the forwarding target works with. localID
    // identifies the forwarder on this node and remoteID the listener on the peer, so swapping
    // them would address the wrong target.
    Error AddRemoteTarget(const std::string& bucket, const event::TargetID& localID, const event::TargetID& remoteID,
                          std::shared_ptr<peerRESTClient> client, const event::RulesMap& rules) override {
        // The server already gave the forwarder its own identity (the one
        // NewPeerRESTClientTarget would make) and its rules name it, so it is
        // kept rather than made again.
        auto target = std::make_shared<PeerRESTClientTarget>(
            localID, remoteID, std::make_shared<notificationPeerRESTClient>(std::move(client)), bucket);
        return sys_->AddRemoteTarget(bucket, std::move(target), rules);
    }
    void RemoveRemoteTarget(const std::string& bucket, const event::TargetID& id) override {
        sys_->RemoveRemoteTarget(bucket, id);
    }
    std::vector<std::string> GetARNList() override { return sys_->GetARNList(); }

private:
    // Shared ownership keeps the notification system alive for as long as this adapter exists.
    const std::shared_ptr<NotificationSys> sys_;
};

}  // namespace

notificationPeerMaker newNotificationPeerMaker(PeerRESTClientOptions opts) {
    // The options are stored in the closure and reused on every call, and each call asks for a
    // client anew, even for a host seen before. A failure to make one is returned as it comes,
    // with no wrapper built.
    return [opts = std::move(opts)](const net::Host& host) -> Result<std::shared_ptr<notificationPeerClient>> {
        auto client = newPeerRESTClient(host, opts);
        if (!client.ok()) return client.err();
        return std::shared_ptr<notificationPeerClient>(
            std::make_shared<notificationPeerRESTClient>(std::move(*client)));
    };
}

std::shared_ptr<peerNotificationSys> newPeerNotificationSys(std::shared_ptr<NotificationSys> sys) {
    return std::make_shared<notificationSysPeerOps>(std::move(sys));
}

}  // namespace vorex
