// Stand-ins for the start-up steps whose subsystems are still being built:
// the TLS material and trusted roots (replaced by the certificate loader),
// and the notification system. Each is one call site of
// the start-up sequence or the stop sequence, so that the real one replaces
// it here without touching serverMain.
//
// Thread safety: the functions run in the start-up or main task only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/tls.h"
#include "base/result.h"
#include "cmd/endpoint/endpoint.h"

namespace vorex {

class ObjectLayer;

// What start-up keeps of the TLS material.
struct startupTLS {
    bool enabled = false;
    // The HTTP server's TLS settings; null without TLS.
    std::shared_ptr<const http::ServerTLS> serverTLS;
    // Stops the certificate watch; empty without a watcher.
    std::function<void()> stopWatch;
    // The banner's certificate-expiry text; empty without TLS.
    std::function<std::string()> certificateChainMsg;
};

// The certificate and key of the certificates directory. Stand-in: TLS disabled.
Result<startupTLS> getTLSConfig();
// Fills rootCAPool from `caDir` and the system's roots. Stand-in: the system's roots only.
Error getRootCAs(const std::string& caDir);

// Makes and initialises the notification system (its error is only logged by the caller).
Error initNotificationSysAtStartup(const std::shared_ptr<ObjectLayer>& objLayer, const EndpointList& endpoints);
// The notification targets' ARNs for the banner.
std::vector<std::string> notificationARNList();
// Stop sequence step 1: removes every remote target of the notification system.
void removeAllRemoteTargetsAtStop();

}  // namespace vorex
