// lockRESTClient: the lock table of another node, as the distributed mutex
// sees it (a NetLocker), reached over the lock REST protocol.
//
// Every operation is one POST of a LockArgs record to "<method>" under the
// node's "/vorex/lock/v1", answered by a lockResponse record. An answer the
// server gives as an error (status 403) comes back as an error with the
// server's text. A network failure takes the node to be down for
// hostDownPeriod (5 s): calls in that time fail at once with "Lock rest server
// node is down" without a request; the first call after it reaches the node
// again. Close takes the node down for good.
//
// Thread safety: shared by every lock try; calls run concurrently, each on a
// pooled connection of its own. `lockSync` guards the host-down state.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/url.h"
#include "cmd/auth/node_auth.h"
#include "cmd/nslock/lock_rest_common.h"
#include "cmd/rest/client.h"
#include "lokra/net_locker.h"
#include "pkg/net/host.h"

namespace vorex {

// How long a node stays down after a network failure.
inline constexpr Duration lockRESTHostDownPeriod = std::chrono::seconds(5);
// The network time-out of a lock call: dialling, and the whole answer.
inline constexpr Duration lockRESTNetworkTimeout = std::chrono::seconds(60);
// How long a lock call may wait on the node before the client asks the node
// whether it answers at all, and how long the node then has: a lock try
// waits for every server, so a frozen node must fail its calls as a dead
// one does, within their sum.
inline constexpr Duration lockRESTSuspectAfter = std::chrono::seconds(2);
inline constexpr Duration lockRESTLivenessTimeout = std::chrono::seconds(3);

struct LockRESTClientOptions {
    // The node token of each request. Required.
    rest::TokenFunc newAuthToken;
    // Present: the node serves TLS ("https"); its ServerName is set to the
    // host name when empty.
    std::optional<http::ClientTLSConfig> tls;
    Duration timeout = lockRESTNetworkTimeout;
    Duration answerTimeout = lockRESTNetworkTimeout;
    // The liveness check (rest::LivenessProbe, an "expired" question); a zero
    // suspectAfter: none.
    Duration suspectAfter = lockRESTSuspectAfter;
    Duration livenessTimeout = lockRESTLivenessTimeout;
    Duration hostDownPeriod = lockRESTHostDownPeriod;
    // The clock of the request time, the answer time-out and the host-down
    // period; null: realClock().
    Clock* clock = nullptr;
    bool proxyFromEnvironment = true;
};

class lockRESTClient final : public lokra::NetLocker {
public:
    lokra::LockReply ForceUnlock(const lokra::LockArgs& args) override;
    lokra::LockReply Lock(const lokra::LockArgs& args) override;
    lokra::LockReply RLock(const lokra::LockArgs& args) override;
    lokra::LockReply RUnlock(const lokra::LockArgs& args) override;
    lokra::LockReply Unlock(const lokra::LockArgs& args) override;
    // Whether the node holds no grant of args.UID under args.Resource.
    lokra::LockReply Expired(const lokra::LockArgs& args);
    // Calls to several nodes go out side by side from the caller's thread.
    lokra::ConcurrentLockers* Concurrent() override;

    // The URL's host part (host and port).
    std::string ServerAddr() const override;
    // "/vorex/lock/v1".
    std::string ServiceEndpoint() const override;
    // The host's text form.
    std::string String() const;
    bool IsOnline() const;
    // Down for good; closes the idle connections.
    void Close();

    const net::Host host;
    const URL serverURL;

private:
    friend std::shared_ptr<lockRESTClient> newlockRESTClient(const net::Host& host, LockRESTClientOptions opts);
    lockRESTClient(net::Host host, URL serverURL, std::unique_ptr<rest::Client> restClient,
                   LockRESTClientOptions opts);

    friend class lockRESTConcurrent;

    lokra::LockReply restCall(std::string_view method, const lokra::LockArgs& args);
    // What a call's answer (or failure) means as a reply.
    lokra::LockReply replyOf(const lokra::LockArgs& args, Result<std::unique_ptr<io::ReadCloser>> reply);
    bool isHostUp();
    void markHostDown();

    const std::unique_ptr<rest::Client> restClient;  // null when making it failed
    const LockRESTClientOptions opts_;
    Clock& clock_;

    mutable std::shared_mutex lockSync;
    bool connected = false;  // guarded by lockSync
    // When the running host-down timer fires; absent: no timer. Guarded by lockSync.
    std::optional<Clock::Monotime> timer;
};

// The options of the server's own lock clients: node tokens of the current
// owner credentials on the real clock, and with TLS (`tlsEnabled`) the
// trusted roots of `rootCAPool`.
LockRESTClientOptions newLockRESTClientOptions(OwnerCredentialsFunc credentials);

// A client of the node at `host` (its name and port). When the REST client
// cannot be made the error is logged and the client starts down, with a
// host-down period running.
std::shared_ptr<lockRESTClient> newlockRESTClient(const net::Host& host, LockRESTClientOptions opts);

}  // namespace vorex
