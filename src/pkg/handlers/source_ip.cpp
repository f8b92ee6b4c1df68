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

}  // namespace vorex::handlers
