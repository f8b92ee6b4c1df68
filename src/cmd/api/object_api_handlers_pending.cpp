// Handlers whose groups are not built yet: each answers NotImplemented.
// A group that lands removes its lines here and defines its operations in a
// file of its own.
#include "cmd/api/object_api_handlers.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

void notImplemented(http::ResponseWriter& w, http::Request& r, std::string_view api) {
    Context ctx = newContext(r, w, api);
    writeErrorResponse(ctx, w, ToAPIErr(ErrNotImplemented), r.URL, false);
}

}  // namespace

void objectAPIHandlers::SelectObjectContentHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "SelectObjectContent");
}

}  // namespace vorex
