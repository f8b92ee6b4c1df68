// Stand-ins: each is replaced by the subsystem that builds it (certificate
// loader, notification system); see the header.
#include "cmd/server/server_tls_pending.h"

namespace vorex {

// Replaced by the certificate loader (public.crt/private.key and the watcher).
Result<startupTLS> getTLSConfig() {
    return startupTLS{};
}

// Replaced by the certificate loader; rootCAPool stays empty (system roots).
Error getRootCAs(const std::string& caDir) {
    (void)caDir;
    return {};
}

// Replaced by the notification system.
Error initNotificationSysAtStartup(const std::shared_ptr<ObjectLayer>& objLayer, const EndpointList& endpoints) {
    (void)objLayer;
    (void)endpoints;
    return {};
}

std::vector<std::string> notificationARNList() {
    return {};
}

void removeAllRemoteTargetsAtStop() {}

}  // namespace vorex
