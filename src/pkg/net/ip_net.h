// IP networks in CIDR notation: an address, "/", a prefix length.
//
// A network remembers its family from how it was written: "10.0.0.0/8" is an
// IPv4 network (prefix up to 32), "::ffff:10.0.0.0/104" and "fd00::/8" are
// IPv6 networks (prefix up to 128). The address is kept masked to the prefix.
//
// Thread safety: a value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/net/ip.h"

namespace vorex::net {

class IPNet {
public:
    // An IPv4 or IPv6 address (see IP::Parse), "/", and a decimal prefix
    // length without sign or leading zeros that fits the family; nothing else.
    static std::optional<IPNet> ParseCIDR(std::string_view text);

    // Whether `ip` lies in the network: an IPv4 address (also in its
    // IPv4-mapped form) only in IPv4 networks, any other address only in
    // IPv6 networks.
    bool Contains(const IP& ip) const;

    // The masked address, "/", the prefix length. An IPv6 network whose
    // address maps an IPv4 one is written with the "::ffff:" prefix, so the
    // text always reads back as the same network.
    std::string String() const;

    const IP& Address() const { return ip_; }
    int PrefixLen() const { return prefix_; }
    bool Is4() const { return v4_; }

    friend bool operator==(const IPNet&, const IPNet&) = default;

private:
    IP ip_;
    int prefix_ = 0;
    bool v4_ = false;
};

}  // namespace vorex::net
