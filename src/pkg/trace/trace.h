// The trace record of one traced request: what the node, the operation, the
// request and the answer were. The HTTP front fills it (cmd/util/http_trace.h),
// the trace hub carries it to subscribers, and the admin and peer trace
// streams write it as JSON.
//
// JSON: keys in field order; "path", "rawquery", "headers", "body" and
// "statuscode" left out when empty or 0; times in RFC 3339 with up to nine
// fraction digits; header maps as objects of value lists, keys sorted; bodies
// in base64.
//
// Thread safety: a value type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::trace {

// What a record's body holds when bodies are not recorded.
inline constexpr std::string_view bodyPlaceholder = "<BODY>";

struct RequestInfo {
    vorex::Time Time;  // when the handler was called
    std::string Method;
    std::string Path;
    std::string RawQuery;
    http::Header Headers;
    std::vector<uint8_t> Body;
    std::string Client;  // the connection's remote address
};

struct ResponseInfo {
    vorex::Time Time;  // when the handler returned
    http::Header Headers;
    std::vector<uint8_t> Body;
    int StatusCode = 0;
};

struct Info {
    std::string NodeName;
    std::string FuncName;
    RequestInfo ReqInfo;
    ResponseInfo RespInfo;
};

// One line of JSON (no trailing newline).
std::string ToJSON(const Info& info);
// Reads the JSON form back; an error names the first malformed member.
Result<Info> FromJSON(std::string_view json);

}  // namespace vorex::trace
