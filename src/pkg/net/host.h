// Host: a host name or IP address with an optional port, validated when
// parsed, printed in canonical form and carried in JSON as its text.
//
// The name has no brackets; an IPv6 zone ("fe80::1%eth0") is kept. Its text
// form puts the brackets of an IPv6 name back ("[::1]", "[::1]:9000"), so it
// parses back to the same Host.
//
// Thread safety: a value type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/net/port.h"

namespace vorex::net {

struct Host {
    std::string Name;
    ::vorex::net::Port Port;
    bool IsPortSet = false;

    bool IsEmpty() const { return Name.empty(); }
    // The name alone without a port (an IPv6 name in brackets), otherwise
    // name and port joined.
    std::string String() const;
    // The two String forms are equal ("a:80" equals "a:080").
    bool Equal(const Host& other) const { return String() == other.String(); }

    // The JSON string of String().
    std::string MarshalJSON() const;
    // One JSON string (or null): the empty string and null give the empty
    // Host, anything else goes through ParseHost. On error the value is left
    // unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view json);
};

// "name", "name:port", "[v6]", "[v6]:port". Errors: the splitter's error
// (other than a missing port), the ParsePort errors, "missing '[' in host",
// "invalid hostname" (also for a zone after anything but an IPv6 address, and
// for an empty zone or one holding "/", NUL, "[", "]" or "%").
Result<Host> ParseHost(std::string_view s);

// nlohmann conversions, found by argument-dependent lookup. from_json throws
// the library's type_error for a non-text value or an invalid host.
void to_json(nlohmann::json& j, const Host& h);
void to_json(nlohmann::ordered_json& j, const Host& h);
void from_json(const nlohmann::json& j, Host& h);
void from_json(const nlohmann::ordered_json& j, Host& h);

}  // namespace vorex::net
