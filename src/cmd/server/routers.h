// The server's single request router: every route group registered in a
// fixed order, wrapped in the generic middleware chain.
//
// Routes are tried in registration order, so the node-to-node services, STS,
// admin, health, metrics and browser routes take their requests ahead of the
// S3 routes. Paths are matched as received, never cleaned.
//
// Thread safety: built once at start-up, before the server accepts
// connections; the handler it returns serves any number of requests at once.
#pragma once

#include <memory>
#include <vector>

#include "base/http/handler.h"
#include "base/result.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/peer/peer_rest_server.h"
#include "cmd/storage/storage_rest_server.h"

namespace vorex::http {
class Router;
}

namespace vorex {

class lockRESTServer;

// What the node-to-node services need from start-up in distributed erasure mode.
struct distXLServices {
    StorageRESTServerOptions storage;
    // The credentials default to the storage options' ones.
    PeerRESTServerOptions peer;
    // This node's lock table; null when no endpoint is local (no lock routes then).
    std::shared_ptr<lockRESTServer> lockServer;
};

// The storage REST routes of the local drives of `endpoints`, the peer REST
// routes and the lock REST routes, in that order.
void registerDistXLRouters(http::Router& router, const EndpointList& endpoints,
                           const distXLServices& services);

// Builds the router and wraps it in genericHandlers. Fails only when the
// browser routes cannot be registered. The critical-error guard is the
// caller's to put around the result (criticalErrorHandler).
Result<http::Handler> configureServerHandler(const EndpointList& endpoints,
                                             const distXLServices& services = {});

}  // namespace vorex
