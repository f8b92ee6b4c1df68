// The peer REST service of a node: the 23 control operations the other nodes
// of a distributed setup call (peer_rest_common.h), the server information
// collection and the cluster uptime.
//
// Every request passes the node request check (node token, clock skew) before
// anything else. Failures are 403 answers with the error's text as the whole
// body; successes are 200 with one record or nothing, flushed. Request bodies
// are bounded by peerRESTMaxBodySize before they are read.
//
// A listener may be set up only for a node of this cluster: the address that
// events (and this node's token) are sent back to must be one of the
// cluster's peers, so no request can make this node call out elsewhere.
//
// Thread safety: one server serves all routes; handlers keep no state between
// requests and run concurrently in their connections' tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "base/result.h"
#include "cmd/auth/node_auth.h"
#include "cmd/peer/peer_rest_client.h"
#include "cmd/peer/peer_rest_common.h"
#include "cmd/peer/peer_services.h"

namespace vorex {

class ObjectLayer;

// A subscriber's queue of trace records on the trace stream.
inline constexpr size_t peerRESTTraceQueue = 2000;

struct PeerRESTServerOptions {
    // The owner credentials that node tokens must be made from. Required.
    OwnerCredentialsFunc credentials;
    // The clock of the skew check; null: realClock().
    Clock* clock = nullptr;
    // The nodes a listener may name as its address; absent: the remote peers
    // of serverEndpoints.
    std::optional<std::vector<net::Host>> clusterPeers;
    // The options of the clients made for listeners; absent: the defaults.
    std::optional<PeerRESTClientOptions> clientOptions;
    // The services record the operations act on; empty: the published one
    // (currentPeerRESTServices). Several nodes in one process each have their own.
    std::function<std::shared_ptr<const peerRESTServices>()> services;
};

class peerRESTServer {
public:
    explicit peerRESTServer(PeerRESTServerOptions opts);

    // The node request check; on failure the 403 answer has been written.
    bool IsValid(http::ResponseWriter& w, http::Request& r);
    // 403 with the error's text, flushed.
    void writeErrorResponse(http::ResponseWriter& w, const Error& err);

    void GetLocksHandler(http::ResponseWriter& w, http::Request& r);
    void ServerInfoHandler(http::ResponseWriter& w, http::Request& r);
    void CPULoadInfoHandler(http::ResponseWriter& w, http::Request& r);
    void MemUsageInfoHandler(http::ResponseWriter& w, http::Request& r);
    void DrivePerfInfoHandler(http::ResponseWriter& w, http::Request& r);
    void DeleteBucketHandler(http::ResponseWriter& w, http::Request& r);
    void SignalServiceHandler(http::ResponseWriter& w, http::Request& r);
    void RemoveBucketPolicyHandler(http::ResponseWriter& w, http::Request& r);
    void SetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r);
    void DeletePolicyHandler(http::ResponseWriter& w, http::Request& r);
    void LoadPolicyHandler(http::ResponseWriter& w, http::Request& r);
    void DeleteUserHandler(http::ResponseWriter& w, http::Request& r);
    void LoadUserHandler(http::ResponseWriter& w, http::Request& r);
    void LoadUsersHandler(http::ResponseWriter& w, http::Request& r);
    void StartProfilingHandler(http::ResponseWriter& w, http::Request& r);
    void DownloadProflingDataHandler(http::ResponseWriter& w, http::Request& r);
    void TargetExistsHandler(http::ResponseWriter& w, http::Request& r);
    void SendEventHandler(http::ResponseWriter& w, http::Request& r);
    void PutBucketNotificationHandler(http::ResponseWriter& w, http::Request& r);
    void ListenBucketNotificationHandler(http::ResponseWriter& w, http::Request& r);
    void ReloadFormatHandler(http::ResponseWriter& w, http::Request& r);
    void TraceHandler(http::ResponseWriter& w, http::Request& r);
    void BackgroundHealStatusHandler(http::ResponseWriter& w, http::Request& r);

private:
    // The request body, bounded; on failure the answer has been written.
    // `emptyRefused`: a body of zero length is refused too.
    std::optional<std::vector<uint8_t>> readBody(http::ResponseWriter& w, http::Request& r, bool emptyRefused);
    bool isClusterPeer(const net::Host& h) const;
    std::shared_ptr<const peerRESTServices> currentServices() const;

    const PeerRESTServerOptions opts_;
    Clock& clock_;
};

// This node's server information. errPeerServerNotInitialized before start-up
// finished or without an object layer.
Result<ServerInfoData> getServerInfo();
// The same over `obj`, whenever asked: the uptime counts from the published
// start, 0 before it.
ServerInfoData localServerInfo(ObjectLayer& obj);

// The cluster's uptime: outside distributed mode this server's own; else the
// smallest uptime among the peers that answered, or this server's own when
// none did.
Duration getPeerUptimes(const std::vector<ServerInfo>& serverInfo);

// Registers the 23 routes under peerRESTPrefix on a sub-router, in order, and
// sets the router's not-found handler (traced, "MethodNotAllowed").
void registerPeerRESTHandlers(http::Router& router, PeerRESTServerOptions opts);

}  // namespace vorex
