#include "base/http/handler.h"

namespace vorex::http {

Handler Chain(Handler h, const std::vector<Middleware>& middleware) {
    for (const auto& m : middleware) h = m(std::move(h));
    return h;
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    ignoreError(w.WriteString(text).err, "the client is gone; nothing more to tell it");
}

const Values& Request::Query() const {
    if (!query_ || queryOf_ != URL.RawQuery) {
        query_ = URL.Query();
        queryOf_ = URL.RawQuery;
    }
    return *query_;
}

void NotFound(ResponseWriter& w, Request& /*r*/) {
    WriteText(w, StatusNotFound, "404 page not found\n");
}

void DrainBody(io::ReadCloser* body) {
    if (!body) return;
    ignoreError(io::Copy(io::Discard, *body).err, "draining: the content is not wanted");
    ignoreError(body->Close(), "draining: the content is not wanted");
}

}  // namespace vorex::http
