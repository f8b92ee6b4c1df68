#include "cmd/web/web_router.h"

#include <memory>

#include "base/http/router.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"
#include "cmd/web/web_handlers.h"

namespace vorex {

Error registerWebRouter(http::Router& router) {
    auto handlers = std::make_shared<webAPIHandlers>();
    handlers->ObjectAPI = newObjectLayerFn;
    auto rpc = std::make_shared<jsonrpc::Server>();
    rpc->RegisterCodec("application/json");
    rpc->RegisterCodec("application/json; charset=UTF-8");
    if (Error err = registerWebService(*rpc, handlers)) return err;

    http::Router& web = router.PathPrefix("/vorex").Subrouter();
    web.Methods({"POST"}).Path("/webrpc").Handler([rpc](http::ResponseWriter& w, http::Request& r) {
        rpc->ServeHTTP(w, r);
    });
    web.PathPrefix("/").Handler([](http::ResponseWriter& w, http::Request& r) {
        const Context ctx = newContext(r, w, "Web");
        writeErrorResponse(ctx, w, ToAPIErr(ErrNotImplemented), r.URL, false);
    });
    return {};
}

}  // namespace vorex
