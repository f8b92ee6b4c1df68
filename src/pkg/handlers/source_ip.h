// The client's address and scheme of a request, as proxies report them.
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

// The scheme a forwarding proxy names, lower-cased: "X-Forwarded-Proto",
// else "X-Forwarded-Scheme", else the "proto=" (http or https) that follows
// the "for=" part of "Forwarded"; "" when none does.
std::string GetSourceScheme(const http::Request& r);

}  // namespace vorex::handlers
