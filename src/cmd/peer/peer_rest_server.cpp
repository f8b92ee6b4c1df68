/*
 * Answers the calls that cluster nodes make to one another. registerPeerRESTHandlers creates one
 * peerRESTServer, shared by all its routes, and maps each operation name to a handler. A handler
 * validates the request first, then checks its parameters and body, fetches the services or stores
 * it needs, acts, and answers with a record, an empty success or an error. Those services and
 * stores are mostly process-wide and may still be unset during startup, so they are looked up on
 * each request. Tracing differs: it keeps the response open and streams records.
 */
#include "cmd/peer/peer_rest_server.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/io.h"
#include "base/random.h"
#include "base/strings.h"
#include "cmd/config/config_load.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/lock_rest_server.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_services.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/response/api_response.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_rest_server.h"
#include "cmd/util/build_info.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/profiler.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// One record as the whole answer, flushed; a write failure is logged.
template <class T>
void peerWriteRecord(http::ResponseWriter& w, const Context& ctx, const T& record) {
    // Encoded in full before anything is sent, because the length has to be announced ahead of the
    // body.
    const std::vector<uint8_t> b = rest::Encode(record);
    w.Header().Set("Content-Length", std::to_string(b.size()));
    logger::LogIf(ctx, w.Write(b).err);
    ignoreError(w.Flush(), "the peer is gone");
}

// The empty success answer.
void peerWriteOK(http::ResponseWriter& w) {
    // Headers have to be set before WriteHeader sends them.
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
    ignoreError(w.Flush(), "the peer is gone");
}

}  // namespace

// clock_ is taken from opts_ and not from o, which has been moved from by then. This needs opts_
// to be declared before clock_ in the class.
peerRESTServer::peerRESTServer(PeerRESTServerOptions o)
    : opts_(std::move(o)), clock_(opts_.clock ? *opts_.clock : realClock()) {}

// A provider in the options wins over the process-wide set. Handlers call this once and keep the
// pointer, so the set stays alive and the same for the whole request even if another one is
// installed meanwhile.
std::shared_ptr<const peerRESTServices> peerRESTServer::currentServices() const {
    return opts_.services ? opts_.services() : currentPeerRESTServices();
}

// Every handler calls this before anything else. On false the error is already written, so the
// handler must return without touching the response. Credentials are asked for on each call, so a
// provider's new value counts from the next request on.
bool peerRESTServer::IsValid(http::ResponseWriter& w, http::Request& r) {
    OwnerCredentials cred = opts_.credentials ? opts_.credentials() : OwnerCredentials{};
    if (Error err = storageServerRequestValidate(r, cred, clock_.Now())) {
        writeErrorResponse(w, err);
        return false;
    }
    return true;
}

// The member hides the free function of the same name; without the leading :: in the body it would
// call itself forever.
void peerRESTServer::writeErrorResponse(http::ResponseWriter& w, const Error& err) {
    ::vorex::writeErrorResponse(w, err);
}

// Reads exactly ContentLength bytes. An empty optional means the error has been answered and the
// caller only has to return. With emptyRefused false, a body of length zero comes back as an empty
// vector and is left to the decoder to judge.
std::optional<std::vector<uint8_t>> peerRESTServer::readBody(http::ResponseWriter& w, http::Request& r,
                                                             bool emptyRefused) {
    // The buffer is sized from this number. A negative length, as for a body of unknown size,
    // would turn into a huge value in the cast to size_t below.
    if (r.ContentLength < 0 || (emptyRefused && r.ContentLength == 0)) {
        writeErrorResponse(w, errInvalidArguments);
        return std::nullopt;
    }
    // Checked before anything is allocated for the body.
    if (r.ContentLength > peerRESTMaxBodySize) {
        // The limit itself is allowed: 4 << 20 is 4194304, so a body of 4194304 bytes is read and
        // one of 4194305 is refused.
        writeErrorResponse(w, rest::errRecordTooLarge);
        return std::nullopt;
    }
    std::vector<uint8_t> body(static_cast<size_t>(r.ContentLength));
    // ReadFull fills the whole buffer or reports an error, so a body shorter than announced does
    // not reach a decoder.
    if (Error err = io::ReadFull(*r.Body, body).err) {
        writeErrorResponse(w, err);
        return std::nullopt;
    }
    return body;
}

// Compares text forms, so a node is recognised only under the spelling the cluster uses for it; a
// host name and its IP address do not match.
bool peerRESTServer::isClusterPeer(const net::Host& h) const {
    const std::string want = h.String();
    // A list in the options replaces the endpoint lookup completely. An empty list therefore
    // matches no host.
    if (opts_.clusterPeers) {
        return std::any_of(opts_.clusterPeers->begin(), opts_.clusterPeers->end(),
                           [&](const net::Host& p) { return p.String() == want; });
    }
    // An entry that does not parse is skipped and does not end the search.
    for (const std::string& peer : GetRemotePeers(serverEndpoints)) {
        auto p = net::ParseHost(peer);
        if (p.ok() && p->String() == want) return true;
    }
    return false;
}

void peerRESTServer::GetLocksHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "GetLocks");
    // A node without a lock server answers with an empty table, not with an error.
    auto server = localLockServer();
    GetLocksResp locks = server ? server->ll->DupLockMap() : GetLocksResp{};
    peerWriteRecord(w, ctx, locks);
}

void peerRESTServer::ServerInfoHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "ServerInfo");
    // getServerInfo reads the process-wide services itself, so a provider in opts_ has no
    // influence on this answer.
    auto info = getServerInfo();
    if (!info.ok()) return writeErrorResponse(w, info.err());
    peerWriteRecord(w, ctx, *info);
}

// This handler and the next two pass on what a helper returns for the endpoint list. The helpers
// hand back a record directly, so there is no error branch as in ServerInfoHandler.
void peerRESTServer::CPULoadInfoHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "CPULoadInfo");
    peerWriteRecord(w, ctx, localEndpointsCPULoad(serverEndpoints, r));
}

void peerRESTServer::MemUsageInfoHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "MemUsageInfo");
    peerWriteRecord(w, ctx, localEndpointsMemUsage(serverEndpoints, r));
}

void peerRESTServer::DrivePerfInfoHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "DrivePerfInfo");
    peerWriteRecord(w, ctx, localEndpointsDrivePerf(serverEndpoints, r));
}

namespace {

// Answered when a required query value is empty. The route patterns admit an empty value, so each
// handler has to test for it.
const Error errPeerBucketMissing = Error::New("Bucket name is missing");
const Error errPeerPolicyMissing = Error::New("policyName is missing");
const Error errPeerUserMissing = Error::New("username is missing");
const Error errPeerProfilerMissing = Error::New("profiler name is missing");
const Error errPeerSignalMissing = Error::New("signal name is missing");
const Error errPeerDryRunMissing = Error::New("dry run parameter is missing");

}  // namespace

// Either service may be unset; it is then skipped and the answer is still a success.
// RemoveBucketPolicyHandler differs: without a policy store it answers an error.
void peerRESTServer::DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    auto services = currentServices();
    if (services->notification) services->notification->RemoveNotification(bucket);
    if (auto ps = bucketPolicyStore.load()) ps->Remove(bucket);
    peerWriteOK(w);
}

void peerRESTServer::SignalServiceHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string sig = r.Var(peerRESTSignal);
    if (sig.empty()) return writeErrorResponse(w, errPeerSignalMissing);
    // Checked before the service lookup, so an unsupported signal is reported as such even on a
    // node that cannot take signals yet.
    if (sig != "serviceStop" && sig != "serviceRestart") return writeErrorResponse(w, errUnsupportedSignal);
    auto services = currentServices();
    if (!services->serviceSignal) return writeErrorResponse(w, errPeerServiceUnavailable);
    // Answered once the main loop took the signal; the answer is flushed even
    // when the server starts stopping meanwhile.
    services->serviceSignal(sig);
    peerWriteOK(w);
}

void peerRESTServer::RemoveBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    // Loaded once into a local, so the null check and the call see the same store even if it is
    // replaced in between.
    auto ps = bucketPolicyStore.load();
    if (!ps) return writeErrorResponse(w, errPeerServerNotInitialized);
    ps->Remove(bucket);
    peerWriteOK(w);
}

void peerRESTServer::SetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    auto body = readBody(w, r, false);
    if (!body) return;
    policy::Policy p;
    // The policy's own JSON reader runs inside this decode, so a malformed policy is refused
    // before the stored one is touched.
    if (Error err = rest::Decode(*body, p)) return writeErrorResponse(w, err);
    auto ps = bucketPolicyStore.load();
    if (!ps) return writeErrorResponse(w, errPeerServerNotInitialized);
    ps->Set(bucket, p);
    peerWriteOK(w);
}

namespace {

// The identity store and the object layer, or the error to answer.
struct peerIAM {
    // Shared pointers, so both objects outlive the handler's use of them even if the global ones
    // are replaced.
    std::shared_ptr<IAMSys> iam;
    std::shared_ptr<ObjectLayer> obj;
};

// Both parts are required. The delete handlers use only the identity store, yet they too answer
// "not initialized" while the object layer is missing.
Result<peerIAM> peerIAMSys() {
    auto obj = newObjectLayerFn();
    auto iam = identityStore.load();
    if (!obj || !iam) return errPeerServerNotInitialized;
    return peerIAM{std::move(iam), std::move(obj)};
}

}  // namespace

// In the policy and user handlers peerIAMSys comes before the parameter check, so a node that is
// not ready says so even when the name is missing too.
void peerRESTServer::DeletePolicyHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    auto s = peerIAMSys();
    if (!s.ok()) return writeErrorResponse(w, s.err());
    const std::string name = r.Var(peerRESTPolicy);
    if (name.empty()) return writeErrorResponse(w, errPeerPolicyMissing);
    if (Error err = s->iam->DeletePolicy(name)) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

// Only the name arrives in the request. The identity store loads the policy itself and is given
// the object layer for that.
void peerRESTServer::LoadPolicyHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    auto s = peerIAMSys();
    if (!s.ok()) return writeErrorResponse(w, s.err());
    const std::string name = r.Var(peerRESTPolicy);
    if (name.empty()) return writeErrorResponse(w, errPeerPolicyMissing);
    if (Error err = s->iam->LoadPolicy(s->obj, name)) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

void peerRESTServer::DeleteUserHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    auto s = peerIAMSys();
    if (!s.ok()) return writeErrorResponse(w, s.err());
    const std::string user = r.Var(peerRESTUser);
    if (user.empty()) return writeErrorResponse(w, errPeerUserMissing);
    if (Error err = s->iam->DeleteUser(user)) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

void peerRESTServer::LoadUserHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    auto s = peerIAMSys();
    if (!s.ok()) return writeErrorResponse(w, s.err());
    const std::string user = r.Var(peerRESTUser);
    if (user.empty()) return writeErrorResponse(w, errPeerUserMissing);
    // A value that does not parse is answered as an error and is not taken as false.
    auto temp = ParseBool(r.Var(peerRESTUserTemp));
    if (!temp.ok()) return writeErrorResponse(w, temp.err());
    if (Error err = s->iam->LoadUser(s->obj, user, *temp)) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

void peerRESTServer::LoadUsersHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    auto s = peerIAMSys();
    if (!s.ok()) return writeErrorResponse(w, s.err());
    // Takes no name: a single Load call covers what the two single loaders above do by name.
    if (Error err = s->iam->Load(s->obj)) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

void peerRESTServer::StartProfilingHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string profiler = r.Var(peerRESTProfiler);
    if (profiler.empty()) return writeErrorResponse(w, errPeerProfilerMissing);
    // Declared outside the locked block so that the error is written after the lock is released; a
    // slow peer then cannot hold up other profiler calls.
    Error err;
    {
        std::lock_guard<std::mutex> l(activeProfilerLock());
        // The running profiler is stopped before the new one starts. If stopping fails, that is
        // only logged and the new start goes ahead.
        if (auto running = activeProfiler()) logger::LogIf(Context::Background(), running->Stop());
        auto started = startProfiler(profiler, "");
        // A failed start leaves no profiler active.
        setActiveProfiler(started.ok() ? *started : nullptr);
        if (!started.ok()) err = started.err();
    }
    if (err) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

void peerRESTServer::DownloadProflingDataHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "DownloadProfiling");
    // The lambda limits the lock to gathering the data; encoding and sending happen after its
    // release. It is the lock StartProfilingHandler takes, so the profiler cannot be replaced
    // halfway through.
    Result<std::vector<uint8_t>> data = [] {
        std::lock_guard<std::mutex> l(activeProfilerLock());
        return getProfileData();
    }();
    if (!data.ok()) return writeErrorResponse(w, data.err());
    peerWriteRecord(w, ctx, *data);
}

void peerRESTServer::TargetExistsHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "TargetExists");
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    // An empty body cannot name a target and is refused before decoding.
    auto body = readBody(w, r, true);
    if (!body) return;
    event::TargetID id;
    if (Error err = rest::Decode(*body, id)) return writeErrorResponse(w, err);
    auto services = currentServices();
    if (!services->notification) return writeErrorResponse(w, errPeerServiceUnavailable);
    // An unknown target is a normal answer with Exists false; errors are kept for requests that
    // could not be examined.
    peerWriteRecord(w, ctx, remoteTargetExistsResp{services->notification->RemoteTargetExist(bucket, id)});
}

// Hands an event from another node to one target of this node. The query gives the bucket, the
// body gives the event and the target.
void peerRESTServer::SendEventHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "SendEvent");
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    auto body = readBody(w, r, true);
    if (!body) return;
    sendEventRequest req;
    if (Error err = rest::Decode(*body, req)) return writeErrorResponse(w, err);
    // A request without an event has nothing to deliver.
    if (req.Event.EventName == event::Name()) return writeErrorResponse(w, errInvalidArguments);
    auto services = currentServices();
    if (!services->notification) return writeErrorResponse(w, errPeerServiceUnavailable);
    // send takes a list of targets. Only one is passed, so the first error is the one worth
    // reporting.
    auto errs = services->notification->send(bucket, req.Event, {req.TargetID});
    if (!errs.empty()) {
        auto info = logger::NewReqInfo({}, {{"Event", req.Event.EventName.String()},
                                            {"targetName", req.TargetID.Name}});
        logger::LogIf(logger::SetReqInfo(Context::Background(), info), errs[0].Err);
        // A reported failure may carry no error value. Answering with that would send an empty
        // error, so a general one takes its place.
        return writeErrorResponse(w, errs[0].Err ? errs[0].Err : errPeerServiceUnavailable);
    }
    peerWriteRecord(w, ctx, sendEventResp{true});
}

void peerRESTServer::PutBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    auto body = readBody(w, r, false);
    if (!body) return;
    event::RulesMap rules;
    // A failed decode can leave rules partly filled. The map is local and dropped on this return,
    // so the notification service only gets a complete one.
    if (Error err = rest::Decode(*body, rules)) return writeErrorResponse(w, err);
    auto services = currentServices();
    if (!services->notification) return writeErrorResponse(w, errPeerServiceUnavailable);
    services->notification->AddRulesMap(bucket, rules);
    peerWriteOK(w);
}

// Turns a listener on another node into a remote target of this one. The address check and the
// client creation come first, so a request that fails there leaves nothing registered.
void peerRESTServer::ListenBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string bucket = r.Var(peerRESTBucket);
    if (bucket.empty()) return writeErrorResponse(w, errPeerBucketMissing);
    auto body = readBody(w, r, true);
    if (!body) return;
    listenBucketNotificationReq req;
    if (Error err = rest::Decode(*body, req)) return writeErrorResponse(w, err);
    // Events and this node's token go back to that address: only to a node
    // of this cluster.
    if (!isClusterPeer(req.Addr)) return writeErrorResponse(w, errInvalidArguments);
    auto services = currentServices();
    if (!services->notification) return writeErrorResponse(w, errPeerServiceUnavailable);

    // The client options come from the server's options when those carry some, otherwise from the
    // defaults.
    auto client = newPeerRESTClient(req.Addr, opts_.clientOptions ? *opts_.clientOptions
                                                                   : defaultPeerRESTClientOptions());
    if (!client.ok()) return writeErrorResponse(w, client.err());
    // A fresh UUID keeps repeated listens for the same target apart: the name "t" becomes "t+"
    // followed by the UUID, while the ID part stays as it was.
    const event::TargetID localID{req.TargetID.ID, req.TargetID.Name + "+" + mustGetUUID()};
    event::RulesMap rules;
    // The rules point to localID, not to the peer's own ID, because the target is registered here
    // under that name.
    rules.add(req.EventNames, req.Pattern.empty() ? "*" : req.Pattern, localID);
    if (Error err = services->notification->AddRemoteTarget(bucket, localID, req.TargetID, *client, rules)) {
        auto info = logger::NewReqInfo({.BucketName = bucket}, {{"target", localID.Name}});
        logger::LogIf(logger::SetReqInfo(Context::Background(), info), err);
        return writeErrorResponse(w, err);
    }
    peerWriteOK(w);
}

void peerRESTServer::ReloadFormatHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const std::string dryRunText = r.Var(peerRESTDryRun);
    if (dryRunText.empty()) return writeErrorResponse(w, errPeerDryRunMissing);
    // Lowering first accepts any letter case: "TRUE" becomes "true" and asks for a dry run, while
    // "1" or "yes" is refused and does not count as false.
    const std::string lower = ToLower(dryRunText);
    if (lower != "true" && lower != "false") return writeErrorResponse(w, errInvalidArguments);
    auto obj = newObjectLayerFn();
    if (!obj) return writeErrorResponse(w, errPeerServerNotInitialized);
    // The background context separates the reload from the request, so a peer that hangs up does
    // not cancel it.
    if (Error err = obj->ReloadFormat(Context::Background(), lower == "true")) return writeErrorResponse(w, err);
    peerWriteOK(w);
}

// Streams trace records until the request's context ends or a write or flush fails. The calling
// thread stays in this handler for all that time.
void peerRESTServer::TraceHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    const bool all = r.Query().Get(peerRESTTraceAll) == "true";

    // The stream's end is unknown, so no length is announced and the connection is not kept for
    // another request. The flush below lets the peer see the status before the first record
    // exists.
    w.Header().Set("Connection", "close");
    w.WriteHeader(200);
    ignoreError(w.Flush(), "the peer is gone");

    // Used by both the hub's subscription and this loop, hence the shared pointer.
    auto queue = std::make_shared<LossyQueue<TraceRecord>>(peerRESTTraceQueue);
    // Ends with the handler: unsubscribing is the done queue's closing.
    pubsub::Subscription sub = traceHub.Subscribe(queue, [all](const TraceRecord& entry) {
        // Runs for each published record. Without "all", the node's own traffic is left out:
        // /vorex/peer/v2/getlocks is dropped, while /photos/a.jpg passes.
        return all || !entry->ReqInfo.Path.starts_with("/vorex");
    });
    trace::Info scratch;  // the room of the copy each record is redacted in
    for (;;) {
        // Waits for a record or for the end of the request's context. An empty result means the
        // latter and ends the handler, which also drops the subscription.
        auto entry = queue->RecvUntil(r.Context());
        if (!entry) return;
        // What queued up meanwhile goes out with it, under one flush.
        do {
            // Published records are redacted already and shared with other
            // subscribers; the stream makes sure again, on its own copy,
            // before a record leaves this node.
            scratch = **entry;
            // Must follow the copy: the move gives the record away, and entry is not read again
            // until TryRecv refills it.
            recycleTraceInfo(std::move(*entry));
            redactTraceInfo(scratch);
            const std::vector<uint8_t> b = rest::Encode(scratch);
            // The status has been sent already, so a failed write can only end the stream; no
            // error answer is possible any more.
            if (w.Write(b).err) return;
        } while ((entry = queue->TryRecv()));
        // Reached once the queue is empty: with three records waiting, the inner loop does three
        // writes before this one flush.
        if (w.Flush()) return;
    }
}

void peerRESTServer::BackgroundHealStatusHandler(http::ResponseWriter& w, http::Request& r) {
    if (!IsValid(w, r)) return;
    Context ctx = newContext(r, w, "BackgroundHealStatus");
    auto services = currentServices();
    // The callback may be unset, so it is tested before the call.
    if (!services->backgroundHealStatus) return writeErrorResponse(w, errPeerServiceUnavailable);
    auto state = services->backgroundHealStatus();
    if (!state.ok()) return writeErrorResponse(w, state.err());
    peerWriteRecord(w, ctx, *state);
}

// The strict entry to localServerInfo: it refuses while the start time or the object layer is
// missing. Direct callers of localServerInfo bring their own object layer and may get a zero
// uptime.
Result<ServerInfoData> getServerInfo() {
    auto services = currentPeerRESTServices();
    auto obj = newObjectLayerFn();
    if (services->serverStartTime.IsZero() || !obj) return errPeerServerNotInitialized;
    return localServerInfo(*obj);
}

// Each part is read from its own process-wide source, one after another, so the result is not a
// snapshot of a single moment.
ServerInfoData localServerInfo(ObjectLayer& obj) {
    auto services = currentPeerRESTServices();
    ServerInfoData d;
    d.StorageInfo = obj.StorageInfo(Context::Background());
    d.ConnStats = connectionStats.toServerConnStats();
    d.HTTPStats = requestStats.toServerHTTPStats();
    // Subtracting an unset start time would give a meaningless, very long uptime, so the default
    // of zero stays.
    if (!services->serverStartTime.IsZero()) d.Properties.Uptime = UTCNow().Sub(services->serverStartTime);
    d.Properties.Version = std::string(buildVersion);
    d.Properties.CommitID = std::string(buildCommitID);
    d.Properties.DeploymentID = clusterDeploymentID.Get();
    if (services->notification) d.Properties.SQSARN = services->notification->GetARNList();
    // The environment has precedence: the configuration is looked at only when regionFromEnv is
    // off. With neither, Region stays empty.
    if (regionFromEnv.load()) {
        d.Properties.Region = serverRegion.Get();
    } else if (auto cfg = activeServerConfig.load()) {
        d.Properties.Region = cfg->GetRegion();
    }
    return d;
}

// Gives the shortest uptime among the nodes that answered, which is that of the node started last:
// 3 hours, 5 minutes and 2 days give 5 minutes. Nodes with an error or without data are left out.
// Outside distributed mode, or if no node is left, this node's own uptime is returned.
Duration getPeerUptimes(const std::vector<ServerInfo>& serverInfo) {
    auto own = [] { return UTCNow().Sub(currentPeerRESTServices()->serverStartTime); };
    if (!isDistributedErasure.load()) return own();
    std::vector<Duration> uptimes;
    for (const ServerInfo& info : serverInfo) {
        if (info.Error.empty() && info.Data) uptimes.push_back(info.Data->Properties.Uptime);
    }
    if (uptimes.empty()) return own();
    std::sort(uptimes.begin(), uptimes.end());
    return uptimes.front();
}

// Each route's closure holds the shared pointer to the server, so the server lives as long as the
// routes do.
void registerPeerRESTHandlers(http::Router& router, PeerRESTServerOptions opts) {
    auto server = std::make_shared<peerRESTServer>(std::move(opts));
    using Method = void (peerRESTServer::*)(http::ResponseWriter&, http::Request&);
    // Chooses the tracing wrapper for a route: httpTraceHdrs, httpTraceAll or none. The trace
    // stream itself has none.
    enum class Tr { Hdrs, All, None };
    struct Route {
        std::string_view name;
        // Alternates key and pattern; left empty for routes without query conditions.
        std::vector<std::string> queries;
        Method handler;
        std::string_view handlerName;
        Tr trace;
    };
    // Builds one key and pattern pair: "bucket" gives "bucket" and "{bucket:.*}". The name inside
    // the braces is the one handlers pass to r.Var.
    auto q = [](std::string_view k) { return std::vector<std::string>{std::string(k), "{" + std::string(k) + ":.*}"}; };
    auto q2 = [](std::string_view a, std::string_view b) {
        return std::vector<std::string>{std::string(a), "{" + std::string(a) + ":.*}", std::string(b),
                                        "{" + std::string(b) + ":.*}"};
    };
    // A new operation needs a name constant in the header, a handler and a row here. handlerName
    // is only a label for the tracing wrappers.
    const Route routes[] = {
        {peerRESTMethodGetLocks, {}, &peerRESTServer::GetLocksHandler, "peerRESTServer.GetLocksHandler", Tr::Hdrs},
        {peerRESTMethodServerInfo, {}, &peerRESTServer::ServerInfoHandler, "peerRESTServer.ServerInfoHandler",
         Tr::Hdrs},
        {peerRESTMethodCPULoadInfo, {}, &peerRESTServer::CPULoadInfoHandler, "peerRESTServer.CPULoadInfoHandler",
         Tr::Hdrs},
        {peerRESTMethodMemUsageInfo, {}, &peerRESTServer::MemUsageInfoHandler,
         "peerRESTServer.MemUsageInfoHandler", Tr::Hdrs},
        {peerRESTMethodDrivePerfInfo, {}, &peerRESTServer::DrivePerfInfoHandler,
         "peerRESTServer.DrivePerfInfoHandler", Tr::Hdrs},
        {peerRESTMethodDeleteBucket, q(peerRESTBucket), &peerRESTServer::DeleteBucketHandler,
         "peerRESTServer.DeleteBucketHandler", Tr::Hdrs},
        {peerRESTMethodSignalService, q(peerRESTSignal), &peerRESTServer::SignalServiceHandler,
         "peerRESTServer.SignalServiceHandler", Tr::Hdrs},
        {peerRESTMethodBucketPolicyRemove, q(peerRESTBucket), &peerRESTServer::RemoveBucketPolicyHandler,
         "peerRESTServer.RemoveBucketPolicyHandler", Tr::All},
        {peerRESTMethodBucketPolicySet, q(peerRESTBucket), &peerRESTServer::SetBucketPolicyHandler,
         "peerRESTServer.SetBucketPolicyHandler", Tr::Hdrs},
        {peerRESTMethodDeletePolicy, q(peerRESTPolicy), &peerRESTServer::DeletePolicyHandler,
         "peerRESTServer.DeletePolicyHandler", Tr::All},
        {peerRESTMethodLoadPolicy, q(peerRESTPolicy), &peerRESTServer::LoadPolicyHandler,
         "peerRESTServer.LoadPolicyHandler", Tr::All},
        {peerRESTMethodDeleteUser, q(peerRESTUser), &peerRESTServer::DeleteUserHandler,
         "peerRESTServer.DeleteUserHandler", Tr::All},
        {peerRESTMethodLoadUser, q2(peerRESTUser, peerRESTUserTemp), &peerRESTServer::LoadUserHandler,
         "peerRESTServer.LoadUserHandler", Tr::All},
        {peerRESTMethodLoadUsers, {}, &peerRESTServer::LoadUsersHandler, "peerRESTServer.LoadUsersHandler",
         Tr::All},
        {peerRESTMethodStartProfiling, q(peerRESTProfiler), &peerRESTServer::StartProfilingHandler,
         "peerRESTServer.StartProfilingHandler", Tr::All},
        {peerRESTMethodDownloadProfilingData, {}, &peerRESTServer::DownloadProflingDataHandler,
         "peerRESTServer.DownloadProflingDataHandler", Tr::Hdrs},
        {peerRESTMethodTargetExists, q(peerRESTBucket), &peerRESTServer::TargetExistsHandler,
         "peerRESTServer.TargetExistsHandler", Tr::Hdrs},
        {peerRESTMethodSendEvent, q(peerRESTBucket), &peerRESTServer::SendEventHandler,
         "peerRESTServer.SendEventHandler", Tr::Hdrs},
        {peerRESTMethodBucketNotificationPut, q(peerRESTBucket), &peerRESTServer::PutBucketNotificationHandler,
         "peerRESTServer.PutBucketNotificationHandler", Tr::Hdrs},
        {peerRESTMethodBucketNotificationListen, q(peerRESTBucket),
         &peerRESTServer::ListenBucketNotificationHandler, "peerRESTServer.ListenBucketNotificationHandler",
         Tr::Hdrs},
        {peerRESTMethodReloadFormat, q(peerRESTDryRun), &peerRESTServer::ReloadFormatHandler,
         "peerRESTServer.ReloadFormatHandler", Tr::Hdrs},
        {peerRESTMethodTrace, {}, &peerRESTServer::TraceHandler, "peerRESTServer.TraceHandler", Tr::None},
        {peerRESTMethodBackgroundHealStatus, {}, &peerRESTServer::BackgroundHealStatusHandler,
         "peerRESTServer.BackgroundHealStatusHandler", Tr::None},
    };
    http::Router& sub = router.NewRoute().PathPrefix(peerRESTPrefix).Subrouter();
    for (const Route& rt : routes) {
        // Server pointer and member pointer are captured by value, because the table and rt are
        // gone once this function returns.
        http::Handler h = [server, m = rt.handler](http::ResponseWriter& w, http::Request& r) {
            ((*server).*m)(w, r);
        };
        std::string name(rt.handlerName);
        // A route has one trace value, so at most one of these two lines runs; that is why both
        // may move name and h.
        if (rt.trace == Tr::All) h = httpTraceAll(std::move(name), std::move(h));
        if (rt.trace == Tr::Hdrs) h = httpTraceHdrs(std::move(name), std::move(h));
        // The reference is to the route inside the subrouter, so the query condition and handler
        // set below take effect there.
        http::Route& route = sub.NewRoute().Methods({http::MethodPost}).Path("/" + std::string(rt.name));
        if (!rt.queries.empty()) route.Queries(rt.queries);
        route.Handler(std::move(h));
    }
    // Set on the router passed in, not on the subrouter, so it is not limited to paths below the
    // peer prefix.
    router.NotFoundHandler(httpTraceAll("notFoundHandler", notFoundHandler));
}

}  // namespace vorex
