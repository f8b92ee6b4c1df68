// The server's network questions at start-up: which addresses this machine
// has, whether a host is this machine, whether the server address is
// acceptable and its port free, and which URLs the banner shows.
//
// Resolution and the interface list go through the seams of pkg/net
// (`net::DefaultResolver`, `net::DefaultInterfaceLister`), so tests give
// fixed answers.
//
// Thread safety: `localIPv4Set` and `localIPv6Set` are written once by the
// process initialisation (`initLocalIPSets`), and `serverHost` and
// `serverPort` once by the server's start-up, before other tasks read
// them; they are only read afterwards. Every function here may then run in
// any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/host_port.h"
#include "pkg/net/ip.h"
#include "cmd/util/server_values.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex {

// The text forms of this machine's interface addresses: IPv4 in the first,
// every other address in the second.
extern set::StringSet localIPv4Set;
extern set::StringSet localIPv6Set;

// Fills the two sets above; called once by the process initialisation.
void initLocalIPSets();

// Host and port of the server address (mustSplitHostPort of the address that
// endpoint creation returns); the host is empty for every interface.
extern std::string serverHost;
extern std::string serverPort;  // "9000" until the start-up sets it
// `tlsEnabled`, whether its URLs use "https", is in util/server_values.h.

// Host and port of the server address, the host cut at its first "%".
// A split failure is fatal: "Unable to split host port <addr>".
net::HostPort mustSplitHostPort(std::string_view hostPort);

// This machine's IPv4 addresses, and all its other ones. An unreadable
// interface list is fatal: "Unable to get IP addresses of this host".
set::StringSet mustGetLocalIP4();
set::StringSet mustGetLocalIP6();

// The canonical text forms of the addresses `host` resolves to (an IP
// address resolves to itself). Errors: the resolver's.
Result<set::StringSet> getHostIP(std::string_view host);

// Whether the text is an IP address, with or without a port and zone.
bool isHostIP(std::string_view ipAddress);

// Whether one of the host's addresses is in localIPv4Set or localIPv6Set.
// Errors: the resolver's.
Result<bool> isLocalHost(std::string_view host);

// Non-addresses first in input order, then the addresses in canonical form
// by byLastOctetValue. A one-element list is returned unchanged.
std::vector<std::string> sortIPs(const std::vector<std::string>& ipList);

// The order of sortIPs: "127.0.0.1" after every other address, otherwise
// the higher last octet first (the last byte, for an IPv6 address).
struct byLastOctetValue {
    bool operator()(const net::IP& a, const net::IP& b) const;
};

// The URLs of the banner, "<scheme>://<host>:<port>" for each host: `host`
// alone when not empty, else the sorted IPv4 set through sortIPs followed by
// the sorted IPv6 set; "https" when `tls`.
std::vector<std::string> apiEndpointsFor(const std::string& host, const std::string& port, bool tls,
                                         const set::StringSet& ipv4, const set::StringSet& ipv6);

// apiEndpointsFor of serverHost, serverPort, tlsEnabled and the local sets:
// the URLs under which the server can be reached, for the start-up banner.
std::vector<std::string> getAPIEndpoints();

// Whether host:port can be listened on over "tcp", "tcp4" and "tcp6". Only
// "address already in use" is an error (a SysError with EADDRINUSE); any
// other failure to listen, such as a machine without IPv6, is ignored.
Error checkPortAvailability(std::string_view host, std::string_view port);

// Whether the server address is acceptable: a port from 1 to 65535 and a
// host that is empty, unspecified ("0.0.0.0", "::") or this machine.
// Errors: uiErrAddressFlag (with the splitter's or number reader's error as
// detail, or a replaced message), or the resolver's error unchanged.
Error CheckLocalServerAddr(std::string_view serverAddr);

}  // namespace vorex
