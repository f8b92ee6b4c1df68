#include "pkg/handlers/source_ip.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/http/handler.h"
#include "base/read_mostly.h"
#include "base/strings.h"

namespace vorex::handlers {

namespace {

using proxySet = std::vector<std::string>;  // sorted, unique

ReadMostly<proxySet>& trusted() {
    static ReadMostly<proxySet> set;
    return set;
}

// The first non-empty "for=" value of a Forwarded header, or "". The value
// ends at any of the characters the header uses to separate its parts.
std::string forwardedFor(std::string_view header) {
    const std::string lower = ToLower(header);
    size_t from = 0;
    for (;;) {
        const size_t at = lower.find("for=", from);
        if (at == std::string::npos) return "";
        std::string_view rest = header.substr(at + 4);
        std::string_view value = rest.substr(0, rest.find_first_of("(;|, )"));
        if (!value.empty()) return std::string(Trim(value, "\""));
        from = at + 4;
    }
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

void SetTrustedProxies(std::vector<std::string> hosts) {
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    trusted().store(std::make_shared<const proxySet>(std::move(hosts)));
}

std::vector<std::string> TrustedProxies() {
    return *trusted().load();
}

bool isTrustedProxy(const http::Request& r) {
    const auto set = trusted().load();
    if (set->empty()) return false;
    const std::string host = hostOfAddr(r.RemoteAddr);
    return !host.empty() && std::binary_search(set->begin(), set->end(), host);
}

std::string GetSourceIP(const http::Request& r) {
    if (isTrustedProxy(r)) {
        if (std::string fwd = r.Header.Get("X-Forwarded-For"); !fwd.empty()) {
            return std::string(Cut(fwd, ", ").before);
        }
        if (std::string real = r.Header.Get("X-Real-Ip"); !real.empty()) return real;
        if (std::string fwd = r.Header.Get("Forwarded"); !fwd.empty()) {
            if (std::string addr = forwardedFor(fwd); !addr.empty()) return addr;
        }
    }
    return hostOfAddr(r.RemoteAddr);
}

std::string GetSourceScheme(const http::Request& r) {
    // Any client can write these headers; only a trusted proxy is believed,
    // and only for one of the two schemes the server answers by.
    if (!isTrustedProxy(r)) return "";
    std::string scheme;
    if (std::string proto = r.Header.Get("X-Forwarded-Proto"); !proto.empty()) {
        scheme = ToLower(proto);
    } else if (std::string named = r.Header.Get("X-Forwarded-Scheme"); !named.empty()) {
        scheme = ToLower(named);
    } else if (std::string fwd = r.Header.Get("Forwarded"); !fwd.empty()) {
        scheme = forwardedProto(fwd);
    }
    return scheme == "http" || scheme == "https" ? scheme : "";
}

}  // namespace vorex::handlers
