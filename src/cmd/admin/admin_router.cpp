/*
 * Builds the admin API's route table and holds the helpers its handlers share. A request that
 * matches a route passes the trace wrapper, where there is one, and reaches a handler object made
 * for that call. The handler normally starts with validateAdminReq, which either hands back the
 * object layer or has already written the error. The published peer notifier is the one piece of
 * state kept here; it is read and replaced atomically. Modes and enable flags are read while the
 * table is built, so they must be settled before registerAdminRouter runs.
 */
#include <nlohmann/json.hpp>

#include "base/http/router.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/admin/admin_peers.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/config_load.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

// The value is atomic, so a handler can load it while start-up stores it. The loaded shared
// pointer keeps that notifier alive for its user even after a swap.
std::atomic<std::shared_ptr<adminPeerNotifier>> adminPeerNotifierValue;

using adminMethod = void (adminAPIHandlers::*)(http::ResponseWriter&, http::Request&) const;

// Turns a member function into a plain handler. A new adminAPIHandlers is made for each request,
// so state kept in its fields would be gone by the next one.
http::Handler adminBind(adminMethod m) {
    return [m](http::ResponseWriter& w, http::Request& r) { (adminAPIHandlers{}.*m)(w, r); };
}

}  // namespace

std::shared_ptr<adminPeerNotifier> getAdminPeerNotifier() {
    return adminPeerNotifierValue.load();
}
void setAdminPeerNotifier(std::shared_ptr<adminPeerNotifier> n) {
    adminPeerNotifierValue.store(std::move(n));
}

// Returns a new context with one more tag and leaves the request info of `ctx` as it was. Logging
// the errors of peers a and b from the same context therefore gives each line its own address, not
// a growing list. The seven fields are passed by position, so their order must match what
// NewReqInfo takes.
Context adminLogTag(const Context& ctx, std::string key, std::string value) {
    auto cur = logger::GetReqInfo(ctx);
    auto tags = cur->GetTags();
    tags.push_back({std::move(key), std::move(value)});
    auto info = logger::NewReqInfo({cur->RemoteHost, cur->UserAgent, cur->DeploymentID, cur->RequestID,
                                    cur->API, cur->BucketName, cur->ObjectName},
                                   std::move(tags));
    return logger::SetReqInfo(ctx, std::move(info));
}

void logAdminPeerErrs(const Context& ctx, const std::vector<adminPeerErr>& errs) {
    for (const adminPeerErr& e : errs) {
        if (e.Err) logger::LogIf(adminLogTag(ctx, "peerAddress", e.Host), e.Err);
    }
}

// Read afresh on each call, so the password follows the server's current credential. Clients must
// seal and open admin payloads with that same secret key.
std::string adminSealingPassword() {
    return GetCredential().SecretKey;
}
std::string adminOwnerAccessKey() {
    return GetCredential().AccessKey;
}

// A null result means that the error answer is already written and the handler must simply return.
// Otherwise the caller owns a share of the object layer, which keeps it alive while the request
// uses it.
std::shared_ptr<ObjectLayer> validateAdminReq(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<ObjectLayer> obj = newObjectLayerFn();
    // Both must be up before the signature is checked, so a request that arrives during start-up
    // is told that the server is not ready and not that its credentials are wrong.
    if (!obj || !identityStore.load()) {
        writeErrorResponseJSON(ctx, w, ToAPIErr(ErrXVorexServerNotInitialized), r.URL);
        return nullptr;
    }
    if (APIErrorCode code = checkAdminRequestAuthType(ctx, r, ""); code != ErrNone) {
        writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL);
        return nullptr;
    }
    return obj;
}

APIError toAdminAPIErr(const Context& ctx, const Error& err) {
    if (!err) return apiErrorNone;
    // A lost write quorum has its own admin code and must be caught before the general mapping,
    // which would give the code used for object requests.
    if (err == errWriteQuorum) return ToAPIErr(ErrXVorexAdminConfigNoQuorum);
    return ToAPIErr(toAPIErrorCode(ctx, err));
}

void adminAPIHandlers::VersionHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "Version");
    if (!validateAdminReq(ctx, w, r)) return;
    const AdminAPIVersionInfo info{std::string(adminAPIVersion)};
    writeResponse(w, 200, nlohmann::json{{"version", info.Version}}.dump(), mimeJSON);
}

// The qualified name a route is traced under ("admin.ServerInfo" in the record).
static std::string adminOp(std::string_view api) {
    return "adminAPIHandlers." + std::string(api);
}

void registerAdminRouter(http::Router& router, bool enableConfigRoutes, bool enableIAMRoutes) {
    // The version route hangs directly below the admin prefix, so a client can ask for the version
    // before it knows which version prefix to use. The other routes go under the versioned
    // subrouter.
    http::Router& admin = router.NewRoute().PathPrefix(adminPathPrefix).Subrouter();
    admin.Methods({"GET"})
        .Path("/version")
        .Handler(
            httpTraceAll("adminAPIHandlers.VersionHandler", adminBind(&adminAPIHandlers::VersionHandler)));

    http::Router& v1 = admin.NewRoute().PathPrefix(adminAPIVersionPrefix).Subrouter();
    // The config, identity and lock routes use this wrapper; the service, info, performance and
    // profiling routes use the one below. Identity bodies carry user records with secret keys, so
    // weigh that before moving such a route to the other wrapper.
    auto hdrs = [](std::string_view api, adminMethod m) { return httpTraceHdrs(adminOp(api), adminBind(m)); };

    auto bodies = [](std::string_view api, adminMethod m) {
        return httpTraceAll(adminOp(api), adminBind(m));
    };
    v1.Methods({"GET"})
        .Path("/service")
        .Handler(bodies("ServiceStatus", &adminAPIHandlers::ServiceStatusHandler));
    v1.Methods({"POST"})
        .Path("/service")
        .Handler(bodies("ServiceStopNRestart", &adminAPIHandlers::ServiceStopNRestartHandler));
    v1.Methods({"GET"}).Path("/info").Handler(bodies("ServerInfo", &adminAPIHandlers::ServerInfoHandler));
    // Looked at once, while the table is built: without erasure mode the heal paths do not exist
    // at all and end in the not-found answer.
    if (isErasureMode.load()) {
        auto heal = [] { return httpTraceAll(adminOp("HealHandler"), adminBind(&adminAPIHandlers::HealHandler)); };
        v1.Methods({"POST"}).Path("/heal/").Handler(heal());
        v1.Methods({"POST"}).Path("/heal/{bucket}").Handler(heal());
        // The pattern .* also spans slashes, so /heal/photos/2019/jan gives the bucket photos and
        // the prefix 2019/jan.
        v1.Methods({"POST"}).Path("/heal/{bucket}/{prefix:.*}").Handler(heal());
        v1.Methods({"POST"})
            .Path("/background-heal/status")
            .Handler(httpTraceAll(adminOp("BackgroundHealStatusHandler"),
                                  adminBind(&adminAPIHandlers::BackgroundHealStatusHandler)));
    }
    // The query is part of the match: a request without perfType does not reach this handler. The
    // pattern .* takes any value, even an empty one, and leaves it to the handler to refuse it.
    // The other Queries routes work the same way.
    v1.Methods({"GET"})
        .Path("/performance")
        .Queries({"perfType", "{perfType:.*}"})
        .Handler(bodies("PerfInfo", &adminAPIHandlers::PerfInfoHandler));
    v1.Methods({"POST"})
        .Path("/profiling/start")
        .Queries({"profilerType", "{profilerType:.*}"})
        .Handler(bodies("StartProfiling", &adminAPIHandlers::StartProfilingHandler));
    v1.Methods({"GET"})
        .Path("/profiling/download")
        .Handler(bodies("DownloadProfiling", &adminAPIHandlers::DownloadProfilingHandler));

    if (enableConfigRoutes) {
        v1.Methods({"GET"}).Path("/config").Handler(
            hdrs("GetConfigHandler", &adminAPIHandlers::GetConfigHandler));
        v1.Methods({"PUT"}).Path("/config").Handler(
            hdrs("SetConfigHandler", &adminAPIHandlers::SetConfigHandler));
        v1.Methods({"GET"})
            .Path("/config-keys")
            .Handler(hdrs("GetConfigKeysHandler", &adminAPIHandlers::GetConfigKeysHandler));
        v1.Methods({"PUT"})
            .Path("/config-keys")
            .Handler(hdrs("SetConfigKeysHandler", &adminAPIHandlers::SetConfigKeysHandler));
    }
    // With the identity routes off, these paths are not registered and fall through to the
    // not-found handler, so the handlers need no check of this flag.
    if (enableIAMRoutes) {
        v1.Methods({"PUT"})
            .Path("/add-canned-policy")
            .Queries({"name", "{name:.*}"})
            .Handler(hdrs("AddCannedPolicy", &adminAPIHandlers::AddCannedPolicy));
        v1.Methods({"PUT"})
            .Path("/add-user")
            .Queries({"accessKey", "{accessKey:.*}"})
            .Handler(hdrs("AddUser", &adminAPIHandlers::AddUser));
        v1.Methods({"PUT"})
            .Path("/set-user-policy")
            .Queries({"accessKey", "{accessKey:.*}", "name", "{name:.*}"})
            .Handler(hdrs("SetUserPolicy", &adminAPIHandlers::SetUserPolicy));
        v1.Methods({"PUT"})
            .Path("/set-user-status")
            .Queries({"accessKey", "{accessKey:.*}", "status", "{status:.*}"})
            .Handler(hdrs("SetUserStatus", &adminAPIHandlers::SetUserStatus));
        v1.Methods({"DELETE"})
            .Path("/remove-canned-policy")
            .Queries({"name", "{name:.*}"})
            .Handler(hdrs("RemoveCannedPolicy", &adminAPIHandlers::RemoveCannedPolicy));
        v1.Methods({"DELETE"})
            .Path("/remove-user")
            .Queries({"accessKey", "{accessKey:.*}"})
            .Handler(hdrs("RemoveUser", &adminAPIHandlers::RemoveUser));
        v1.Methods({"GET"}).Path("/list-users").Handler(hdrs("ListUsers", &adminAPIHandlers::ListUsers));
        v1.Methods({"GET"})
            .Path("/list-canned-policies")
            .Handler(hdrs("ListCannedPolicies", &adminAPIHandlers::ListCannedPolicies));
    }
    v1.Methods({"GET"}).Path("/top/locks").Handler(hdrs("TopLocks", &adminAPIHandlers::TopLocksHandler));
    // Not traced: a trace stream would otherwise record itself.
    v1.Methods({"GET"}).Path("/trace").Handler(adminBind(&adminAPIHandlers::TraceHandler));

    // Set on the versioned subrouter only, so an unknown path under it gets a JSON error document
    // like the other admin errors.
    v1.NotFoundHandler(httpTraceHdrs("NotFound", notFoundHandlerJSON));
    // A known path asked with another method gets the same JSON answer.
    v1.MethodNotAllowedHandler(httpTraceHdrs("NotFound", notFoundHandlerJSON));
}

}  // namespace vorex
