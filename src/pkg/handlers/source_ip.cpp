#include "pkg/handlers/source_ip.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/http/handler.h"
#include "base/strings.h"

namespace vorex::handlers {

namespace {

using proxySet = std::vector<std::string>;  // sorted, unique

std::atomic<std::shared_ptr<const proxySet>>& trusted() {
    static std::atomic<std::shared_ptr<const proxySet>> set{std::make_shared<const proxySet>()};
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

}  // namespace vorex::handlers
