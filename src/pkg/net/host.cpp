/*
 * Parses, checks and prints a host name or IP address with an optional port. ParseHost splits off
 * the port, strips brackets, sets a zone aside and validates what remains; String puts the
 * brackets back where they are needed. Both JSON routes, the member functions and the library's
 * conversion hooks, go through ParseHost and String, so they accept and write the same text.
 */
#include "pkg/net/host.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/host_port.h"
#include "pkg/net/ip.h"
#include "pkg/net/json_text.h"

namespace vorex::net {

namespace {

const RE2& hostLabelRegexp() {
    // Compiled once, on first use, and shared by all later calls.
    static const RE2 re("^[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?$");
    return re;
}

// An IP address, or a host name of at most 253 characters whose labels are
// 1 to 63 characters of letters, digits and inner hyphens.
bool isValidHost(std::string_view host) {
    if (host.empty()) return false;
    if (IsIP(host)) return true;
    if (host.size() > 253) return false;
    for (const std::string& label : Split(host, ".")) {
        if (label.empty() || label.size() > 63) return false;
        if (!RE2::FullMatch(label, hostLabelRegexp())) return false;
    }
    return true;
}

bool isIPv6Literal(std::string_view host) {
    // IsIP accepts IPv4 as well; the colon tells the two apart.
    return Contains(host, ":") && IsIP(host);
}

bool validZone(std::string_view zone) {
    if (zone.empty()) return false;
    for (char c : zone) {
        if (c == '/' || c == '\0' || c == '[' || c == ']' || c == '%') return false;
    }
    return true;
}

}  // namespace

std::string Host::String() const {
    // An IPv6 name keeps its brackets, so that the text parses back.
    if (!IsPortSet) return Contains(Name, ":") ? "[" + Name + "]" : Name;
    return JoinHostPort(Name, Port.String());
}

Result<Host> ParseHost(std::string_view s) {
    Host h;
    std::string host;
    Result<HostPort> hp = SplitHostPort(s);
    if (!hp.ok()) {
        const auto* ae = hp.err().As<AddrError>();
        // A missing port is the one split failure that is allowed: the whole text is then the host
        // and IsPortSet stays false. "[::1]" takes this way, while "[::1]:9000" yields the port
        // 9000.
        if (ae == nullptr || ae->Err != missingPort) return hp.err();
        host = std::string(s);
    } else {
        Result<::vorex::net::Port> port = ParsePort(hp->Port);
        if (!port.ok()) return port.err();
        h.Port = *port;
        h.IsPortSet = true;
        host = std::move(hp->Host);
    }

    if (!host.empty() && host.back() == ']') {
        // This also refuses a lone "]", so at least two characters are there when the brackets are
        // cut off.
        if (host.front() != '[') return Error::New("missing '[' in host");
        host = host.substr(1, host.size() - 2);
    }

    // Only an IPv6 address has a zone ("fe80::1%eth0"); it names an interface
    // and is kept as given, but never holds a path, NUL or brackets.
    std::string_view checked = host;
    if (size_t pct = checked.find('%'); pct != std::string_view::npos) {
        std::string_view zone = checked.substr(pct + 1);
        checked = checked.substr(0, pct);
        if (!isIPv6Literal(checked) || !validZone(zone)) return Error::New("invalid hostname");
    }
    if (!isValidHost(checked)) return Error::New("invalid hostname");

    // The name keeps its zone, though the host check ran without it. The move has to come after
    // that check, because the checked view points into this string.
    h.Name = std::move(host);
    return h;
}

std::string Host::MarshalJSON() const {
    return DumpJSON(nlohmann::json(String()));
}

Error Host::UnmarshalJSON(std::string_view json) {
    Result<std::string> text = jsonText(json, "host");
    if (!text.ok()) return text.err();
    // Empty text stands for the unset host and must be caught here, since ParseHost rejects it as
    // an invalid hostname.
    if (text->empty()) {
        *this = Host{};
        return Error{};
    }
    Result<Host> h = ParseHost(*text);
    // A failed parse returns before the assignment, so the old value stays.
    if (!h.ok()) return h.err();
    *this = std::move(*h);
    return Error{};
}

namespace {

// Null and empty text reset the host; other failures are thrown, as the library's conversion hooks
// have no error result. The target is assigned after a successful parse, so a throw leaves it
// unchanged.
template <class J>
void hostFromJSON(const J& j, Host& h) {
    if (j.is_null()) {
        h = Host{};
        return;
    }
    if (!j.is_string()) throw J::type_error::create(302, "a host must be a JSON string", &j);
    const auto& s = j.template get_ref<const std::string&>();
    if (s.empty()) {
        h = Host{};
        return;
    }
    Result<Host> parsed = ParseHost(s);
    if (!parsed.ok()) throw J::type_error::create(302, parsed.err().Message(), &j);
    h = std::move(*parsed);
}

}  // namespace

void to_json(nlohmann::json& j, const Host& h) {
    j = h.String();
}
void to_json(nlohmann::ordered_json& j, const Host& h) {
    j = h.String();
}
void from_json(const nlohmann::json& j, Host& h) {
    hostFromJSON(j, h);
}
void from_json(const nlohmann::ordered_json& j, Host& h) {
    hostFromJSON(j, h);
}

}  // namespace vorex::net
