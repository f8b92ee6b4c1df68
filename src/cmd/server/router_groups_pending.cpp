/*
 * Routes paths under "/vorex/", whatever the method, to a handler that answers ErrNotImplemented.
 */
#include "cmd/server/router_groups_pending.h"

#include "base/http/router.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

http::Handler notImplemented(std::string_view api) {
    // The view is captured, not its text, so the caller's string must outlive the handler; a
    // literal does.
    return [api](http::ResponseWriter& w, http::Request& r) {
        const Context ctx = newContext(r, w, api);
        writeErrorResponse(ctx, w, ToAPIErr(ErrNotImplemented), r.URL, false);
    };
}

}  // namespace

Error registerWebRouter(http::Router& router) {
    router.PathPrefix("/vorex/").Handler(notImplemented("Web"));
    return {};
}

}  // namespace vorex
