// The client's address of a request, as proxies report it.
//
// Thread safety: pure function of the request.
#pragma once

#include <string>

namespace vorex::http {
class Request;
}

namespace vorex::handlers {

// The part of "X-Forwarded-For" before the first ", " when that header is
// set; else "X-Real-Ip"; else the "for=" value of "Forwarded" (case-insensitive,
// up to the next ";", ",", blank, "(" or "|", double quotes trimmed); else the
// host part of the connection's remote address ("" when it has none).
std::string GetSourceIP(const http::Request& r);

}  // namespace vorex::handlers
