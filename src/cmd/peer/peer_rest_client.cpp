/*
 * Carries out the calls one node makes on another: arguments go out as query values and, for
 * larger records, an encoded body, and the answer is drained or decoded into one record. The named
 * operations pick a method name and go through callNoReply or callDecode, which both end in
 * callWithContext, where the online flag is kept. SendEvent and the trace stream use
 * callWithContext directly, because they act on the answer themselves. Tracing runs in its own
 * task that reopens the stream until the requester's signal closes. The free functions at the end
 * build the clients from the endpoint list.
 */
#include "cmd/peer/peer_rest_client.h"

#include <utility>

#include "base/bytes_reader.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/task.h"
#include "cmd/auth/node_auth.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/peer/peer_services.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

// The whole answer, bounded, then drained and closed so the connection goes
// back to the pool.
Result<std::vector<uint8_t>> peerReadReply(std::unique_ptr<io::ReadCloser>& body) {
    // One byte past the limit is allowed through so that an oversized answer can be told from one
    // that just fits. With a limit of 10, a 10-byte answer reads as 10 and passes, while a longer
    // one reads as 11 and is refused below.
    io::LimitedReader limited(*body, static_cast<int64_t>(peerRESTMaxReplySize) + 1);
    std::vector<uint8_t> b;
    Error err = io::ReadAllInto(limited, b);
    // Draining comes before the error checks, so the body is released on the failure paths too.
    http::DrainBody(body.get());
    body.reset();
    if (err) return err;
    if (b.size() > peerRESTMaxReplySize) return rest::errRecordTooLarge;
    return b;
}

Values peerBucketValues(const std::string& bucket) {
    Values v;
    v.Set(peerRESTBucket, bucket);
    return v;
}

}  // namespace

PeerRESTClientOptions defaultPeerRESTClientOptions() {
    PeerRESTClientOptions o;
    o.newAuthToken = [] { return newAuthToken(); };
    // Without TLS the field stays absent, and that absence is what makes newPeerRESTClient choose
    // "http".
    if (tlsEnabled) {
        http::ClientTLSConfig tls;
        tls.RootCAsPEM = rootCAPool.Get();
        o.tls = std::move(tls);
    }
    return o;
}

peerRESTClient::peerRESTClient(std::shared_ptr<const net::Host> h, std::unique_ptr<rest::Client> rc,
                               PeerRESTClientOptions opts)
    : host(std::move(h)), restClient(std::move(rc)), opts_(std::move(opts)) {}

Result<std::shared_ptr<peerRESTClient>> newPeerRESTClient(const net::Host& host, PeerRESTClientOptions opts) {
    URL u;
    u.Scheme = opts.tls ? "https" : "http";
    u.Host = host.String();
    u.Path = std::string(peerRESTPrefix);
    // Works on a copy, so the host name filled in next goes to the REST client while the stored
    // options keep what the caller gave. A ServerName already set by the caller wins.
    std::optional<http::ClientTLSConfig> tls = opts.tls;
    if (tls && tls->ServerName.empty()) tls->ServerName = host.Name;
    // Must run before NewClient, which is handed this function, and before opts is moved into the
    // new object.
    if (!opts.newAuthToken) opts.newAuthToken = [] { return newAuthToken(); };

    rest::ClientOptions ro;
    ro.answerTimeout = opts.answerTimeout;
    ro.clock = opts.clock;
    ro.proxyFromEnvironment = opts.proxyFromEnvironment;
    auto rc = rest::Client::NewClient(u, std::move(tls), opts.timeout, opts.newAuthToken, ro);
    if (!rc.ok()) return rc.err();
    // Plain new is used because the constructor is private and std::make_shared could not reach
    // it; this function is a friend. The object has to be owned by a shared_ptr, since Trace calls
    // shared_from_this.
    return std::shared_ptr<peerRESTClient>(
        new peerRESTClient(std::make_shared<const net::Host>(host), std::move(*rc), std::move(opts)));
}

// Closing is not final for the flag: a later call through callWithContext sets it to online again
// before trying.
Error peerRESTClient::Close() {
    connected.store(false);
    restClient->Close();
    return {};
}

Result<std::unique_ptr<io::ReadCloser>> peerRESTClient::callWithContext(const Context& ctx, std::string_view name,
                                                                        const Values* values, io::Reader* body,
                                                                        int64_t length, rest::Reply reply) {
    // No reconnection step: the next call simply tries again.
    connected.store(true);
    // Stands in for null values, so the REST client gets a valid pointer in either case. It is
    // shared by all calls and never changed.
    static const Values none;
    auto r = restClient->CallWithContext(ctx, name, values ? values : &none, body, length, reply);
    // Only a network error turns the flag off. An error answer proves that the peer was reached,
    // so the client stays online. While a call is under way IsOnline() reports true, even if the
    // call before it failed.
    if (!r.ok() && rest::isNetworkError(r.err())) connected.store(false);
    return r;
}

// Runs under the background context, so a caller cannot cancel it; the answer time-out is what
// bounds it. The reader only views `body`, which must therefore outlive the call. A null body
// sends no reader, whereas an empty vector sends a reader of length 0.
Error peerRESTClient::callNoReply(std::string_view name, const Values* values, const std::vector<uint8_t>* body) {
    io::BytesReader reader(body ? std::span<const uint8_t>(body->data(), body->size()) : std::span<const uint8_t>());
    auto r = callWithContext(Context::Background(), name, values, body ? &reader : nullptr,
                             body ? static_cast<int64_t>(body->size()) : 0);
    if (!r.ok()) return r.err();
    http::DrainBody(r->get());
    return {};
}

// Fills `out` in place instead of returning a Result, so callers such as ServerInfo can hand back
// the record together with the error. When the call or the reading fails, `out` is left as the
// caller made it; only decoding writes to it.
template <class T>
Error peerRESTClient::callDecode(std::string_view name, const Values* values, const std::vector<uint8_t>* body,
                                 T& out) {
    io::BytesReader reader(body ? std::span<const uint8_t>(body->data(), body->size()) : std::span<const uint8_t>());
    auto r = callWithContext(Context::Background(), name, values, body ? &reader : nullptr,
                             body ? static_cast<int64_t>(body->size()) : 0);
    if (!r.ok()) return r.err();
    auto bytes = peerReadReply(*r);
    if (!bytes.ok()) return bytes.err();
    return rest::Decode(*bytes, out);
}

Result<GetLocksResp> peerRESTClient::GetLocks() {
    GetLocksResp locks;
    if (Error err = callDecode(peerRESTMethodGetLocks, nullptr, nullptr, locks)) return err;
    return locks;
}

// Decodes straight into the result's record, so info and err are both returned. Check err first:
// after a failed call, info holds just its default values.
peerRESTClient::ServerInfoResult peerRESTClient::ServerInfo() {
    ServerInfoResult res;
    res.err = callDecode(peerRESTMethodServerInfo, nullptr, nullptr, res.info);
    return res;
}

peerRESTClient::CPULoadResult peerRESTClient::CPULoadInfo() {
    CPULoadResult res;
    res.err = callDecode(peerRESTMethodCPULoadInfo, nullptr, nullptr, res.info);
    return res;
}

peerRESTClient::DrivePerfResult peerRESTClient::DrivePerfInfo() {
    DrivePerfResult res;
    res.err = callDecode(peerRESTMethodDrivePerfInfo, nullptr, nullptr, res.info);
    return res;
}

peerRESTClient::MemUsageResult peerRESTClient::MemUsageInfo() {
    MemUsageResult res;
    res.err = callDecode(peerRESTMethodMemUsageInfo, nullptr, nullptr, res.info);
    return res;
}

Error peerRESTClient::StartProfiling(const std::string& profiler) {
    Values v;
    v.Set(peerRESTProfiler, profiler);
    return callNoReply(peerRESTMethodStartProfiling, &v);
}

Result<std::vector<uint8_t>> peerRESTClient::DownloadProfileData() {
    std::vector<uint8_t> data;
    if (Error err = callDecode(peerRESTMethodDownloadProfilingData, nullptr, nullptr, data)) return err;
    return data;
}

Error peerRESTClient::DeleteBucket(const std::string& bucket) {
    Values v = peerBucketValues(bucket);
    return callNoReply(peerRESTMethodDeleteBucket, &v);
}

Error peerRESTClient::ReloadFormat(bool dryRun) {
    Values v;
    v.Set(peerRESTDryRun, dryRun ? "true" : "false");
    return callNoReply(peerRESTMethodReloadFormat, &v);
}

Error peerRESTClient::ListenBucketNotification(const std::string& bucket, const std::vector<event::Name>& eventNames,
                                               const std::string& pattern, const event::TargetID& targetID,
                                               const net::Host& addr) {
    Values v = peerBucketValues(bucket);
    // The fields are set by position, so this order must follow the declaration of the request
    // struct. The bucket travels in the query values instead.
    const std::vector<uint8_t> body = rest::Encode(listenBucketNotificationReq{eventNames, pattern, targetID, addr});
    return callNoReply(peerRESTMethodBucketNotificationListen, &v, &body);
}

// `remoteTargetID` is sent to the peer to name the listener there, while `targetID` is the
// registration on this node and is the one removed when delivery fails.
Error peerRESTClient::SendEvent(const std::string& bucket, const event::TargetID& targetID,
                                const event::TargetID& remoteTargetID, const event::Event& ev) {
    Values v = peerBucketValues(bucket);
    const std::vector<uint8_t> body = rest::Encode(sendEventRequest{ev, remoteTargetID});
    io::BytesReader reader(std::span<const uint8_t>(body.data(), body.size()));
    auto r = callWithContext(Context::Background(), peerRESTMethodSendEvent, &v, &reader,
                             static_cast<int64_t>(body.size()));
    // A failed call returns before the removal below, so the target stays registered when the peer
    // cannot be reached. Only an answer that arrived but was unreadable, or reported no success,
    // drops it.
    if (!r.ok()) return r.err();
    auto bytes = peerReadReply(*r);
    sendEventResp resp;
    Error err = bytes.ok() ? rest::Decode(*bytes, resp) : bytes.err();
    if (err || !resp.Success) {
        auto info = logger::NewReqInfo({.BucketName = bucket},
                                       {{"targetID", targetID.Name}, {"event", ev.EventName.String()}});
        logger::LogIf(logger::SetReqInfo(Context::Background(), info), err);
        // The listener is gone or broken: stop forwarding to it.
        auto services = currentPeerRESTServices();
        // The notification service may be absent, in which case there is no target to remove.
        if (services->notification) services->notification->RemoveRemoteTarget(bucket, targetID);
    }
    return err;
}

// False means that the peer answered and does not have the target; a peer that could not be asked
// gives an error instead, so the two must not be treated alike.
Result<bool> peerRESTClient::RemoteTargetExist(const std::string& bucket, const event::TargetID& targetID) {
    Values v = peerBucketValues(bucket);
    const std::vector<uint8_t> body = rest::Encode(targetID);
    remoteTargetExistsResp resp;
    if (Error err = callDecode(peerRESTMethodTargetExists, &v, &body, resp)) return err;
    return resp.Exists;
}

Error peerRESTClient::RemoveBucketPolicy(const std::string& bucket) {
    Values v = peerBucketValues(bucket);
    return callNoReply(peerRESTMethodBucketPolicyRemove, &v);
}

Error peerRESTClient::SetBucketPolicy(const std::string& bucket, const policy::Policy& p) {
    Values v = peerBucketValues(bucket);
    const std::vector<uint8_t> body = rest::Encode(p);
    return callNoReply(peerRESTMethodBucketPolicySet, &v, &body);
}

Error peerRESTClient::PutBucketNotification(const std::string& bucket, const event::RulesMap& rules) {
    Values v = peerBucketValues(bucket);
    const std::vector<uint8_t> body = rest::Encode(rules);
    return callNoReply(peerRESTMethodBucketNotificationPut, &v, &body);
}

Error peerRESTClient::DeletePolicy(const std::string& policyName) {
    Values v;
    v.Set(peerRESTPolicy, policyName);
    return callNoReply(peerRESTMethodDeletePolicy, &v);
}

Error peerRESTClient::LoadPolicy(const std::string& policyName) {
    Values v;
    v.Set(peerRESTPolicy, policyName);
    return callNoReply(peerRESTMethodLoadPolicy, &v);
}

Error peerRESTClient::DeleteUser(const std::string& accessKey) {
    Values v;
    v.Set(peerRESTUser, accessKey);
    return callNoReply(peerRESTMethodDeleteUser, &v);
}

Error peerRESTClient::LoadUser(const std::string& accessKey, bool temp) {
    Values v;
    v.Set(peerRESTUser, accessKey);
    v.Set(peerRESTUserTemp, temp ? "true" : "false");
    return callNoReply(peerRESTMethodLoadUser, &v);
}

Error peerRESTClient::LoadUsers() {
    return callNoReply(peerRESTMethodLoadUsers, nullptr);
}

Error peerRESTClient::SignalService(const std::string& sig) {
    Values v;
    v.Set(peerRESTSignal, sig);
    return callNoReply(peerRESTMethodSignalService, &v);
}

Result<BgHealState> peerRESTClient::BackgroundHealStatus() {
    BgHealState state;
    if (Error err = callDecode(peerRESTMethodBackgroundHealStatus, nullptr, nullptr, state)) return err;
    return state;
}

// Makes one attempt at the stream and returns when it ends, for whatever reason; Trace does the
// repeating. Reading blocks this task, so a helper task watches `doneCh` and cancels the context
// to break the read off.
void peerRESTClient::doTrace(const std::shared_ptr<Chan<std::shared_ptr<const trace::Info>>>& traceCh,
                             const std::shared_ptr<Signal>& doneCh, bool all) {
    Values v;
    v.Set(peerRESTTraceAll, all ? "true" : "false");

    auto [ctx, cancel] = WithCancel(Context::Background());
    // Ends a stream in progress when the requester goes away.
    auto stop = std::make_shared<Chan<bool>>();
    // Wakes when either `doneCh` or `stop` closes and cancels in both cases, so the context is
    // also cancelled on the early return after a failed call. After a stream that ended by itself,
    // cancel runs twice, here and below.
    WaitGroup canceller;
    canceller.Go([stop, doneCh, cancel = cancel] {
        (void)stop->RecvUntil(*doneCh);
        cancel();
    });
    // Ends the helper on every return path. Without closing `stop`, the wait would last until the
    // requester closed `doneCh`, and Trace could not try again. It must be declared after
    // `canceller`, so that it is destroyed while the wait group still exists.
    struct StopOnReturn {
        std::shared_ptr<Chan<bool>> stop;
        WaitGroup& wg;
        ~StopOnReturn() {
            stop->Close();
            wg.Wait();
        }
    } stopOnReturn{stop, canceller};

    auto r = callWithContext(ctx, peerRESTMethodTrace, &v, nullptr, 0, rest::Reply::Stream);
    if (!r.ok()) return;
    std::unique_ptr<io::ReadCloser> body = std::move(*r);
    {
        // The inner scope destroys the decoder, which reads from `body`, before the body is
        // drained.
        rest::StreamDecoder dec(*body, traceMaxRecordSize);
        for (;;) {
            // A new record for each entry, because consumers keep sharing the earlier ones through
            // the channel.
            auto info = std::make_shared<trace::Info>();
            // The only way out of the loop: the end of the stream, a record that cannot be read
            // and a cancelled context all arrive here.
            if (dec.Next(*info)) break;
            // Never waits for a slow consumer: a full queue loses the entry.
            (void)traceCh->TrySend(std::move(info));
        }
    }
    // Cancelling comes before draining, since a peer that is still sending could otherwise keep
    // the drain busy with a stream that has no end.
    cancel();
    http::DrainBody(body.get());
}

std::shared_ptr<Signal> peerRESTClient::Trace(std::shared_ptr<Chan<std::shared_ptr<const trace::Info>>> traceCh,
                                              std::shared_ptr<Signal> doneCh, bool all) {
    auto ended = std::make_shared<Signal>();
    // Holding `self` keeps the client alive until the task ends, even if its other owners let go
    // of it.
    go([self = shared_from_this(), traceCh = std::move(traceCh), doneCh = std::move(doneCh), all, ended] {
        Clock& clock = self->opts_.clock ? *self->opts_.clock : realClock();
        for (;;) {
            self->doTrace(traceCh, doneCh, all);
            // Checked before the pause so that a finished requester is not kept waiting. If
            // `doneCh` closes during the pause, Sleep returns false and the loop ends as well.
            // With the default of 5 s, a stream that breaks at second 0 is tried again at second
            // 5.
            if (doneCh->IsClosed()) break;
            if (!clock.Sleep(self->opts_.traceRetry, *doneCh)) break;
        }
        // Closed after the last attempt has returned, so once the signal is seen this task puts
        // nothing more into `traceCh`.
        ended->Close();
    });
    return ended;
}

std::vector<std::shared_ptr<const net::Host>> getRemoteHosts(const EndpointList& endpoints) {
    std::vector<std::shared_ptr<const net::Host>> hosts;
    for (const std::string& peer : GetRemotePeers(endpoints)) {
        auto h = net::ParseHost(peer);
        // Relies on FatalIf not returning, as the next line dereferences the parsed host.
        if (!h.ok()) logger::FatalIf(h.err(), "Unable to parse peer Host");
        hosts.push_back(std::make_shared<const net::Host>(*h));
    }
    return hosts;
}

// Each client gets its own copy of `opts`, so under TLS each is given its own host name. If a
// client is left out, later positions shift: hosts A, B, C with B failing give clients A, C. Take
// the host from the client, not from the index.
Result<std::vector<std::shared_ptr<peerRESTClient>>> getRestClients(
    const std::vector<std::shared_ptr<const net::Host>>& hosts, const PeerRESTClientOptions& opts) {
    std::vector<std::shared_ptr<peerRESTClient>> clients;
    for (const auto& h : hosts) {
        auto c = newPeerRESTClient(*h, opts);
        // Creation does not fail; a client that could not be made is left out
        // only after logging, so a peer list never holds an absent entry.
        if (!c.ok()) {
            logger::LogIf(Context::Background(), c.err());
            continue;
        }
        clients.push_back(std::move(*c));
    }
    return clients;
}

}  // namespace vorex
