#include "cmd/server/router_groups_pending.h"

#include "base/http/router.h"
#include "cmd/api/api_errors.h"
#include "cmd/api/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

http::Handler notImplemented(std::string_view api) {
    return [api](http::ResponseWriter& w, http::Request& r) {
        const Context ctx = newContext(r, w, api);
        writeErrorResponse(ctx, w, ToAPIErr(ErrNotImplemented), r.URL, false);
    };
}

}  // namespace

void registerSTSRouter(http::Router& router) {
    http::Router& sts = router.NewRoute().PathPrefix("/").Subrouter();
    auto noQuery = [](const http::Request& r) { return r.URL.RawQuery.empty(); };
    sts.Methods({"POST"})
        .HeadersRegexp(
            {"Content-Type", "^application/x-www-form-urlencoded", "Authorization", "^AWS4-HMAC-SHA256"})
        .MatcherFunc(noQuery)
        .Handler(notImplemented("AssumeRole"));
    sts.Methods({"POST"})
        .HeadersRegexp({"Content-Type", "^application/x-www-form-urlencoded"})
        .MatcherFunc(noQuery)
        .Handler(notImplemented("AssumeRoleWithJWT"));
    sts.Methods({"POST"})
        .Queries({"Action", "AssumeRoleWithClientGrants", "Version", "2011-06-15", "Token", "{Token:.*}"})
        .Handler(notImplemented("AssumeRoleWithClientGrants"));
    sts.Methods({"POST"})
        .Queries({"Action", "AssumeRoleWithWebIdentity", "Version", "2011-06-15", "WebIdentityToken",
                  "{Token:.*}"})
        .Handler(notImplemented("AssumeRoleWithWebIdentity"));
}

void registerAdminRouter(http::Router& router, bool, bool) {
    router.PathPrefix("/vorex/admin").Handler(notImplemented("Admin"));
}

void registerMetricsRouter(http::Router& router) {
    router.PathPrefix("/vorex").Subrouter().Path("/prometheus/metrics").Handler(notImplemented("Metrics"));
}

Error registerWebRouter(http::Router& router) {
    router.PathPrefix("/vorex/").Handler(notImplemented("Web"));
    return {};
}

}  // namespace vorex
