// peerRESTClient: one node's handle on one other node of a distributed
// setup, calling the peer REST operations (peer_rest_common.h).
//
// Every call is one POST under the peer's "/vorex/peer/v2" with the node
// token and "X-Vorex-Time" (cmd/rest/client.h). A 200 answer carries one
// record or nothing; any other answer becomes an error with the peer's text
// and leaves the client online; a transport failure (or a restarted peer)
// marks it offline, and the next call marks it online again before it tries.
// Bounded answers must arrive within the answer time-out, so a hung peer
// becomes an error; the trace stream has only its header bounded.
//
// Thread safety: shared by the fan-out tasks, the trace task and listener
// deliveries; the online flag is atomic and the REST client pools its own
// connections.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/peer/peer_rest_common.h"
#include "cmd/rest/client.h"
#include "pkg/net/host.h"

namespace vorex {

// The dial time-out and keep-alive period of a peer client, and the time an
// answer may take.
inline constexpr Duration peerRESTNetworkTimeout = std::chrono::seconds(60);
// The pause of a trace stream between two tries.
inline constexpr Duration peerRESTTraceRetry = std::chrono::seconds(5);

struct PeerRESTClientOptions {
    // The node token of each request; empty: newAuthToken() of the owner in use.
    rest::TokenFunc newAuthToken;
    // Present: the peer serves TLS; its ServerName is set to the host name.
    std::optional<http::ClientTLSConfig> tls;
    Duration timeout = peerRESTNetworkTimeout;
    Duration answerTimeout = peerRESTNetworkTimeout;
    Duration traceRetry = peerRESTTraceRetry;
    // Null: realClock().
    Clock* clock = nullptr;
    bool proxyFromEnvironment = true;
};

// The options of the server's own peer clients: node tokens of the owner in
// use, with TLS (`tlsEnabled`) the roots of `rootCAPool`.
PeerRESTClientOptions defaultPeerRESTClientOptions();

class peerRESTClient : public std::enable_shared_from_this<peerRESTClient> {
public:
    const std::shared_ptr<const net::Host> host;

    std::string String() const { return host->String(); }
    bool IsOnline() const { return connected.load(); }
    // Offline; closes the idle connections. Always none.
    Error Close();

    // The one call path: a POST of `name` with `values` (may be null) and
    // `body` (may be null) of `length` bytes.
    Result<std::unique_ptr<io::ReadCloser>> callWithContext(const Context& ctx, std::string_view name,
                                                            const Values* values, io::Reader* body, int64_t length,
                                                            rest::Reply reply = rest::Reply::Bounded);

    Result<GetLocksResp> GetLocks();
    // The record comes back also beside a decoding error.
    struct ServerInfoResult {
        ServerInfoData info;
        Error err;
    };
    ServerInfoResult ServerInfo();
    struct CPULoadResult {
        ServerCPULoadInfo info;
        Error err;
    };
    CPULoadResult CPULoadInfo();
    struct DrivePerfResult {
        ServerDrivesPerfInfo info;
        Error err;
    };
    DrivePerfResult DrivePerfInfo();
    struct MemUsageResult {
        ServerMemUsageInfo info;
        Error err;
    };
    MemUsageResult MemUsageInfo();
    Error StartProfiling(const std::string& profiler);
    Result<std::vector<uint8_t>> DownloadProfileData();
    Error DeleteBucket(const std::string& bucket);
    Error ReloadFormat(bool dryRun);
    Error ListenBucketNotification(const std::string& bucket, const std::vector<event::Name>& eventNames,
                                   const std::string& pattern, const event::TargetID& targetID,
                                   const net::Host& addr);
    Error SendEvent(const std::string& bucket, const event::TargetID& targetID,
                    const event::TargetID& remoteTargetID, const event::Event& ev);
    Result<bool> RemoteTargetExist(const std::string& bucket, const event::TargetID& targetID);
    Error RemoveBucketPolicy(const std::string& bucket);
    Error SetBucketPolicy(const std::string& bucket, const policy::Policy& p);
    Error PutBucketNotification(const std::string& bucket, const event::RulesMap& rules);
    Error DeletePolicy(const std::string& policyName);
    Error LoadPolicy(const std::string& policyName);
    Error DeleteUser(const std::string& accessKey);
    Error LoadUser(const std::string& accessKey, bool temp);
    Error LoadUsers();
    Error SignalService(const std::string& sig);
    Result<BgHealState> BackgroundHealStatus();

    // Streams the peer's trace records into `traceCh` (dropping what does not
    // fit) until `doneCh` closes, trying again every traceRetry after a
    // stream ended. Returns at once; the returned signal closes when the task
    // has ended.
    std::shared_ptr<Signal> Trace(std::shared_ptr<Chan<std::shared_ptr<const trace::Info>>> traceCh,
                                  std::shared_ptr<Signal> doneCh, bool all);

private:
    friend Result<std::shared_ptr<peerRESTClient>> newPeerRESTClient(const net::Host& host,
                                                                     PeerRESTClientOptions opts);
    peerRESTClient(std::shared_ptr<const net::Host> host, std::unique_ptr<rest::Client> rc,
                   PeerRESTClientOptions opts);

    void doTrace(const std::shared_ptr<Chan<std::shared_ptr<const trace::Info>>>& traceCh,
                 const std::shared_ptr<Signal>& doneCh, bool all);
    // A call without an answer record: the body is drained and closed.
    Error callNoReply(std::string_view name, const Values* values, const std::vector<uint8_t>* body = nullptr);
    // A call whose answer is one record of T.
    template <class T>
    Error callDecode(std::string_view name, const Values* values, const std::vector<uint8_t>* body, T& out);

    const std::unique_ptr<rest::Client> restClient;
    const PeerRESTClientOptions opts_;
    std::atomic<bool> connected{true};
};

// A client of the node at `host`; creation does not fail.
Result<std::shared_ptr<peerRESTClient>> newPeerRESTClient(const net::Host& host,
                                                          PeerRESTClientOptions opts = defaultPeerRESTClientOptions());

// The hosts of the remote peers of `endpoints`, sorted. A host that does not
// parse is fatal: "Unable to parse peer Host".
std::vector<std::shared_ptr<const net::Host>> getRemoteHosts(const EndpointList& endpoints);
// One client per host, in order. The error is always none.
Result<std::vector<std::shared_ptr<peerRESTClient>>> getRestClients(
    const std::vector<std::shared_ptr<const net::Host>>& hosts,
    const PeerRESTClientOptions& opts = defaultPeerRESTClientOptions());

}  // namespace vorex
