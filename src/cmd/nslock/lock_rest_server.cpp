/*
 * Answers other nodes' lock calls from this node's table and clears grants that their owners no
 * longer hold. A request is validated, its record decoded, the table asked, and the result
 * written; the first step that fails writes the error and ends the request. A background task
 * regularly takes the long-lived grants and asks each owner, directly for this node and through a
 * lockRESTClient for the others. newLokraNodes builds the table, the clients and the server, and
 * registerLockRESTHandlers then adds the routes and starts that task.
 */
#include "cmd/nslock/lock_rest_server.h"

#include <atomic>
#include <set>
#include <utility>

#include "base/io.h"
#include "base/task.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/storage/storage_rest_server.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/utils.h"

namespace vorex {

using lokra::LockArgs;
using lokra::LockReply;

namespace {

// The text form of a host:port, so that equal hosts compare equal; empty when
// it does not parse.
std::string canonicalHost(const std::string& hostPort) {
    auto h = net::ParseHost(hostPort);
    return h.ok() ? h->String() : std::string();
}

// The expiry question found no node to answer it: the call failed in the
// network, or the node is down since a recent failure.
bool ownerUnreachable(const Error& err) {
    // Any other error means the owner's state is unknown, and lockMaintenance then keeps the
    // grant.
    return rest::isNetworkError(err) || err == errLockNodeDown;
}

// The two answers there are, encoded once.
struct encodedLockResponse {
    // `length` is computed from `bytes`, so `bytes` has to stay declared before it.
    explicit encodedLockResponse(bool success)
        : bytes(rest::Encode(lockResponse{success, {}})), length(std::to_string(bytes.size())) {}
    const std::vector<uint8_t> bytes;
    const std::string length;
};

// The request's log context is made only for a failed write, the one thing
// it is logged for: an answer costs no request record.
void writeLockResponse(http::ResponseWriter& w, http::Request& r, std::string_view api, bool success,
                       const std::vector<std::string>& holders = {}) {
    static const encodedLockResponse granted(true), refused(false);
    // Declared out here because `bytes` may point into it until the write is done.
    std::vector<uint8_t> named;
    std::span<const uint8_t> bytes = success ? granted.bytes : refused.bytes;
    // Only a refusal can carry holders; on success they are dropped and the ready-made answer is
    // used.
    if (!success && !holders.empty()) {
        named = rest::Encode(lockResponse{false, holders});
        bytes = named;
        w.Header().Set("Content-Length", std::to_string(named.size()));
    } else {
        w.Header().Set("Content-Length", success ? granted.length : refused.length);
    }
    if (Error err = w.Write(bytes).err) logger::LogIf(newContext(r, w, api), err);
    ignoreError(w.Flush(), "the client is gone");
}

}  // namespace

lockRESTServer::lockRESTServer(std::shared_ptr<localLocker> table,
                               std::vector<std::shared_ptr<lockRESTClient>> peers, LockRESTServerOptions o)
    : ll(std::move(table)), opts(std::move(o)), clock_(opts.clock ? *opts.clock : realClock()) {
    // Keyed by the same text form that canonicalHost gives, which is what askExpired looks up. The
    // key is built before emplace takes the pointer over. Of two clients with equal text the first
    // is kept.
    for (auto& p : peers) peers_.emplace(p->host.String(), std::move(p));
}

// On false the error answer has already been written, so the caller must return without writing.
// The credentials are fetched per request, so a change applies from the next one.
bool lockRESTServer::IsValid(http::ResponseWriter& w, http::Request& r) {
    OwnerCredentials cred = opts.credentials ? opts.credentials() : OwnerCredentials{};
    if (Error err = storageServerRequestValidate(r, cred, clock_.Now())) {
        writeErrorResponse(w, err);
        return false;
    }
    return true;
}

// Like IsValid, it has already answered the request when it returns false. `args` is to be used
// only after true.
bool lockRESTServer::decodeArgs(http::ResponseWriter& w, http::Request& r, LockArgs& args) {
    // The length sizes the buffer below, so a request that gives none is refused.
    if (r.ContentLength < 0) {
        writeErrorResponse(w, errInvalidArguments);
        return false;
    }
    // Checked before anything is allocated for the body.
    if (r.ContentLength > lockRESTMaxBodySize) {
        writeErrorResponse(w, rest::errRecordTooLarge);
        return false;
    }
    // At most 65536 bytes at this point, whatever length the request claimed.
    std::vector<uint8_t> body(static_cast<size_t>(r.ContentLength));
    if (Error err = io::ReadFull(*r.Body, body).err) {
        writeErrorResponse(w, err);
        return false;
    }
    if (Error err = rest::Decode(body, args)) {
        writeErrorResponse(w, err);
        return false;
    }
    return true;
}

void lockRESTServer::serve(http::ResponseWriter& w, http::Request& r, std::string_view api,
                           LockReply (localLocker::*op)(const LockArgs&)) {
    if (!IsValid(w, r)) return;
    LockArgs args;
    if (!decodeArgs(w, r, args)) return;
    LockReply reply = ((*ll).*op)(args);
    // A refused lock is not an error: it goes out as a normal answer with `Success` false and the
    // holders, while `err` becomes an error answer.
    if (reply.err) return writeErrorResponse(w, reply.err);
    writeLockResponse(w, r, api, reply.reply, reply.holders);
}

void lockRESTServer::LockHandler(http::ResponseWriter& w, http::Request& r) {
    serve(w, r, "Lock", &localLocker::Lock);
}

void lockRESTServer::RLockHandler(http::ResponseWriter& w, http::Request& r) {
    serve(w, r, "RLock", &localLocker::RLock);
}

void lockRESTServer::UnlockHandler(http::ResponseWriter& w, http::Request& r) {
    serve(w, r, "Unlock", &localLocker::Unlock);
}

void lockRESTServer::RUnlockHandler(http::ResponseWriter& w, http::Request& r) {
    serve(w, r, "RUnlock", &localLocker::RUnlock);
}

void lockRESTServer::ForceUnlockHandler(http::ResponseWriter& w, http::Request& r) {
    serve(w, r, "ForceUnlock", &localLocker::ForceUnlock);
}

// Does not go through serve, because the table's Expired gives a plain bool instead of a
// LockReply.
void lockRESTServer::ExpiredHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    LockArgs args;
    if (!decodeArgs(w, r, args)) return;
    // Answered from the table under its mutex, written after it is released:
    // a slow requester must not stall every lock call of this node.
    bool expired = ll->Expired(args);
    writeLockResponse(w, r, "Expired", expired);
}

LockReply lockRESTServer::askExpired(const std::string& node, const LockArgs& args) {
    std::string host = canonicalHost(node);
    if (host.empty()) return {false, net::ParseHost(node).err()};
    // This node is not among `peers_`, so its own grants are answered from the table without a
    // request. Both sides are brought to the text form, so that spelling differences do not hide a
    // match.
    if (host == canonicalHost(ll->serverAddr)) return {ll->Expired(args), {}};
    auto it = peers_.find(host);
    if (it == peers_.end()) return {false, Error::New("lock owner is not a node of this cluster: " + node)};
    return it->second->Expired(args);
}

// Works on a list of its own, so a grant may be released while its owner is being asked; the
// removal therefore has to accept an entry that is already gone.
void lockRESTServer::lockMaintenance(Duration interval) {
    std::vector<nameLockRequesterInfoPair> nlripLongLived = ll->getLongLivedLocks(interval);
    for (const auto& nlrip : nlripLongLived) {
        LockArgs args;
        args.UID = nlrip.lri.UID;
        args.Resource = nlrip.name;
        LockReply expired = askExpired(nlrip.lri.Node, args);
        // Both errors count because of the client's host-down period: the first question to a dead
        // node fails in the network, and the ones for its other grants then fail at once with
        // errLockNodeDown.
        if (expired.err && ownerUnreachable(expired.err)) {
            // A holder that cannot be reached cannot release either: its
            // grant would block the name until the node came back.
            ll->removeEntryIfExists(nlrip);
            continue;
        }
        if (expired.err) {
            // An unknown owner keeps its grant; only a grant that does not
            // parse is worth a log entry.
            if (canonicalHost(nlrip.lri.Node).empty()) logger::LogIf(Context::Background(), expired.err);
            continue;
        }
        // False means that the owner still holds the lock, so the grant stays until a later pass
        // asks again.
        if (expired.reply) ll->removeEntryIfExists(nlrip);
    }
}

// The task shares ownership of the server, so the server lives at least as long as the loop. The
// returned signal lets a caller wait for the loop's end.
std::shared_ptr<Signal> startLockMaintenance(std::shared_ptr<lockRESTServer> server) {
    auto ended = std::make_shared<Signal>();
    go([server = std::move(server), ended] {
        Clock& clock = server->opts.clock ? *server->opts.clock : realClock();
        // Stands in when no `serviceDone` is given; nothing closes it, so the loop then has no
        // stop signal.
        static const Signal never;
        const Signal& stop = server->opts.serviceDone ? *server->opts.serviceDone : never;
        RunEveryTick(clock, server->opts.maintenanceLoop, stop,
                     [&] { server->lockMaintenance(server->opts.validityCheckInterval); });
        // Closed after RunEveryTick has returned, so whoever waits on it knows that no further
        // pass is started here.
        ended->Close();
    });
    return ended;
}

std::shared_ptr<Signal> registerLockRESTHandlers(http::Router& router, std::shared_ptr<lockRESTServer> server) {
    using Method = void (lockRESTServer::*)(http::ResponseWriter&, http::Request&);
    struct Route {
        std::string_view name;
        Method handler;
        std::string_view handlerName;
        bool withBodies;
    };
    static constexpr Route routes[] = {
        {lockRESTMethodLock, &lockRESTServer::LockHandler, "lockRESTServer.LockHandler", false},
        {lockRESTMethodRLock, &lockRESTServer::RLockHandler, "lockRESTServer.RLockHandler", false},
        {lockRESTMethodUnlock, &lockRESTServer::UnlockHandler, "lockRESTServer.UnlockHandler", false},
        {lockRESTMethodRUnlock, &lockRESTServer::RUnlockHandler, "lockRESTServer.RUnlockHandler", false},
        {lockRESTMethodForceUnlock, &lockRESTServer::ForceUnlockHandler, "lockRESTServer.ForceUnlockHandler",
         false},
        {lockRESTMethodExpired, &lockRESTServer::ExpiredHandler, "lockRESTServer.ExpiredHandler", true},
    };
    http::Router& sub = router.NewRoute().PathPrefix(lockRESTPrefix).Subrouter();
    for (const Route& rt : routes) {
        // Each handler keeps its own reference to the server, which is why `server` may be moved
        // away only after the loop.
        http::Handler h = [server, m = rt.handler](http::ResponseWriter& w, http::Request& r) {
            ((*server).*m)(w, r);
        };
        std::string name(rt.handlerName);
        sub.NewRoute()
            .Methods({http::MethodPost})
            .Path("/" + std::string(rt.name))
            .Handler(rt.withBodies ? httpTraceAll(std::move(name), std::move(h))
                                   : httpTraceHdrs(std::move(name), std::move(h)));
    }
    // Set on the router passed in, not on `sub`, so it is not confined to the lock prefix.
    router.NotFoundHandler(httpTraceAll("notFoundHandler", notFoundHandler));
    return startLockMaintenance(std::move(server));
}

// Gives one locker per distinct host, in the order the hosts first appear. Endpoints on a:9000,
// a:9000 and b:9000, with b local, give two lockers and `ownNode` 1.
LokraNodes newLokraNodes(const EndpointList& endpoints, const LockRESTClientOptions& clientOpts,
                         LockRESTServerOptions serverOpts, Clock* tableClock) {
    LokraNodes nodes;
    std::set<std::string> seenHosts;
    std::shared_ptr<localLocker> own;
    std::vector<std::shared_ptr<lockRESTClient>> peers;
    for (const Endpoint& ep : endpoints) {
        const std::string& hostPart = ep.URL.Host;
        // Several endpoints may share a host; the first one decides whether it is local.
        if (!seenHosts.insert(hostPart).second) continue;
        if (ep.IsLocal) {
            own = std::make_shared<localLocker>(hostPart, std::string(lockServicePath),
                                                tableClock ? *tableClock : realClock());
            // Taken before the push, so the size is the index the own table is about to get.
            nodes.ownNode = static_cast<int>(nodes.lockers.size());
            nodes.lockers.push_back(own);
            continue;
        }
        auto host = net::ParseHost(hostPart);
        // The next line uses `*host`, so this relies on FatalIf not returning.
        if (!host.ok()) logger::FatalIf(host.err(), "Unable to parse Lock RPC Host");
        auto client = newlockRESTClient(*host, clientOpts);
        // The same client serves lock tries and expiry questions, so a failure seen by one makes
        // the other fail fast too.
        peers.push_back(client);
        nodes.lockers.push_back(std::move(client));
    }
    // Without a local endpoint there is no table to serve: `nodes.server` gets no value here and
    // the process-wide server is left as it was.
    if (own) {
        nodes.server = std::make_shared<lockRESTServer>(own, std::move(peers), std::move(serverOpts));
        setLocalLockServer(nodes.server);
    }
    return nodes;
}

namespace {

// A static inside the function is made at first use, so it is ready even for callers that run
// during start-up of other globals.
std::atomic<std::shared_ptr<lockRESTServer>>& processLockServer() {
    static std::atomic<std::shared_ptr<lockRESTServer>> s;
    return s;
}

}  // namespace

// Null until a server has been set. The caller shares ownership, so a later replacement does not
// take the server away from it.
std::shared_ptr<lockRESTServer> localLockServer() {
    return processLockServer().load();
}

void setLocalLockServer(std::shared_ptr<lockRESTServer> server) {
    processLockServer().store(std::move(server));
}

}  // namespace vorex
