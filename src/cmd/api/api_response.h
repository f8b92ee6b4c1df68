// The writers of S3 answers: common headers, the general answer writer and
// the XML and JSON error documents, and the request identifier every answer
// carries.
//
// Thread safety: stateless; each writer runs in its request's task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/api/api_errors.h"

namespace vorex {

// The request identifier for `t`: nanoseconds since 1970 in upper-case
// hexadecimal without leading zeros.
std::string mustGetRequestID(Time t);

// "X-Amz-Bucket-Region" (when the region is known) and "Accept-Ranges";
// customer keys of server-side encryption are removed from the answer.
void setCommonHeaders(http::ResponseWriter& w);

// The whole answer: common headers, the content type when given, the
// Content-Length, the status, then the body (when present) in one write and
// a flush. Write errors are ignored: the client has gone.
void writeResponse(http::ResponseWriter& w, int status, const std::optional<std::string>& body,
                   std::string_view contentType);

// The XML error document for `err` with its status ("Retry-After: 120" for
// the retryable codes; a browser's AccessDenied is a 307 to the UI instead).
void writeErrorResponse(const Context& ctx, http::ResponseWriter& w, const APIError& err, const URL& reqURL,
                        bool browser);
// The same document as JSON, without retry hint or redirect.
void writeErrorResponseJSON(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                            const URL& reqURL);

// MethodNotAllowed (405) as an S3 XML error document, and as a JSON one: the
// answer for unknown routes.
void notFoundHandler(http::ResponseWriter& w, http::Request& r);
void notFoundHandlerJSON(http::ResponseWriter& w, http::Request& r);

}  // namespace vorex
