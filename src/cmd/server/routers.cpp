/*
 * Builds the router that serves the whole process and hands it back wrapped as one handler.
 * configureServerHandler adds the route groups one after another, calling registerDistXLRouters
 * first in distributed erasure mode, and leaves out the browser group when the browser is switched
 * off. The mode and browser switches are read once here, so changing them later adds or removes no
 * routes.
 */
#include "cmd/server/routers.h"

#include "base/http/router.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/admin/admin_peers.h"
#include "cmd/api/api_router.h"
#include "cmd/nslock/lock_rest_server.h"
#include "cmd/server/generic_handlers.h"
#include "cmd/server/healthcheck_handlers.h"
#include "cmd/server/metrics.h"
#include "cmd/server/server_env.h"
#include "cmd/sts/sts_handlers.h"
#include "cmd/util/server_values.h"
#include "cmd/web/web_handlers.h"
#include "cmd/web/web_router.h"

namespace vorex {

void registerDistXLRouters(http::Router& router, const EndpointList& endpoints,
                           const distXLServices& services) {
    std::vector<std::string> localPaths;
    for (const Endpoint& ep : endpoints) {
        if (ep.IsLocal) localPaths.push_back(ep.URL.Path);
    }
    registerStorageRESTHandlers(router, localPaths, services.storage);
    // A copy, because the caller's services are const: a null credentials or clock entry takes the
    // storage service's one, and an entry already set is kept.
    PeerRESTServerOptions peer = services.peer;
    if (!peer.credentials) peer.credentials = services.storage.credentials;
    if (!peer.clock) peer.clock = services.storage.clock;
    registerPeerRESTHandlers(router, std::move(peer));
    // Maintenance runs for the life of the process (or until serviceDone in the options).
    if (services.lockServer) registerLockRESTHandlers(router, services.lockServer);
}

Result<http::Handler> configureServerHandler(const EndpointList& endpoints, const distXLServices& services) {
    auto router = std::make_shared<http::Router>();
    if (isDistributedErasure.load()) registerDistXLRouters(*router, endpoints, services);
    registerSTSRouter(*router);
    registerAdminRouter(*router, true, true);
    registerHealthCheckRouter(*router);
    registerMetricsRouter(*router);
    if (browserEnabled.load()) {
        // Set before the web routes are registered. The callbacks read the globals when called,
        // not now, and userChanged does nothing while there is no peer notifier.
        setWebEnvironment({
            .etcdConfigured = [] { return etcdClient != nullptr; },
            .browserFromEnv = [] { return browserFromEnv.load(); },
            .userChanged =
                [](const Context& ctx, const std::string& accessKey) {
                    if (auto peers = getAdminPeerNotifier()) logAdminPeerErrs(ctx, peers->LoadUser(accessKey, false));
                },
        });
        if (Error err = registerWebRouter(*router)) return err;
    }
    registerAPIRouter(*router, true, false);
    // The lambda holds a share of the router, which keeps it alive after this function returns and
    // for as long as the handler exists.
    http::Handler serve = [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
    return registerHandlers(std::move(serve), genericHandlers());
}

}  // namespace vorex
