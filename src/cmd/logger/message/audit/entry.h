// The audit record: one per S3, STS or browser request, sent to every audit
// target when the handler returns.
//
// Namespace `vorex::logger::audit`. The JSON form keeps the fields in the
// order declared here, leaves out the fields marked "omitted when empty",
// writes maps with sorted keys and escapes "<", ">" and "&".
//
// Credentials never reach an entry: `ToEntry` blanks every header and query
// parameter of the shared redaction list (cmd/logger/redact.h).
//
// Thread safety: plain values; `ToEntry` reads the request and the response
// headers, so it runs in the handler's own task after the handler is done.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace vorex::http {
class Request;
class ResponseWriter;
}  // namespace vorex::http

namespace vorex::logger::audit {

// The version every entry carries.
inline constexpr std::string_view Version = "1";

struct API {
    std::string Name;    // "name", omitted when empty
    std::string Bucket;  // "bucket", omitted when empty
    std::string Object;  // "object", omitted when empty
    std::string Status;  // "status", omitted when empty: the reason phrase of StatusCode
    int StatusCode = 0;  // "statusCode", omitted when 0

    bool operator==(const API&) const = default;
};

struct Entry {
    std::string Version;       // "version"
    std::string DeploymentID;  // "deploymentid", omitted when empty
    std::string Time;          // "time": UTC, RFC 3339 with up to nine fraction digits
    audit::API API;            // "api", always written
    std::string RemoteHost;    // "remotehost", omitted when empty
    std::string RequestID;     // "requestID", omitted when empty
    std::string UserAgent;     // "userAgent", omitted when empty
    // "requestClaims", omitted when empty: a JSON object (null when absent).
    std::shared_ptr<const nlohmann::json> ReqClaims;
    std::map<std::string, std::string> ReqQuery;    // "requestQuery", omitted when empty
    std::map<std::string, std::string> ReqHeader;   // "requestHeader", omitted when empty
    std::map<std::string, std::string> RespHeader;  // "responseHeader", omitted when empty
};

// The entry for a finished request: route variables "bucket" and "object",
// every query parameter and request header with its values joined by ",",
// every response header the same way and then "ETag" with its surrounding
// double quotes removed (present, maybe empty, in every entry). Secrets of the
// redaction list keep their keys with an empty value. `statusCode` 0 leaves
// the status out. `claims` (may be null) is copied when it is a non-empty
// object. `Time` is now on `clock`.
Entry ToEntry(http::ResponseWriter& w, const http::Request& r, std::string_view api, int statusCode,
              const nlohmann::json* claims, std::string_view deploymentID, Clock& clock = realClock());

// The entry's JSON text (no trailing newline). Never fails.
std::string ToJSON(const Entry& e);

}  // namespace vorex::logger::audit
