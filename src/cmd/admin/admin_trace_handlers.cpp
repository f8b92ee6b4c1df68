// The two diagnostic routes: the oldest namespace locks held anywhere in a
// distributed deployment, and the stream of trace records of this node and
// all its peers for as long as the client stays.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "base/chan.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/admin/admin_diagnostics.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/nslock/lock_rest_server.h"
#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_rest_client.h"
#include "cmd/peer/peer_services.h"
#include "cmd/response/api_response.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex {

// Merges the lock maps of the nodes by UID, so a lock held on several nodes becomes one entry
// whose ServerList names them. The first report seen supplies the other fields. If n1 and n2 both
// report UID "a", the result is one entry with ServerList {n1, n2}.
LockEntries topLockEntries(const std::vector<std::shared_ptr<PeerLocks>>& peerLocks) {
    std::map<std::string, LockEntry> entryMap;
    for (const auto& peer : peerLocks) {
        // A null element contributes nothing, so the list may have gaps.
        if (!peer) continue;
        for (const auto& [resource, locks] : peer->Locks) {
            for (const lockRequesterInfo& lock : locks) {
                auto it = entryMap.find(lock.UID);
                if (it != entryMap.end()) {
                    it->second.ServerList.push_back(peer->Addr);
                    continue;
                }
                entryMap.emplace(lock.UID, LockEntry{lock.Timestamp,
                                                     resource,
                                                     lock.Writer ? "Write" : "Read",
                                                     lock.Source,
                                                     {peer->Addr},
                                                     lock.Node,
                                                     lock.UID});
            }
        }
    }
    LockEntries out;
    out.reserve(entryMap.size());
    for (auto& [uid, e] : entryMap) out.push_back(std::move(e));
    // The map yields UID order, so age order has to be made here. The order of entries with equal
    // timestamps is unspecified.
    std::sort(out.begin(), out.end(),
              [](const LockEntry& a, const LockEntry& b) { return a.Timestamp < b.Timestamp; });
    // Cutting after the sort keeps the oldest locks; cutting earlier would keep those with the
    // smallest UIDs.
    if (out.size() > topLocksMax) out.resize(topLocksMax);
    return out;
}

// Without "all", requests under the server's own path prefix are left out: "/bucket/key" passes,
// "/vorex/admin/x" does not.
bool adminTraceFilter(const trace::Info& info, bool all) {
    if (all) return true;
    const std::string& path = info.ReqInfo.Path;
    return !(path.size() > 5 && path.starts_with("/vorex"));
}

// The ordered JSON type keeps the keys in the order given here; the plain type would sort them by
// name.
nlohmann::ordered_json lockEntryJSON(const LockEntry& e) {
    return {{"time", FormatRFC3339Nano(e.Timestamp)},
            {"resource", e.Resource},
            {"type", e.Type},
            {"source", e.Source},
            {"serverlist", e.ServerList},
            {"owner", e.Owner},
            {"id", e.ID}};
}

void adminAPIHandlers::TopLocksHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "TopLocks");
    if (!validateAdminReq(ctx, w, r)) return;
    if (!isDistributedErasure.load()) {
        writeErrorResponseJSON(ctx, w, ToAPIErr(ErrMethodNotAllowed), r.URL);
        return;
    }
    const HostName thisAddr = getHostName(r);
    if (thisAddr.err) {
        writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, thisAddr.err), r.URL);
        return;
    }
    std::vector<std::shared_ptr<PeerLocks>> peerLocks;
    // Without a fan-out object the answer covers this node alone.
    if (auto fanOut = globalPeerFanOut()) peerLocks = fanOut->GetLocks(ctx);
    auto server = localLockServer();
    // This node goes last, so for a lock that a peer also reports, the peer's fields are kept and
    // this address is appended. Without a lock server the node adds an empty map.
    peerLocks.push_back(std::make_shared<PeerLocks>(
        PeerLocks{thisAddr.host, server ? server->ll->DupLockMap() : GetLocksResp{}}));

    // Starting from an explicit array makes an answer without locks "[]" rather than "null".
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const LockEntry& e : topLockEntries(peerLocks)) out.push_back(lockEntryJSON(e));
    writeResponse(w, 200, DumpJSON(out), mimeJSON);
}

void adminAPIHandlers::TraceHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "HTTPTrace");
    const bool all = r.Query().Get("all") == "true";
    // The signature only: tracing works before the object layer is published.
    if (APIErrorCode code = checkAdminRequestAuthType(ctx, r, ""); code != ErrNone) {
        writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL);
        return;
    }
    // Headers have to be set before the first record is written, because that write sends them.
    w.Header().Set("Connection", "close");
    w.Header().Set("Content-Type", "text/event-stream");

    // Closed on every way out: ends the subscription, the peer streams and
    // the watch of the server's stop.
    auto doneCh = std::make_shared<Signal>();
    // Derived from the request's context, so the stream ends when the request does, or earlier
    // through cancel.
    auto [streamCtx, cancel] = WithCancel(r.Context());
    struct closeOnReturn {
        std::shared_ptr<Signal> done;
        CancelFunc cancel;
        ~closeOnReturn() {
            done->Close();
            cancel();
        }
    } closer{doneCh, cancel};

    // One queue takes the records of this node and of the peers, so the loop below has a single
    // source to read.
    auto traceCh = std::make_shared<Chan<TraceRecord>>(adminTraceQueueSize);
    pubsub::Subscription sub =
        traceHub.Subscribe(traceCh, [all](const TraceRecord& rec) { return adminTraceFilter(*rec, all); });

    auto peers = getRestClients(getRemoteHosts(serverEndpoints));
    // The result is dropped, so a peer that reports a failure here does not stop the others from
    // being started.
    for (const auto& peer : *peers) (void)peer->Trace(traceCh, doneCh, all);

    if (auto stopping = currentPeerRESTServices()->serviceDone) {
        // Whichever comes first ends the watch: the server stops (which ends
        // the stream), or the request ended.
        auto waiter = std::make_shared<detail::Waiter>();
        // Both subscriptions are made before the task starts, so its wait already has both signals
        // attached.
        stopping->Subscribe(waiter);
        doneCh->Subscribe(waiter);
        // Captured by value, because the task can outlive this handler's frame.
        go([stopping, doneCh, waiter, cancel = cancel] {
            (void)waiter->Wait(std::nullopt);
            // Can run in addition to the cancel in closer, so cancel has to bear repeated calls.
            cancel();
            stopping->Unsubscribe(waiter);
            doneCh->Unsubscribe(waiter);
        });
    }

    for (;;) {
        // Empty once streamCtx has ended, which is how a server stop or a finished request leaves
        // the loop.
        auto entry = traceCh->RecvUntil(streamCtx);
        if (!entry) return;
        std::string line = trace::ToJSON(**entry);
        // Only after the line has been built: the record is given up here for reuse and must not
        // be read again.
        recycleTraceInfo(std::move(*entry));
        line.push_back('\n');
        if (w.WriteString(line).err) return;
        // Flushed per record, so the client sees it at once instead of when a buffer fills.
        if (w.Flush()) return;
    }
}

}  // namespace vorex
