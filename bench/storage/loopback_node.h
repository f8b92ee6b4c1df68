// The two ends of the storage REST protocol on one machine, for benchmarks:
// a router served on a loopback port and a client of a drive it serves, both
// with node tokens of one owner.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/auth/node_auth.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/storage_rest_server.h"

namespace vorex::bench {

inline const OwnerCredentials kOwner{"benchowner", "benchsecret"};

// Registers the storage REST routes of `drives` on `router`.
inline std::vector<std::shared_ptr<storageRESTServer>> serveDrives(http::Router& router,
                                                                   const std::vector<LocalDrive>& drives) {
    StorageRESTServerOptions so;
    so.credentials = [] { return kOwner; };
    return registerStorageRESTHandlers(router, drives, so);
}

// Serves `router` on a free loopback port; aborts when it cannot.
inline std::unique_ptr<http::SimpleServer> serveLoopback(http::Router& router) {
    http::ServerOptions ho;
    ho.Handler = router.AsHandler();
    auto s = http::SimpleServer::Start("127.0.0.1:0", ho);
    if (!s.ok()) std::abort();
    return std::move(*s);
}

// A client of the drive served under `path` by the server at `addr`;
// aborts when it is not online.
inline std::unique_ptr<storageRESTClient> connectDrive(const std::string& addr, const std::string& path) {
    URL ep;
    ep.Scheme = "http";
    ep.Host = addr;
    ep.Path = path;
    StorageRESTClientOptions co;
    co.newAuthToken = [] { return newAuthToken(kOwner, UTCNow()); };
    co.proxyFromEnvironment = false;
    auto c = newStorageRESTClient(ep, co);
    if (!c.ok() || !(*c)->IsOnline()) std::abort();
    return std::move(*c);
}

}  // namespace vorex::bench
