// The writers of S3 answers: the common headers, the XML and JSON encoders,
// the general answer writer, the redirect, the four error writers, and the
// request identifier every answer carries.
//
// Every writer sends the whole answer (status, headers, body) at once, so the
// headers of the answer (also the object headers) must be complete before it
// is called, and each is called at most once per answer. Write errors on the
// connection are ignored: the client has gone and the handler ends normally.
//
// Header values never carry CR, LF or NUL: the writers replace each with a
// space before the header is written, since decoded query values, paths and
// stored metadata end up in answer headers.
//
// Thread safety: stateless; each writer runs in its request's task and reads
// process-wide settings that start-up wrote.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "base/url.h"
#include "base/xml.h"
#include "cmd/response/api_errors.h"

namespace vorex {

// Content types of the writers; mimeNone sets no Content-Type header.
inline constexpr std::string_view mimeNone = "";
inline constexpr std::string_view mimeXML = "application/xml";
inline constexpr std::string_view mimeJSON = "application/json";

// The request identifier for `t`: nanoseconds since 1970 in upper-case
// hexadecimal without leading zeros.
std::string mustGetRequestID(Time t);

// "Server", "X-Amz-Bucket-Region" (when the region is known) and
// "Accept-Ranges", each replacing an earlier value; customer keys of
// server-side encryption are removed, so that none ever leaves the server.
void setCommonHeaders(http::ResponseWriter& w);

// A record that writes its own XML element (APIErrorResponse, the listing
// documents).
template <class T>
concept XMLResponse = requires(const T& r, XMLWriter& x) { r.EncodeXML(x); };

// The XML declaration line and the record's XML encoding.
template <XMLResponse T>
std::string encodeResponse(const T& response) {
    XMLWriter x;
    x.Declaration();
    response.EncodeXML(x);
    return std::move(x).str();
}

// Compact JSON with "<", ">" and "&" escaped as \u003c, \u003e and \u0026,
// and a line feed. Never fails.
std::string encodeResponseJSON(const nlohmann::ordered_json& response);

// Replaces CR, LF and NUL in every header value with a space: for answers
// whose header a handler sends itself (object reads).
void scrubHeaderValues(http::Header& h);

// The whole answer: common headers, the content type unless mimeNone, the
// Content-Length ("0" without a body), the status, then the body (when
// present, also an empty one) in one write and a flush.
void writeResponse(http::ResponseWriter& w, int status, const std::optional<std::string>& body,
                   std::string_view contentType);

// 303 to `location`, without a body.
void writeRedirectSeeOther(http::ResponseWriter& w, const std::string& location);

// The XML error document of `err` with the row's status. "Retry-After: 120"
// for SlowDown, XVorexServerNotInitialized and the quorum codes; with
// `browser`, AccessDenied is a bare 307 to "/vorex" and the request path
// instead (no document and none of the common headers).
void writeErrorResponse(const Context& ctx, http::ResponseWriter& w, const APIError& err, const URL& reqURL,
                        bool browser);
// The same document as JSON, without retry hint or redirect.
void writeErrorResponseJSON(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                            const URL& reqURL);
// As writeErrorResponseJSON, with `message` as the document's Message and no
// Region.
void writeCustomErrorResponseJSON(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                                  const std::string& message, const URL& reqURL);
// As writeErrorResponse, with `message` as the document's Message and no
// Region; the browser redirect also needs the browser interface switched on.
void writeCustomErrorResponseXML(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                                 const std::string& message, const URL& reqURL, bool browser);

// MethodNotAllowed (405) as an S3 XML error document, and as a JSON one: the
// answer for unknown routes.
void notFoundHandler(http::ResponseWriter& w, http::Request& r);
void notFoundHandlerJSON(http::ResponseWriter& w, http::Request& r);

}  // namespace vorex
