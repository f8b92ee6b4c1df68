#include "pkg/handlers/source_ip.h"

#include "base/http/handler.h"
#include "base/strings.h"

namespace vorex::handlers {

namespace {

// The "for=" value of a Forwarded header, or "".
std::string forwardedFor(std::string_view header) {
    std::string lower = ToLower(header);
    size_t at = lower.find("for=");
    if (at == std::string::npos) return "";
    std::string_view rest = header.substr(at + 4);
    size_t end = rest.find_first_of(";, (|");
    std::string_view value = rest.substr(0, end);
    return std::string(Trim(value, "\""));
}

// The "proto=" value that follows the "for=" value of a Forwarded header,
// separated from it by blanks, commas or semicolons only; "" otherwise.
std::string forwardedProto(std::string_view header) {
    const std::string lower = ToLower(header);
    std::string_view rest;
    // The first "for=" followed by a value at all.
    for (size_t at = lower.find("for="); at != std::string::npos; at = lower.find("for=", at + 1)) {
        std::string_view after = std::string_view(lower).substr(at + 4);
        size_t valueEnd = after.find_first_of(";, (|");
        if (valueEnd == 0) continue;
        if (valueEnd == std::string_view::npos) return "";
        rest = after.substr(valueEnd);
        break;
    }
    size_t sepEnd = rest.find_first_not_of(";, ");
    if (rest.empty() || sepEnd == 0 || sepEnd == std::string_view::npos) return "";
    rest.remove_prefix(sepEnd);
    if (!HasPrefix(rest, "proto=")) return "";
    rest.remove_prefix(6);
    if (HasPrefix(rest, "https")) return "https";
    if (HasPrefix(rest, "http")) return "http";
    return "";
}

// The host of "host:port" or "[v6]:port"; "" when the text is not of that form.
std::string hostOfAddr(std::string_view addr) {
    if (HasPrefix(addr, "[")) {
        size_t close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return "";
        return std::string(addr.substr(1, close - 1));
    }
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return "";
    return std::string(addr.substr(0, colon));
}

}  // namespace

std::string GetSourceIP(const http::Request& r) {
    if (std::string fwd = r.Header.Get("X-Forwarded-For"); !fwd.empty()) {
        return std::string(Cut(fwd, ", ").before);
    }
    if (std::string real = r.Header.Get("X-Real-Ip"); !real.empty()) return real;
    if (std::string fwd = r.Header.Get("Forwarded"); !fwd.empty()) {
        if (std::string addr = forwardedFor(fwd); !addr.empty()) return addr;
    }
    return hostOfAddr(r.RemoteAddr);
}

std::string GetSourceScheme(const http::Request& r) {
    if (std::string proto = r.Header.Get("X-Forwarded-Proto"); !proto.empty()) return ToLower(proto);
    if (std::string scheme = r.Header.Get("X-Forwarded-Scheme"); !scheme.empty()) return ToLower(scheme);
    if (std::string fwd = r.Header.Get("Forwarded"); !fwd.empty()) return forwardedProto(fwd);
    return "";
}

}  // namespace vorex::handlers
