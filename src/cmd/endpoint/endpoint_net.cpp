/*
 * Lists the addresses of this machine, decides whether a host or server address belongs to it,
 * probes whether a port can be listened on, and builds the banner's URLs. The two address sets tie
 * the steps together: initLocalIPSets has to fill them before isLocalHost, and
 * CheckLocalServerAddr through it, can recognise an address as local. Hosts are compared as text,
 * so addresses on both sides first go through net::IP and its String. The port check does not use
 * the sets; it opens a real socket for each kind of network and closes it again.
 */
#include "cmd/endpoint/endpoint_net.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/util/ui_errors.h"
#include "pkg/net/resolver.h"

namespace vorex {

set::StringSet localIPv4Set;
set::StringSet localIPv6Set;
std::string serverHost;
std::string serverPort = "9000";

namespace {

// Without a "%", find gives npos and substr keeps the whole text; "fe80::1%eth0" becomes
// "fe80::1". The result is a view into the argument, so it must not outlive that text.
std::string_view cutZone(std::string_view host) {
    return host.substr(0, host.find('%'));
}

set::StringSet localIPs(bool v4) {
    Result<std::vector<net::IP>> addrs = net::InterfaceAddrs();
    logger::FatalIf(addrs.err(), "Unable to get IP addresses of this host");
    set::StringSet out;
    // Matters only if FatalIf returns: the list has no value to read then, and the caller gets an
    // empty set.
    if (!addrs.ok()) return out;
    for (const net::IP& ip : *addrs) {
        if (ip.Is4() == v4) out.Add(ip.String());
    }
    return out;
}

// ---- listening probe -----------------------------------------------------------

enum class network { tcp, tcp4, tcp6 };

const char* networkName(network n) {
    switch (n) {
        case network::tcp: return "tcp";
        case network::tcp4: return "tcp4";
        case network::tcp6: return "tcp6";
    }
    return "tcp";
}

// Where to listen: an address of the right family, or none when the host
// has no such address (which counts as "cannot listen", not as in use).
struct listenAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

void setV4(listenAddr& la, const net::IP& ip, uint16_t port) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&la.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // The IPv4 address is the last four of the 16 bytes. They are already in network order, so
    // unlike the port they need no conversion.
    std::memcpy(&sin->sin_addr.s_addr, ip.Bytes().data() + 12, 4);
    la.len = sizeof(sockaddr_in);
}

void setV6(listenAddr& la, const net::IP& ip, uint16_t port, uint32_t scope) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&la.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_scope_id = scope;
    std::memcpy(sin6->sin6_addr.s6_addr, ip.Bytes().data(), 16);
    la.len = sizeof(sockaddr_in6);
}

std::optional<listenAddr> resolveListenAddr(network n, std::string_view host, uint16_t port) {
    listenAddr la;
    if (host.empty()) {
        // The wildcard: dual-stack for "tcp".
        if (n == network::tcp4) {
            setV4(la, net::IP::V4(0, 0, 0, 0), port);
        } else {
            setV6(la, net::IP(), port, 0);
        }
        return la;
    }

    std::vector<net::IP> ips;
    uint32_t scope = 0;
    if (std::optional<net::IP> ip = net::IP::Parse(cutZone(host))) {
        ips.push_back(*ip);
        if (size_t pct = host.find('%'); pct != std::string_view::npos) {
            // if_nametoindex needs a terminated string, hence the copy of the view. It returns 0
            // for a name it does not know, which leaves the address without a scope.
            scope = if_nametoindex(std::string(host.substr(pct + 1)).c_str());
        }
    } else {
        Result<std::vector<std::string>> addrs = net::LookupHost(host);
        if (!addrs.ok()) return std::nullopt;
        for (const std::string& a : *addrs) {
            if (std::optional<net::IP> ip = net::IP::Parse(cutZone(a))) ips.push_back(*ip);
        }
    }

    const net::IP* pick = nullptr;
    for (const net::IP& ip : ips) {
        const bool fits = n == network::tcp || (n == network::tcp4) == ip.Is4();
        // "tcp" prefers an IPv4 address, as listeners usually do.
        if (fits && (pick == nullptr || (n == network::tcp && ip.Is4() && !pick->Is4()))) pick = &ip;
    }
    if (pick == nullptr) return std::nullopt;
    if (pick->Is4()) {
        setV4(la, *pick, port);
    } else {
        setV6(la, *pick, port, scope);
    }
    return la;
}

// Listens on the address and closes again. Only "address in use" and a
// failed close are errors.
Error probeListen(network n, std::string_view host, std::string_view portText) {
    uint16_t port = 0;
    // An empty port stays 0, for which the kernel chooses a free port at bind. The 16-bit limit on
    // the parse is what lets the cast below keep the whole value.
    if (!portText.empty()) {
        Result<uint64_t> p = ParseUint(portText, 10, 16);
        if (!p.ok()) return Error{};  // cannot listen there at all; not an address in use
        port = static_cast<uint16_t>(*p);
    }

    std::optional<listenAddr> la = resolveListenAddr(n, host, port);
    if (!la) return Error{};
    const int family = la->ss.ss_family;

    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only the "tcp" wildcard may change family. "tcp6" must stay IPv6, and a named host must be
    // probed at its own address, so for those a failed socket ends the probe without an error.
    if (fd < 0 && n == network::tcp && host.empty() && family == AF_INET6) {
        // No IPv6 on this machine: the wildcard is IPv4's.
        setV4(*la, net::IP::V4(0, 0, 0, 0), port);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return Error{};

    // Options are best effort, as for any listener.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Reads the family from the address again, because the fallback above may have turned it into
    // IPv4 after `family` was taken.
    if (la->ss.ss_family == AF_INET6) {
        // Set explicitly both ways, so the probe does not depend on the system default: "tcp6"
        // covers IPv6 alone, and the "tcp" wildcard covers IPv4 as well.
        const int v6only = n == network::tcp6 ? 1 : 0;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }

    const std::string addr = net::JoinHostPort(host, portText);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&la->ss), la->len);
    if (rc == 0) rc = ::listen(fd, SOMAXCONN);
    // Saved before close, which can overwrite errno.
    const int listenErrno = rc == 0 ? 0 : errno;

    // A close failure is reported only when listening worked; otherwise the bind or listen error
    // decides the result.
    if (::close(fd) != 0 && rc == 0) return SysError("close", addr, errno);
    // "listen tcp :9000: Address already in use"
    if (listenErrno == EADDRINUSE)
        return SysError("listen", std::string(networkName(n)) + " " + addr, EADDRINUSE);
    return Error{};
}

}  // namespace

// Each call reads the interfaces again and replaces both sets. Until the first call they are
// empty, and isLocalHost answers false for every host that resolves.
void initLocalIPSets() {
    localIPv4Set = mustGetLocalIP4();
    localIPv6Set = mustGetLocalIP6();
}

net::HostPort mustSplitHostPort(std::string_view hostPort) {
    Result<net::HostPort> hp = net::SplitHostPort(hostPort);
    logger::FatalIf(hp.err(), "Unable to split host port %s", std::string(hostPort));
    if (!hp.ok()) return {};
    // The view points into hp->Host itself, so it is copied to a new string before the assignment
    // overwrites its source.
    hp->Host = std::string(cutZone(hp->Host));
    return std::move(*hp);
}

set::StringSet mustGetLocalIP4() {
    return localIPs(true);
}

set::StringSet mustGetLocalIP6() {
    return localIPs(false);
}

Result<set::StringSet> getHostIP(std::string_view host) {
    Result<std::vector<std::string>> addrs = net::LookupHost(host);
    if (!addrs.ok()) return addrs.err();
    set::StringSet out;
    for (const std::string& a : *addrs) {
        std::optional<net::IP> ip = net::IP::Parse(cutZone(a));
        // Parsed addresses are written back through String, the form localIPs stores, so that
        // isLocalHost can match them by text. A result that does not parse is kept as it came.
        out.Add(ip ? ip->String() : a);
    }
    return out;
}

bool isHostIP(std::string_view ipAddress) {
    Result<net::HostPort> hp = net::SplitHostPort(ipAddress);
    std::string host = hp.ok() ? hp->Host : std::string(ipAddress);
    return net::IsIP(cutZone(host));
}

// One matching address is enough, even if the host also resolves to others elsewhere. A failed
// lookup is returned as an error, so callers can tell it from "not local".
Result<bool> isLocalHost(std::string_view host) {
    Result<set::StringSet> ips = getHostIP(host);
    if (!ips.ok()) return ips.err();
    for (const std::string& ip : *ips) {
        if (localIPv4Set.Contains(ip) || localIPv6Set.Contains(ip)) return true;
    }
    return false;
}

bool byLastOctetValue::operator()(const net::IP& a, const net::IP& b) const {
    static const net::IP loopback = net::IP::V4(127, 0, 0, 1);
    // Tested first so that loopback never sorts before itself; std::stable_sort needs an order in
    // which no element precedes itself.
    if (a == loopback) return false;
    if (b == loopback) return true;
    return a.Bytes()[15] > b.Bytes()[15];
}

std::vector<std::string> sortIPs(const std::vector<std::string>& ipList) {
    if (ipList.size() == 1) return ipList;

    std::vector<std::string> out;
    std::vector<net::IP> ips;
    for (const std::string& text : ipList) {
        if (std::optional<net::IP> ip = net::IP::Parse(text)) {
            ips.push_back(*ip);
        } else {
            out.push_back(text);
        }
    }
    std::stable_sort(ips.begin(), ips.end(), byLastOctetValue{});
    for (const net::IP& ip : ips) out.push_back(ip.String());
    return out;
}

std::vector<std::string> apiEndpointsFor(const std::string& host, const std::string& port, bool tls,
                                         const set::StringSet& ipv4, const set::StringSet& ipv6) {
    std::vector<std::string> hosts;
    if (!host.empty()) {
        hosts.push_back(host);
    } else {
        hosts = sortIPs(ipv4.ToSlice());
        // Only the IPv4 part goes through sortIPs; the IPv6 addresses follow in the order ToSlice
        // gives. Moving the strings out is fine because the slice is a temporary that lives just
        // for this loop.
        for (std::string& ip : ipv6.ToSlice()) hosts.push_back(std::move(ip));
    }
    const std::string scheme = tls ? "https" : "http";
    std::vector<std::string> out;
    out.reserve(hosts.size());
    for (const std::string& h : hosts) out.push_back(scheme + "://" + net::JoinHostPort(h, port));
    return out;
}

std::vector<std::string> getAPIEndpoints() {
    return apiEndpointsFor(serverHost, serverPort, tlsEnabled, localIPv4Set, localIPv6Set);
}

Error checkPortAvailability(std::string_view host, std::string_view port) {
    // Each probe has closed its socket before the next starts; a "tcp" listener left open would
    // make the following probes find the port in use. The first conflict ends the loop.
    for (network n : {network::tcp, network::tcp4, network::tcp6}) {
        if (Error err = probeListen(n, host, port)) return err;
    }
    return Error{};
}

Error CheckLocalServerAddr(std::string_view serverAddr) {
    Result<net::HostPort> hp = net::SplitHostPort(serverAddr);
    if (!hp.ok()) return uiErrAddressFlag(hp.err());

    const std::string host(cutZone(hp->Host));

    // Parsed as a signed 64-bit number so that "-1" or "70000" reaches the range check and its
    // message; only text that is no such number gets "invalid port number".
    Result<int64_t> p = ParseInt(hp->Port, 10, 64);
    if (!p.ok()) return uiErrAddressFlag(p.err()).Msg("invalid port number");
    if (*p < 1 || *p > 65535) return uiErrAddressFlag().Msg("port number must be between 1 to 65535");

    // The unspecified addresses mean every interface, which is this server.
    if (host.empty() || host == "0.0.0.0" || host == "::") return Error{};

    Result<bool> local = isLocalHost(host);
    if (!local.ok()) return local.err();
    if (!*local) return uiErrAddressFlag().Msg("host in server address should be this server");
    return Error{};
}

}  // namespace vorex
