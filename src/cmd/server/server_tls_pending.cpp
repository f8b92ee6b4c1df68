// Stand-ins: each is replaced by the subsystem that builds it; see the header.
#include "cmd/server/server_tls_pending.h"

#include "cmd/admin/admin_peer_fanout.h"
#include "cmd/notify/notification_peer_rest.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/peer/peer_services.h"
#include "cmd/server/server_signals.h"
#include "cmd/sts/sts_handlers.h"
#include "cmd/util/server_values.h"

namespace vorex {

// The notification system. Its peers are the cluster's other nodes, reached
// by peer REST clients (none on a single node); the peer REST server acts on
// it from the moment it is made.
Error initNotificationSysAtStartup(const std::shared_ptr<ObjectLayer>& objLayer, const EndpointList& endpoints) {
    notificationPeerMaker makePeer;
    if (isDistributedErasure.load()) makePeer = newNotificationPeerMaker();
    return initNotificationSys(objLayer, endpoints, std::move(makePeer), serviceDone,
                               [](const std::shared_ptr<NotificationSys>& sys) {
                                   peerRESTServices s = *currentPeerRESTServices();
                                   s.notification = newPeerNotificationSys(sys);
                                   setPeerRESTServices(std::move(s));
                               });
}

void initIdentityPeersAtStartup() {
    setAdminPeerNotifier(newAdminPeerNotifier(globalPeerFanOut()));
    setSTSTempUserAnnouncer([](const Context& ctx, const std::string& accessKey) {
        if (auto peers = getAdminPeerNotifier()) logAdminPeerErrs(ctx, peers->LoadUser(accessKey, true));
    });
}

std::vector<std::string> notificationARNList() {
    auto sys = currentNotificationSys.load();
    return sys ? sys->GetARNList() : std::vector<std::string>{};
}

void removeAllRemoteTargetsAtStop() {
    if (auto sys = currentNotificationSys.load()) sys->RemoveAllRemoteTargets();
}

}  // namespace vorex
