// The lock REST service of a node: the routes through which the other nodes
// reach this node's lock table, the stale-lock maintenance of the table, and
// newLokraNodes, which builds the ordered list of the cluster's lock servers
// (this node's table and one client per other node) at start-up.
//
// Every request passes the node request check (node token, clock skew) and
// carries one LockArgs record with a declared length of at most
// lockRESTMaxBodySize. Answers: 200 with a lockResponse record, or 403 with
// the error's text as the whole body.
//
// Maintenance asks "is this grant expired?" only of the nodes of the endpoint
// list, through the clients built for them at start-up: the address a grant
// names came from the requester, so a grant naming any other address is never
// contacted, and it stays. A grant whose node cannot be reached (a network
// failure, or the node down since one) is dropped: its holder is dead or cut
// off and cannot release it, and the name must not stay blocked until the
// node returns.
//
// Thread safety: handlers run in their connections' tasks and meet only in
// the table's mutex; maintenance runs in a task of its own and holds that
// mutex only to collect and to remove, never across a call.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/auth/node_auth.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/nslock/lock_rest_client.h"
#include "cmd/nslock/lock_server.h"
#include "lokra/net_locker.h"

namespace vorex {

// A grant is examined when maintenance last looked at it this long ago.
inline constexpr Duration lockValidityCheckInterval = std::chrono::minutes(2);
// Maintenance runs a pass this often, the first one this long after it starts.
inline constexpr Duration lockMaintenanceLoop = std::chrono::minutes(1);

struct LockRESTServerOptions {
    // The owner credentials that node tokens must be made from. Required.
    OwnerCredentialsFunc credentials;
    // The clock of the skew check and of maintenance; null: realClock().
    Clock* clock = nullptr;
    Duration maintenanceLoop = lockMaintenanceLoop;
    Duration validityCheckInterval = lockValidityCheckInterval;
    // The process-wide stop signal that ends maintenance; null: it runs for
    // the life of the process.
    std::shared_ptr<Signal> serviceDone;
};

class lockRESTServer {
public:
    // `peers` are the clients of the other nodes of the endpoint list.
    lockRESTServer(std::shared_ptr<localLocker> ll, std::vector<std::shared_ptr<lockRESTClient>> peers,
                   LockRESTServerOptions opts);

    // The node request check; on failure the 403 answer has been written and
    // the result is false.
    bool IsValid(http::ResponseWriter& w, http::Request& r);

    void LockHandler(http::ResponseWriter& w, http::Request& r);
    void RLockHandler(http::ResponseWriter& w, http::Request& r);
    void UnlockHandler(http::ResponseWriter& w, http::Request& r);
    void RUnlockHandler(http::ResponseWriter& w, http::Request& r);
    void ForceUnlockHandler(http::ResponseWriter& w, http::Request& r);
    void ExpiredHandler(http::ResponseWriter& w, http::Request& r);

    // One maintenance pass: every grant last examined at least `interval`
    // ago is put to its owner node, one after the other; a grant the owner
    // reports expired, or whose owner cannot be reached, is removed. Owners
    // that are not nodes of the endpoint list keep their grants.
    void lockMaintenance(Duration interval);

    const std::shared_ptr<localLocker> ll;
    const LockRESTServerOptions opts;

private:
    // The request's LockArgs; on failure the 403 answer has been written.
    bool decodeArgs(http::ResponseWriter& w, http::Request& r, lokra::LockArgs& args);
    // The body of the five table operations.
    void serve(http::ResponseWriter& w, http::Request& r, std::string_view api,
               lokra::LockReply (localLocker::*op)(const lokra::LockArgs&));
    // The expiry question put to the node at `node` ("host:port"); an error
    // when that is no node of the endpoint list.
    lokra::LockReply askExpired(const std::string& node, const lokra::LockArgs& args);

    Clock& clock_;
    // The clients of the other nodes, by the text form of their host.
    std::map<std::string, std::shared_ptr<lockRESTClient>> peers_;
};

// Runs lockMaintenance(opts.validityCheckInterval) every opts.maintenanceLoop
// until opts.serviceDone is raised, in a task of its own. The returned signal
// is raised when the task has ended.
std::shared_ptr<Signal> startLockMaintenance(std::shared_ptr<lockRESTServer> server);

// Registers the six POST routes under lockRESTPrefix, each bound to `server`
// and traced (headers only, "expired" with bodies), sets the router's
// not-found handler, and starts maintenance. Returns startLockMaintenance's
// signal.
std::shared_ptr<Signal> registerLockRESTHandlers(http::Router& router, std::shared_ptr<lockRESTServer> server);

// The lock servers of the cluster in endpoint-list order, one per host, and
// the position of this node's own table (-1 when no endpoint is local).
struct LokraNodes {
    std::vector<std::shared_ptr<lokra::NetLocker>> lockers;
    int ownNode = -1;
    // The server of this node's table; null when no endpoint is local.
    std::shared_ptr<lockRESTServer> server;
};

// Builds the lock servers: for the first local endpoint's host a new empty
// table (service path "/vorex/lock") under a lockRESTServer, stored as
// localLockServer; for every other host a lockRESTClient. A host that does not
// parse is fatal: "Unable to parse Lock RPC Host". `tableClock` gives the
// grant times (null: realClock()).
LokraNodes newLokraNodes(const EndpointList& endpoints, const LockRESTClientOptions& clientOpts,
                         LockRESTServerOptions serverOpts, Clock* tableClock = nullptr);

// The process's lock REST server; null outside distributed mode.
std::shared_ptr<lockRESTServer> localLockServer();
void setLocalLockServer(std::shared_ptr<lockRESTServer> server);

}  // namespace vorex
