// Endpoints: the drives of the cluster as the command line names them (a
// local directory path, or an http/https URL of some server's directory),
// the endpoint list the whole server shares, which of them belong to this
// machine, and the setup type (FS, XL, distributed XL) they make.
//
// The list's order is the drive order of the erasure-set layout (set 0's
// drives first); every drive's position in its set follows from it. Host
// names are resolved through net::DefaultResolver, so tests give fixed
// answers.
//
// Thread safety: endpoint creation and locality resolution run once, on the
// start-up task. An EndpointList is immutable afterwards and read by every
// task without a lock; the peer and statistics functions only read it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex {

namespace cli {
class Context;
}

enum class EndpointType : int {
    Path = 1,  // EndpointTypePath: the URL has no host
    URL = 2,   // EndpointTypeURL
};
inline constexpr EndpointType EndpointTypePath = EndpointType::Path;
inline constexpr EndpointType EndpointTypeURL = EndpointType::URL;

// One drive.
struct Endpoint {
    ::vorex::URL URL;      // scheme, host and path; only the path for a path endpoint
    bool IsLocal = false;  // on this machine and served by this process
    int SetIndex = 0;      // the erasure set the drive belongs to
    std::string HostName;  // the URL's host without port and IPv6 zone; empty for a path

    // The URL's text form when it has a host, otherwise the path.
    std::string String() const;
    EndpointType Type() const;
    // The scheme is exactly "https".
    bool IsHTTPS() const;
    // For an endpoint not yet local, asks isLocalHost about HostName.
    // Errors: the resolver's.
    [[nodiscard]] Error UpdateIsLocal();
};

// Fixed points of the resolution retry loop; the defaults are the running
// system's. Tests inject a manual clock and the environment checks.
struct ResolveOptions {
    Clock* clock = nullptr;                   // realClock() when null
    Duration tick = std::chrono::seconds(5);  // pause between rounds under Docker and Kubernetes
    std::function<bool()> isDocker;           // IsDocker when empty
    std::function<bool()> isKubernetes;       // KUBERNETES_SERVICE_HOST not empty, when empty
};

class EndpointList : public std::vector<Endpoint> {
public:
    using vector::vector;

    // The number of distinct hosts among the URLs (all paths are one host).
    int Nodes() const;
    // IsHTTPS of the first endpoint; the list must not be empty.
    bool IsHTTPS() const;
    // String of the endpoint at `i`; "" for an index out of range.
    std::string GetString(int64_t i) const;
    // Settles which endpoints are local, retrying hosts that do not resolve
    // yet under Docker or Kubernetes. Errors: the resolver's (outside Docker
    // and Kubernetes), "The endpoint resolution got interrupted" when a stop
    // signal waits on osSignals.
    [[nodiscard]] Error UpdateIsLocal(const ResolveOptions& opts = {});
};

enum class SetupType : int {
    Unknown = -1,
    FS = 1,
    XL = 2,
    DistXL = 3,
    Gateway = 4,
};
inline constexpr SetupType SetupTypeFS = SetupType::FS;
inline constexpr SetupType SetupTypeXL = SetupType::XL;
inline constexpr SetupType SetupTypeDistXL = SetupType::DistXL;
inline constexpr SetupType SetupTypeGateway = SetupType::Gateway;

// "mode-server-fs", "mode-server-xl", "mode-server-distributed-xl", "mode-gateway-"; "" otherwise.
std::string String(SetupType t);

// One endpoint from its command-line text. Errors: plain errors with the
// texts of the endpoint rules ("empty or root endpoint is not supported",
// "invalid URL endpoint format...", ...).
Result<Endpoint> NewEndpoint(std::string_view arg);

// Endpoints in order, all of one type and scheme, none twice. Errors: "'%s': %s"
// for a bad text, "mixed style endpoints are not supported", "mixed scheme is
// not supported", "duplicate endpoints found".
Result<EndpointList> NewEndpointList(const std::vector<std::string>& args);

struct CreateEndpointsResult {
    std::string serverAddr;
    EndpointList endpoints;
    SetupType setupType = SetupType::Unknown;
};

// The endpoints of the set layout and their setup type, with the server
// address to use. Errors: those of CheckLocalServerAddr; uiErrFSEndpoint
// and uiErrErasureEndpoints with the texts of the rules; plain errors for
// a loopback-only distributed host and for more than 32 servers. A local host
// that cannot be resolved in a distributed setup is fatal.
[[nodiscard]] Result<CreateEndpointsResult> CreateEndpoints(const std::string& serverAddr,
                                                            const std::vector<std::vector<std::string>>& args,
                                                            const ResolveOptions& opts = {});

struct ServerEndpointsResult {
    std::string serverAddr;
    EndpointList endpoints;
    SetupType setupType = SetupType::Unknown;
    int setCount = 0;
    int drivesPerSet = 0;
    Error err;
};

// GetAllSets then CreateEndpoints. On failure: the address as given, no
// list, setup type -1, both counts 0, and the error.
ServerEndpointsResult createServerEndpoints(const std::string& serverAddr,
                                            const std::vector<std::string>& args,
                                            const ResolveOptions& opts = {});

// For distributed XL, an error when the list puts two more local drives than
// remote ones ahead of any point ("Too many disk args are local, ..."), with
// the command's arguments; none otherwise.
Error checkEndpointsSubOptimal(cli::Context& ctx, SetupType setupType, const EndpointList& endpoints);
// The same check on an argument list, for callers without a run context.
Error checkEndpointsSubOptimal(const std::vector<std::string>& args, SetupType setupType,
                               const EndpointList& endpoints);

// The sub-mount check on the absolute paths of the local endpoints.
Error checkCrossDeviceMounts(const EndpointList& endpoints);

// The endpoint list createServerEndpoints returned, set by start-up before
// other tasks read it.
extern EndpointList serverEndpoints;

// This node's peer address: the first sorted host of the local URL
// endpoints, else serverHost (or 127.0.0.1) joined with serverPort.
std::string GetLocalPeer(const EndpointList& endpoints);
// The sorted hosts of the other nodes: URL endpoints that are remote, or
// local on a port other than serverPort.
std::vector<std::string> GetRemotePeers(const EndpointList& endpoints);

// Recomputes bucketDomainIPs from the hosts (with or without port): every
// address they resolve to, less the loopback ones.
void updateDomainIPs(const set::StringSet& endpoints);
// The address set of updateDomainIPs, without storing it.
set::StringSet domainIPs(const set::StringSet& endpoints);

}  // namespace vorex
