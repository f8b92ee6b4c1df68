/*
 * Connects the browser's URLs to one shared webAPIHandlers object. JSON-RPC calls pass through a
 * single server, while uploads, downloads and ZIP requests go straight to a handler method inside
 * a tracing wrapper. The lambdas share ownership of the handlers and the RPC server, which
 * therefore outlive this function.
 */
#include "cmd/web/web_router.h"

#include <memory>

#include "base/http/router.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/utils.h"
#include "cmd/web/web_assets.h"
#include "cmd/web/web_handlers.h"
#include "cmd/web/web_presign.h"

namespace vorex {

Error registerWebRouter(http::Router& router) {
    auto handlers = std::make_shared<webAPIHandlers>();
    // The getter is stored, not its result, so the object layer is looked up on each call and need
    // not exist yet.
    handlers->ObjectAPI = newObjectLayerFn;
    handlers->CacheAPI = newCacheObjectsFn;
    auto rpc = std::make_shared<jsonrpc::Server>();
    rpc->RegisterCodec("application/json");
    rpc->RegisterCodec("application/json; charset=UTF-8");
    // A failed registration returns before any route is added.
    if (Error err = registerWebService(*rpc, handlers)) return err;
    if (Error err = registerPresignedGet(*rpc, handlers)) return err;

    http::Router& web = router.PathPrefix("/vorex").Subrouter();
    web.Methods({"POST"}).Path("/webrpc").Handler([rpc](http::ResponseWriter& w, http::Request& r) {
        rpc->ServeHTTP(w, r);
    });
    web.Methods({"PUT"}).Path("/upload/{bucket}/{object:.+}").Handler(httpTraceHdrs("webAPIHandlers.Upload",
        [handlers](http::ResponseWriter& w, http::Request& r) { handlers->Upload(w, r); }));
    // The object pattern spans slashes, and the token pattern also matches an empty value, so
    // "?token=" still reaches Download.
    web.Methods({"GET"})
        .Path("/download/{bucket}/{object:.+}")
        .Queries({"token", "{token:.*}"})
        .Handler(httpTraceHdrs("webAPIHandlers.Download",
                              [handlers](http::ResponseWriter& w, http::Request& r) { handlers->Download(w, r); }));
    web.Methods({"POST"}).Path("/zip").Queries({"token", "{token:.*}"}).Handler(httpTraceHdrs("webAPIHandlers.DownloadZip",
        [handlers](http::ResponseWriter& w, http::Request& r) { handlers->DownloadZip(w, r); }));
    // Comes last because it includes the page for every other path.
    registerWebAssetRoutes(web);
    return {};
}

}  // namespace vorex
