// Stand-ins: each is replaced by the subsystem that builds it; see the header.
#include "cmd/server/server_tls_pending.h"

#include "cmd/notify/notification_sys.h"
#include "cmd/server/server_signals.h"

namespace vorex {

// The notification system.
Error initNotificationSysAtStartup(const std::shared_ptr<ObjectLayer>& objLayer, const EndpointList& endpoints) {
    return initNotificationSys(objLayer, endpoints, {}, serviceDone);
}

std::vector<std::string> notificationARNList() {
    auto sys = currentNotificationSys.load();
    return sys ? sys->GetARNList() : std::vector<std::string>{};
}

void removeAllRemoteTargetsAtStop() {
    if (auto sys = currentNotificationSys.load()) sys->RemoveAllRemoteTargets();
}

}  // namespace vorex
