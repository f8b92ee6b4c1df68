// The client's address and scheme of a request, and the reverse proxies whose
// forwarding headers are believed for the address.
//
// A client can write any "X-Forwarded-For" it likes, so the proxy headers are
// read only for a request whose connection comes from a configured trusted
// proxy; every other request is known by its connection's address. The set
// of trusted proxies is empty unless start-up configures one.
//
// Thread safety: GetSourceIP is a pure function of the request and the
// trusted set; the set is a snapshot swapped whole and may be replaced from
// any task while requests read it.
#pragma once

#include <string>
#include <vector>

namespace vorex::http {
class Request;
}

namespace vorex::handlers {

// Replaces the set of trusted proxies: the host parts of connection
// addresses ("10.0.0.1", "::1"), compared as text.
void SetTrustedProxies(std::vector<std::string> hosts);
// The set now in use, sorted.
std::vector<std::string> TrustedProxies();

// True when the host part of the request's connection address is a trusted proxy.
bool isTrustedProxy(const http::Request& r);

// Through a trusted proxy: the part of "X-Forwarded-For" before the first
// ", " when that header is set; else "X-Real-Ip"; else the first "for="
// value of "Forwarded" (case-insensitive, up to the next "(", ")", ";", "|",
// ",", or blank; double quotes trimmed). Otherwise, and when those give
// nothing, the host part of the connection's address ("" when it has none).
std::string GetSourceIP(const http::Request& r);

// Through a trusted proxy, the scheme it names, lower-cased:
// "X-Forwarded-Proto", else "X-Forwarded-Scheme", else the "proto=" (http
// or https) that follows the "for=" part of "Forwarded". "" for any other
// request, when none names one, and for a scheme other than "http" and
// "https".
std::string GetSourceScheme(const http::Request& r);

}  // namespace vorex::handlers
