// The audit log: one audit entry per finished request, sent to every audit
// target, and the response writer wrapper that remembers the status code.
//
// The server's middleware wraps every response writer with
// `NewResponseWriter` before the router; the S3, STS and browser handlers
// call `AuditLog` once on every way out.
//
// Thread safety: a ResponseWriter belongs to its request's handler, like the
// writer it wraps. `AuditLog` may be called from any handler's task.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/handler.h"
#include "base/json.h"

namespace vorex::logger {

// Forwards everything to the wrapped writer and records the status code that
// goes on the wire: 200 until the handler writes a header.
class ResponseWriter final : public http::ResponseWriterWrapper {
public:
    explicit ResponseWriter(http::ResponseWriter& inner) : http::ResponseWriterWrapper(inner) {}

    // Records `code` unless a status was sent already (the wire keeps the
    // first one, and so does the audit entry), then passes it on.
    void WriteHeader(int code) override;

    int StatusCode() const { return statusCode; }

private:
    int statusCode = 200;
};

std::unique_ptr<ResponseWriter> NewResponseWriter(http::ResponseWriter& w);

// Sends an audit entry for the finished request to every audit target, in
// list order (nothing is built when there is none). The status code comes
// from `w` when it is the logger's ResponseWriter, else it is left out.
// `claims` (may be null) are the claims of the request's token.
void AuditLog(http::ResponseWriter& w, const http::Request& r, std::string_view api,
              const nlohmann::json* claims = nullptr);

}  // namespace vorex::logger
