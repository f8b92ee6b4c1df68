// A lock node on loopback for the lock REST tests: a lock table served by
// the lock REST routes on its own port, with the node check, and clients of
// it with node tokens of a chosen owner and clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "cmd/auth/node_auth.h"
#include "cmd/nslock/lock_rest_client.h"
#include "cmd/nslock/lock_rest_server.h"

namespace vorex::testing {

inline const OwnerCredentials kLockOwner{"lockowner", "locksecret1"};

inline LockRESTClientOptions lockClientOptions(Clock* clock, OwnerCredentials cred = kLockOwner) {
    Clock* c = clock ? clock : &realClock();
    LockRESTClientOptions o;
    o.newAuthToken = [c, cred] { return newAuthToken(cred, c->Now()); };
    o.clock = clock;
    o.proxyFromEnvironment = false;
    o.timeout = std::chrono::seconds(5);
    o.answerTimeout = std::chrono::seconds(20);
    // The liveness check waits on a real node in real time: off on a manual clock.
    if (clock) o.suspectAfter = Duration::zero();
    return o;
}

class LockNode {
public:
    // `peers` are the clients its maintenance may ask.
    explicit LockNode(Clock* clock = nullptr, std::vector<std::shared_ptr<lockRESTClient>> peers = {})
        : clock_(clock) {
        router_ = std::make_unique<http::Router>();
        start("127.0.0.1:0");
        ll = std::make_shared<localLocker>(Addr(), std::string(lockServicePath), clock ? *clock : realClock());
        LockRESTServerOptions o;
        o.credentials = [] { return kLockOwner; };
        o.clock = clock;
        o.serviceDone = serviceDone_;
        server = std::make_shared<lockRESTServer>(ll, std::move(peers), std::move(o));
        // No request arrives before the routes are in: nobody knows the port yet.
        maintenanceEnded_ = registerLockRESTHandlers(*router_, server);
    }
    ~LockNode() {
        stop();
        serviceDone_->Close();
        EXPECT_TRUE(maintenanceEnded_->WaitFor(std::chrono::seconds(20)));
    }

    // Ends the background maintenance task, for tests that run passes
    // themselves: a pass the ticker starts while the clock is advanced would
    // otherwise race with theirs.
    void stopMaintenance() {
        serviceDone_->Close();
        ASSERT_TRUE(maintenanceEnded_->WaitFor(std::chrono::seconds(20)));
    }

    // Stops serving (the port closes); restart serves the same table on the same port.
    void stop() {
        if (http_) http_->Close();
    }
    void restart() {
        stop();
        start(addr_);
    }

    // From now on, lock and read-lock calls wait (at most 20 s) until
    // `gate` closes before they are served.
    void holdLockCalls(std::shared_ptr<Signal> gate) { *gate_ = std::move(gate); }
    // The lock calls that arrived while held.
    int heldCalls() const { return held_->load(); }

    const std::string& Addr() const { return addr_; }
    std::string URL() const { return "http://" + addr_; }
    net::Host Host() const { return *net::ParseHost(addr_); }

    std::shared_ptr<lockRESTClient> client(Clock* clock = nullptr, OwnerCredentials cred = kLockOwner) const {
        return newlockRESTClient(Host(), lockClientOptions(clock ? clock : clock_, cred));
    }

    std::shared_ptr<localLocker> ll;
    std::shared_ptr<lockRESTServer> server;

private:
    void start(const std::string& addr) {
        http::ServerOptions o;
        o.Handler = [gate = gate_, held = held_, h = router_->AsHandler()](http::ResponseWriter& w,
                                                                            http::Request& r) {
            const std::string& path = r.URL.Path;
            const bool lockCall = path.ends_with("/lock") || path.ends_with("/rlock");
            if (std::shared_ptr<Signal> g = *gate; g && lockCall) {
                ++*held;
                (void)g->WaitFor(std::chrono::seconds(20));
            }
            h(w, r);
        };
        auto s = http::SimpleServer::Start(addr, std::move(o));
        ASSERT_TRUE(s.ok()) << s.err().Message();
        http_ = std::move(*s);
        addr_ = http_->Addr();
    }

    Clock* const clock_;
    std::shared_ptr<Signal> serviceDone_ = std::make_shared<Signal>();
    std::shared_ptr<Signal> maintenanceEnded_;
    // Set before any call is held, read by the serving threads after.
    std::shared_ptr<std::shared_ptr<Signal>> gate_ = std::make_shared<std::shared_ptr<Signal>>();
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<http::Router> router_;
    std::unique_ptr<http::SimpleServer> http_;
    std::string addr_;
};

}  // namespace vorex::testing
