// Peer nodes on loopback for the peer REST tests: the real router with the
// peer routes (and, beside them, one traced route standing for an S3
// operation) served on its own port, and peer clients of it with node tokens
// of a chosen owner.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/peer/peer_rest_client.h"
#include "cmd/peer/peer_rest_server.h"
#include "cmd/peer/peer_services.h"
#include "cmd/util/http_trace.h"
#include "testutil/eventually.h"

namespace vorex::testing {

inline const OwnerCredentials kPeerOwner{"peerowner", "peersecret1"};

inline PeerRESTClientOptions peerClientOptions(OwnerCredentials cred = kPeerOwner) {
    PeerRESTClientOptions o;
    o.newAuthToken = [cred] { return newAuthToken(cred, UTCNow()); };
    o.proxyFromEnvironment = false;
    o.timeout = std::chrono::seconds(5);
    o.answerTimeout = std::chrono::seconds(20);
    o.traceRetry = std::chrono::milliseconds(10);
    return o;
}

class PeerNode {
public:
    // `clusterPeers` are the nodes a listener may name; `services`, when
    // given, is this node's own services record instead of the published one.
    explicit PeerNode(std::vector<net::Host> clusterPeers = {},
                      std::function<std::shared_ptr<const peerRESTServices>()> services = {}) {
        router_ = std::make_unique<http::Router>();
        PeerRESTServerOptions o;
        o.credentials = [] { return kPeerOwner; };
        o.clusterPeers = std::move(clusterPeers);
        o.clientOptions = peerClientOptions();
        o.services = std::move(services);
        registerPeerRESTHandlers(*router_, std::move(o));
        router_->NewRoute()
            .Methods({http::MethodPut})
            .Path("/bucket/{object:.+}")
            .Handler(httpTraceAll("s3.PutObject", [](http::ResponseWriter& w, http::Request&) {
                w.WriteHeader(200);
            }));
        start("127.0.0.1:0");
    }
    ~PeerNode() { stop(); }

    void stop() {
        if (http_) http_->Close();
        http_.reset();
    }
    void start(const std::string& addr) {
        http::ServerOptions o;
        auto* router = router_.get();
        o.Handler = [this, router](http::ResponseWriter& w, http::Request& r) {
            {
                std::lock_guard<std::mutex> l(mu_);
                if (failNext_ > 0) {
                    --failNext_;
                    w.WriteHeader(injectedStatus_);
                    (void)w.WriteString(injectedBody_);
                    return;
                }
            }
            router->ServeHTTP(w, r);
        };
        auto s = http::SimpleServer::Start(addr, std::move(o));
        ASSERT_TRUE(s.ok()) << s.err().Message();
        http_ = std::move(*s);
        addr_ = http_->Addr();
    }
    // The next `n` requests are answered `status` with `body` instead.
    void failNext(int n, int status = 403, std::string body = "injected failure") {
        std::lock_guard<std::mutex> l(mu_);
        failNext_ = n;
        injectedStatus_ = status;
        injectedBody_ = std::move(body);
    }

    const std::string& Addr() const { return addr_; }
    std::string URL() const { return "http://" + addr_; }
    net::Host Host() const { return *net::ParseHost(addr_); }

    std::shared_ptr<peerRESTClient> client(OwnerCredentials cred = kPeerOwner) const {
        auto c = newPeerRESTClient(Host(), peerClientOptions(cred));
        EXPECT_TRUE(c.ok());
        return *c;
    }

private:
    std::unique_ptr<http::Router> router_;
    std::unique_ptr<http::SimpleServer> http_;
    std::string addr_;
    std::mutex mu_;
    int failNext_ = 0;  // guarded by mu_
    int injectedStatus_ = 403;  // guarded by mu_
    std::string injectedBody_;  // guarded by mu_
};

// A host nobody listens on: a port that was bound and released.
inline net::Host deadPeerHost() {
    auto s = http::SimpleServer::Start("127.0.0.1:0", {});
    EXPECT_TRUE(s.ok());
    std::string addr = (*s)->Addr();
    (*s)->Close();
    return *net::ParseHost(addr);
}

// Restores the published services when a test ends.
struct PeerServicesScope {
    explicit PeerServicesScope(peerRESTServices s) : saved(*currentPeerRESTServices()) {
        setPeerRESTServices(std::move(s));
    }
    ~PeerServicesScope() { setPeerRESTServices(saved); }
    peerRESTServices saved;
};

}  // namespace vorex::testing
