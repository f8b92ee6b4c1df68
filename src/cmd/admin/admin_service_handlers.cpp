// The routes that see and steer every server of a deployment as one: the
// service status, stop and restart, the server information, performance
// figures and profiling. Each asks the peers through the cluster fan-out,
// adds this node's own part last and answers one document.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/io.h"
#include "base/json.h"
#include "cmd/admin/admin_diagnostics.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/endpoint/node_stats.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_rest_server.h"
#include "cmd/peer/peer_services.h"
#include "cmd/response/api_response.h"
#include "cmd/util/build_info.h"
#include "cmd/util/profiler.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

const Error errInvalidServiceAction = Error::New("Invalid service action received");

void adminAnswerJSON(http::ResponseWriter& w, const nlohmann::ordered_json& doc) {
    writeResponse(w, 200, DumpJSON(doc), mimeJSON);
}

// The two overloads differ in where the code comes from: this one takes an API code as it is, the
// other maps an internal error through toAdminAPIErr. Both return nothing, so a handler can answer
// and leave in one return statement.
void adminFail(const Context& ctx, http::ResponseWriter& w, http::Request& r, APIErrorCode code) {
    writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL);
}

void adminFail(const Context& ctx, http::ResponseWriter& w, http::Request& r, const Error& err) {
    writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, err), r.URL);
}

// The counterpart of logAdminPeerErrs for the fan-out's own result type. Peers that succeeded have
// an empty error and are skipped.
void logPeerErrs(const Context& ctx, const std::vector<NotificationPeerErr>& errs) {
    for (const NotificationPeerErr& e : errs) {
        if (e.Err) logger::LogIf(adminLogTag(ctx, "peerAddress", e.Host.String()), e.Err);
    }
}

serviceActionResult decodeServiceAction(const Context& ctx, http::Request& r) {
    std::vector<uint8_t> body;
    if (r.Body) {
        // One byte more than the limit is read so that parseServiceAction can tell a full body
        // from an overlong one: 4096 bytes pass its size check, while a body of 5000 is cut to
        // 4097 and refused. A missing body stays empty and is refused as not being JSON.
        io::LimitedReader limited(*r.Body, maxServiceActionSize + 1);
        if (io::ReadAllInto(limited, body)) return {"", ErrXVorexRequestBodyParse};
    }
    serviceActionResult res =
        parseServiceAction(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // Only a well-formed body with an unknown or absent action is logged; one that cannot be
    // parsed is just answered.
    if (res.code == ErrMalformedPOSTRequest) logger::LogIf(ctx, errInvalidServiceAction);
    return res;
}

std::vector<::vorex::ServerInfo> peerServerInfo(const Context& ctx) {
    auto fanOut = globalPeerFanOut();
    // Without a fan-out the list is empty, so callers go on with this node's part alone and need
    // no case of their own.
    return fanOut ? fanOut->ServerInfo(ctx) : std::vector<::vorex::ServerInfo>{};
}

// The peers' entries followed by this node's, as a JSON array.
template <class Rec>
nlohmann::ordered_json perfArray(const std::vector<Rec>& peers, const Rec& local) {
    // This node's record is added even when no peer answered, so the array has at least one entry.
    // The library finds the JSON conversion by the type Rec, which must therefore have one.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Rec& p : peers) out.push_back(p);
    out.push_back(local);
    return out;
}

}  // namespace

void adminAPIHandlers::ServiceStatusHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "ServiceStatus");
    if (!validateAdminReq(ctx, w, r)) return;
    ServiceStatus st;
    st.ServerVersion = {std::string(buildVersion), std::string(buildCommitID)};
    // The version is that of this node's build, while the uptime is worked out from what the peers
    // report.
    st.Uptime = getPeerUptimes(peerServerInfo(ctx));
    adminAnswerJSON(w, serviceStatusJSON(st));
}

void adminAPIHandlers::ServiceStopNRestartHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "ServiceStopNRestart");
    if (!validateAdminReq(ctx, w, r)) return;
    const serviceActionResult action = decodeServiceAction(ctx, r);
    if (action.code != ErrNone) return adminFail(ctx, w, r, action.code);

    // The answer goes out before anything stops.
    writeResponse(w, 200, std::nullopt, mimeNone);
    // The flush pushes the answer out before any signal is sent. From here on the client can no
    // longer be told of a failure, so later errors are only logged.
    ignoreError(w.Flush(), "the client may be gone; the action goes on");

    // The peers are signalled before this node. The other way round, this process might already be
    // stopping before the others had heard of the action.
    if (auto fanOut = globalPeerFanOut()) logPeerErrs(ctx, fanOut->SignalService(action.signal));
    auto services = currentPeerRESTServices();
    // The signal hook may not be plugged in; then the peers have been signalled but this node goes
    // on running, and that is logged.
    if (services->serviceSignal) {
        services->serviceSignal(action.signal);
    } else {
        logger::LogIf(ctx, errPeerServiceUnavailable);
    }
}

void adminAPIHandlers::ServerInfoHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "ServerInfo");
    auto obj = validateAdminReq(ctx, w, r);
    if (!obj) return;
    // This node's address is settled before the peers are asked, so a failure here costs no round
    // trip through the cluster.
    const HostName thisAddr = getHostName(r);
    if (thisAddr.err) return adminFail(ctx, w, r, thisAddr.err);

    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ::vorex::ServerInfo& peer : peerServerInfo(ctx)) out.push_back(serverInfoJSON(peer));
    out.push_back(
        serverInfoJSON({"", thisAddr.host, std::make_shared<ServerInfoData>(localServerInfo(*obj))}));
    adminAnswerJSON(w, out);
}

void adminAPIHandlers::PerfInfoHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "PerfInfo");
    auto obj = validateAdminReq(ctx, w, r);
    if (!obj) return;
    const std::string perfType = r.Var("perfType");
    auto fanOut = globalPeerFanOut();
    // Names match exactly, so "CPU" falls through to the refusal at the end. The three branches
    // have the same shape: the peers are measured first, then this node, whose record closes the
    // array.
    if (perfType == "cpu") {
        auto peers = fanOut ? fanOut->CPULoadInfo() : std::vector<ServerCPULoadInfo>{};
        return adminAnswerJSON(w, perfArray(peers, localEndpointsCPULoad(serverEndpoints, r)));
    }
    if (perfType == "mem") {
        auto peers = fanOut ? fanOut->MemUsageInfo() : std::vector<ServerMemUsageInfo>{};
        return adminAnswerJSON(w, perfArray(peers, localEndpointsMemUsage(serverEndpoints, r)));
    }
    if (perfType == "drive") {
        // Drive figures are given only for the file system and erasure backends. The type is
        // checked before the fan-out, so the peers are not made to measure for a request that will
        // be refused.
        const BackendType type = obj->StorageInfo(ctx).Backend.Type;
        if (type != BackendType::FS && type != BackendType::Erasure)
            return adminFail(ctx, w, r, ErrMethodNotAllowed);
        auto peers = fanOut ? fanOut->DrivePerfInfo() : std::vector<ServerDrivesPerfInfo>{};
        return adminAnswerJSON(w, perfArray(peers, localEndpointsDrivePerf(serverEndpoints, r)));
    }
    adminFail(ctx, w, r, ErrMethodNotAllowed);
}

void adminAPIHandlers::StartProfilingHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "StartProfiling");
    if (!validateAdminReq(ctx, w, r)) return;
    const std::string profilerType = r.Var("profilerType");
    // Parsed before any node starts, so an unusable local address fails the request while nothing
    // has changed yet.
    auto thisAddr = net::ParseHost(GetLocalPeer(serverEndpoints));
    if (!thisAddr.ok()) return adminFail(ctx, w, r, thisAddr.err());

    std::vector<NotificationPeerErr> results;
    if (auto fanOut = globalPeerFanOut()) results = fanOut->StartProfiling(profilerType);

    Error startErr;
    {
        // The lock covers stopping the old profiler, starting the new one and publishing it, so
        // two start requests cannot mix these steps. The peers were asked before it was taken, so
        // it is not held during network calls.
        std::lock_guard<std::mutex> l(activeProfilerLock());
        // A profiler that is still running is replaced, not kept. An error from stopping it is
        // logged and does not prevent the new start.
        if (auto running = activeProfiler()) logger::LogIf(ctx, running->Stop());
        auto started = startProfiler(profilerType, "");
        // As on the peers, a failed start leaves no profiler whose old data a
        // download would pass off as the new one.
        setActiveProfiler(started.ok() ? *started : nullptr);
        if (!started.ok()) startErr = started.err();
    }
    // This node's outcome joins the list as one more entry. The answer is 200 even when some nodes
    // failed: with one peer up and a local failure, the array holds a success followed by an entry
    // with success false and the error's text.
    results.push_back({*thisAddr, startErr});

    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const NotificationPeerErr& res : results) {
        out.push_back(
            startProfilingResultJSON({res.Host.String(), !res.Err, res.Err ? res.Err.Message() : ""}));
    }
    adminAnswerJSON(w, out);
}

void adminAPIHandlers::DownloadProfilingHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "DownloadProfiling");
    if (!validateAdminReq(ctx, w, r)) return;
    auto fanOut = globalPeerFanOut();
    // An empty fan-out lets a node without peers take the same path, so its own profile still goes
    // through DownloadProfilingData.
    if (!fanOut) fanOut = std::make_shared<peerFanOut>(std::vector<std::shared_ptr<peerRESTClient>>{});
    // Nothing reaches the answer unless some node had a profile.
    if (!fanOut->DownloadProfilingData(ctx, w, GetLocalPeer(serverEndpoints))) {
        return adminFail(ctx, w, r, ErrXVorexAdminProfilerNotEnabled);
    }
}

// ---- documents ---------------------------------------------------------------

namespace {

nlohmann::ordered_json serverPropertiesJSON(const ServerProperties& p) {
    // The uptime is the bare tick count of its duration type, so changing that type's unit would
    // change the number clients see. The library reads a braced list of pairs that each start with
    // a text as an object, so each item here must keep that form.
    return {{"uptime", p.Uptime.count()},     {"version", p.Version}, {"commitID", p.CommitID},
            {"deploymentID", p.DeploymentID}, {"region", p.Region},   {"sqsARN", p.SQSARN}};
}

}  // namespace

nlohmann::ordered_json serviceStatusJSON(const ServiceStatus& s) {
    return {{"serverVersion", {{"version", s.ServerVersion.Version}, {"commitID", s.ServerVersion.CommitID}}},
            {"uptime", s.Uptime.count()}};
}

nlohmann::ordered_json serverInfoJSON(const ServerInfo& s) {
    // A peer's entry may come without data. Default values then fill the document, so it keeps all
    // its members and the error text tells why they are blank.
    const ServerInfoData data = s.Data ? *s.Data : ServerInfoData{};
    nlohmann::ordered_json network = data.ConnStats;
    nlohmann::ordered_json httpStats = data.HTTPStats;
    // The storage part arrives as JSON text and is parsed again so that it nests as an object; put
    // in as it is, it would become one quoted string. The ordered type keeps the members in the
    // order written here.
    return {{"error", s.Error},
            {"addr", s.Addr},
            {"data",
             {{"storage", nlohmann::ordered_json::parse(data.StorageInfo.ToJSON())},
              {"network", std::move(network)},
              {"http", std::move(httpStats)},
              {"server", serverPropertiesJSON(data.Properties)}}}};
}

nlohmann::ordered_json startProfilingResultJSON(const StartProfilingResult& r) {
    return {{"nodeName", r.NodeName}, {"success", r.Success}, {"error", r.Error}};
}

}  // namespace vorex
