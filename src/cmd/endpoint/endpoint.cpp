/*
 * Turns the drive arguments of the command line into a checked endpoint list and decides the setup
 * type: FS for one directory, XL when one process serves all drives, distributed XL otherwise.
 * createServerEndpoints expands the arguments into sets and hands them to CreateEndpoints, which
 * parses each one, applies the list rules, finds out which hosts are this machine and then
 * compares paths, addresses and ports. The peer functions at the end read the finished list, and
 * rely on the local flags and ports that CreateEndpoints has settled.
 */
#include "cmd/endpoint/endpoint.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "base/chan.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cmd/endpoint/endpoint_ellipses.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"
#include "pkg/mountinfo/mountinfo.h"
#include "base/host_port.h"

namespace vorex {

EndpointList serverEndpoints;

namespace {

// A distributed setup may span at most this many servers.
constexpr size_t kMaxServers = 32;

bool isLoopbackText(const std::string& ip) {
    return ip.starts_with("127.") || ip.starts_with("::1");
}

// "[a b c]".
std::string bracketList(const std::vector<std::string>& items) {
    return "[" + Join(items, " ") + "]";
}

// A variable that is set but empty counts as present here, unlike in isKubernetesEnv.
bool envPresent(const char* name) {
    return std::getenv(name) != nullptr;
}

bool isKubernetesEnv() {
    const char* v = std::getenv("KUBERNETES_SERVICE_HOST");
    return v != nullptr && *v != '\0';
}

// A port text as a decimal number; nullopt when it is not one.
std::optional<int64_t> parsePort(std::string_view p) {
    // "+9000" gives 9000; "", "+" and "90x" give none, as does a number too large for 64 bits.
    // "-1" does parse, so the caller has to check the range.
    int64_t v = 0;
    const char* b = p.data();
    const char* e = p.data() + p.size();
    // std::from_chars takes a minus sign but no plus sign, so the plus is skipped by hand.
    if (b != e && *b == '+') ++b;  // a leading sign is a number too
    if (b == e) return std::nullopt;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || ptr != e) return std::nullopt;
    return v;
}

// For an endpoint written without a port the server's own port is meant, so callers pass that as
// the default.
std::string portOf(const Endpoint& ep, const std::string& defaultPort) {
    std::string p = ep.URL.Port();
    return p.empty() ? defaultPort : p;
}

}  // namespace

// ---- Endpoint --------------------------------------------------------------

std::string Endpoint::String() const {
    // This text is also the key by which duplicate endpoints are found.
    return URL.Host.empty() ? URL.Path : URL.String();
}

// The host alone decides the style: NewEndpoint sets one for each URL endpoint and leaves it empty
// for a path.
EndpointType Endpoint::Type() const {
    return URL.Host.empty() ? EndpointTypePath : EndpointTypeURL;
}

bool Endpoint::IsHTTPS() const {
    return URL.Scheme == "https";
}

Error Endpoint::UpdateIsLocal() {
    // A path endpoint is marked local when it is made, so it returns here without a host lookup.
    if (IsLocal) return {};
    Result<bool> r = isLocalHost(HostName);
    if (!r.ok()) return r.err();
    IsLocal = *r;
    return {};
}

std::string String(SetupType t) {
    switch (t) {
        case SetupType::FS: return "mode-server-fs";
        case SetupType::XL: return "mode-server-xl";
        case SetupType::DistXL: return "mode-server-distributed-xl";
        case SetupType::Gateway: return "mode-gateway-";
        default: return "";
    }
}

// An argument that parses as a URL with a host takes the strict URL branch; anything else is taken
// as a directory path. Nothing is resolved here, and a URL endpoint gets its local flag later from
// UpdateIsLocal.
Result<Endpoint> NewEndpoint(std::string_view arg) {
    if (arg.empty() || arg == "/" || arg == "\\")
        return Error::New("empty or root endpoint is not supported");

    Result<vorex::URL> parsed = ParseURL(arg);
    if (parsed.ok() && !parsed->Host.empty()) {
        vorex::URL u = *parsed;
        // Only scheme, host, port and path may be given. User information, a query, even a bare
        // "?", and a fragment are refused.
        if ((u.Scheme != "http" && u.Scheme != "https") || u.User.has_value() || !u.Opaque.empty() ||
            u.ForceQuery || !u.RawQuery.empty() || !u.Fragment.empty()) {
            return Error::New("invalid URL endpoint format");
        }
        std::string host;
        Result<net::HostPort> hp = net::SplitHostPort(u.Host);
        if (!hp.ok()) {
            const net::AddrError* ae = hp.err().As<net::AddrError>();
            if (ae == nullptr || ae->Err != net::missingPort) {
                return Error::New("invalid URL endpoint format: " + hp.err().Message());
            }
            host = u.Host;
        } else {
            host = hp->Host;
            std::optional<int64_t> p = parsePort(hp->Port);
            if (!p) return Error::New("invalid URL endpoint format: invalid port number");
            if (*p < 1 || *p > 65535) {
                return Error::New("invalid URL endpoint format: port number must be between 1 to 65535");
            }
        }
        // An IPv6 zone is cut from the name used for lookups, so "fe80::1%eth0" becomes "fe80::1".
        // The URL keeps its host as written.
        if (size_t z = host.find('%'); z != std::string::npos) host.resize(z);
        if (host.empty()) return Error::New("invalid URL endpoint format: empty host name");

        if (u.Path.empty()) return Error::New("empty or root path is not supported in URL endpoint");
        // Cleaning has to come before the root test: "/a/.." looks like a directory but cleans to
        // "/".
        std::string cleaned = PathClean(u.Path);
        if (cleaned == "/" || cleaned == "\\") {
            return Error::New("empty or root path is not supported in URL endpoint");
        }
        u.Path = cleaned;
        // The raw path is the escaped form of the path before cleaning and would no longer match
        // it.
        u.RawPath.clear();
        Endpoint ep;
        ep.URL = std::move(u);
        ep.HostName = std::move(host);
        return ep;
    }

    // A bare address would otherwise be accepted as a relative directory of that name.
    if (isHostIP(arg)) return Error::New("invalid URL endpoint format: missing scheme http or https");
    Endpoint ep;
    ep.URL.Path = PathClean(arg);
    // A path can only be on this machine, so it needs no lookup.
    ep.IsLocal = true;
    return ep;
}

// ---- EndpointList ----------------------------------------------------------

int EndpointList::Nodes() const {
    // Counts distinct host texts with their ports: two drives on a:9000 and two on b:9000 give 2.
    // Path endpoints share the empty host and together count as one.
    set::StringSet hosts;
    for (const Endpoint& ep : *this) hosts.Add(ep.URL.Host);
    return static_cast<int>(hosts.Size());
}

bool EndpointList::IsHTTPS() const {
    // The list must not be empty. The first endpoint can speak for the rest because
    // checkEndpointListRules refuses mixed schemes.
    return front().IsHTTPS();
}

std::string EndpointList::GetString(int64_t i) const {
    // The sign is tested first, since a negative index would turn into a huge number in the
    // unsigned comparison.
    if (i < 0 || static_cast<uint64_t>(i) >= size()) return "";
    return (*this)[static_cast<size_t>(i)].String();
}

namespace {

// The list rules that hold for one set and for all sets together.
Error checkEndpointListRules(const EndpointList& list) {
    // An empty list passes; the return also guards the calls to front() below.
    if (list.empty()) return {};
    const EndpointType type = list.front().Type();
    const std::string& scheme = list.front().URL.Scheme;
    set::StringSet seen;
    for (const Endpoint& ep : list) {
        if (ep.Type() != type) return Error::New("mixed style endpoints are not supported");
        if (ep.URL.Scheme != scheme) return Error::New("mixed scheme is not supported");
        std::string s = ep.String();
        if (seen.Contains(s)) return Error::New("duplicate endpoints found");
        seen.Add(std::move(s));
    }
    return {};
}

}  // namespace

Result<EndpointList> NewEndpointList(const std::vector<std::string>& args) {
    EndpointList list;
    for (const std::string& arg : args) {
        Result<Endpoint> ep = NewEndpoint(arg);
        // The argument is put in front of the message, so the user can see which of many drives
        // was refused.
        if (!ep.ok()) return Error::New("'" + arg + "': " + ep.err().Message());
        list.push_back(std::move(*ep));
    }
    if (Error err = checkEndpointListRules(list)) return err;
    return list;
}

// Looks hosts up in passes until one turns out to be local or all are resolved. A pass is always
// finished, but after a local hit no new one starts, so hosts that still fail then keep the flag
// they had.
Error EndpointList::UpdateIsLocal(const ResolveOptions& opts) {
    Clock& clock = opts.clock != nullptr ? *opts.clock : realClock();
    const bool docker = opts.isDocker ? opts.isDocker() : IsDocker();
    const bool kubernetes = opts.isKubernetes ? opts.isKubernetes() : isKubernetesEnv();
    const Clock::Monotime start = clock.Monotonic();
    Ticker ticker = clock.NewTicker(opts.tick);  // stopped when it goes out of scope

    const Error interrupted = Error::New("The endpoint resolution got interrupted");
    // Marks the endpoints whose lookup has succeeded; later passes ask only for the rest.
    std::vector<bool> resolved(size(), false);
    size_t resolvedCount = 0;
    bool foundLocal = false;
    while (!foundLocal && resolvedCount < size()) {
        // Checked before each pass, so a signal can end the retries even when no wait takes place.
        if (osSignals.TryRecv()) return interrupted;
        for (size_t i = 0; i < size(); ++i) {
            if (resolved[i]) continue;
            Endpoint& ep = (*this)[i];
            Result<bool> local = isLocalHost(ep.HostName);
            if (!local.ok()) {
                // Nodes that start together under an orchestrator may not be
                // in its DNS yet: keep trying instead of failing.
                if (!docker && !kubernetes) return local.err();
                const Duration elapsed = clock.Since(start);
                // Failures in the first second are not logged, as they are expected while nodes
                // start together.
                if (elapsed > std::chrono::seconds(1)) {
                    auto info = logger::NewReqInfo(
                        {}, {{"host", ep.HostName}, {"elapsedTime", DurationString(elapsed) + " elapsed"}});
                    logger::LogIf(logger::SetReqInfo(Context::Background(), info), local.err());
                }
                continue;
            }
            resolved[i] = true;
            ++resolvedCount;
            ep.IsLocal = *local;
            if (*local) foundLocal = true;
        }
        if (!foundLocal && resolvedCount < size() && docker && kubernetes) {
            RecvCase<Time> tick(ticker.C());
            RecvCase<int> sig(&osSignals);
            SelectCase* cases[] = {&tick, &sig};
            // Index 1 is the signal case; a tick just starts the next pass.
            if (Select(cases) == 1) return interrupted;
        }
    }
    return {};
}

// ---- CreateEndpoints -------------------------------------------------------

Error checkCrossDeviceMounts(const EndpointList& endpoints) {
    std::vector<std::string> absPaths;
    for (const Endpoint& ep : endpoints) {
        if (!ep.IsLocal) continue;
        std::string p = ep.URL.Path;
        // A relative path is taken from the working directory: "data" under "/srv" becomes
        // "/srv/data".
        if (!p.starts_with('/')) {
            char buf[4096];
            if (::getcwd(buf, sizeof buf) == nullptr) return SysError("getwd", "", errno);
            p = PathJoin(std::string(buf), p);
        }
        absPaths.push_back(PathClean(p));
    }
    return mountinfo::CheckCrossDevice(absPaths);
}

Result<CreateEndpointsResult> CreateEndpoints(const std::string& serverAddr,
                                              const std::vector<std::vector<std::string>>& args,
                                              const ResolveOptions& opts) {
    // The address is checked first because the split on the next line expects a valid one.
    if (Error err = CheckLocalServerAddr(serverAddr)) return err;
    const std::string serverAddrPort = mustSplitHostPort(serverAddr).Port;

    // A single directory: FS.
    if (args.size() == 1 && args[0].size() == 1) {
        Result<Endpoint> ep = NewEndpoint(args[0][0]);
        if (!ep.ok()) return ep.err();
        // For a path this returns at once. For a URL the host is looked up before the style is
        // refused, so a lookup error is reported first.
        if (Error err = ep->UpdateIsLocal()) return err;
        if (ep->Type() != EndpointTypePath) {
            return Error(uiErrFSEndpoint().Msg("use path style endpoint for FS setup"));
        }
        EndpointList list{*ep};
        if (Error err = checkCrossDeviceMounts(list)) return Error(uiErrFSEndpoint().Msg(err.Message()));
        return CreateEndpointsResult{serverAddr, std::move(list), SetupTypeFS};
    }

    EndpointList endpoints;
    // Each set is checked by itself first, so the error concerns that set alone. Its position in
    // the arguments becomes the set index of its drives.
    for (size_t i = 0; i < args.size(); ++i) {
        Result<EndpointList> eps = NewEndpointList(args[i]);
        if (!eps.ok()) return Error(uiErrErasureEndpoints().Msg(eps.err().Message()));
        if (Error err = checkCrossDeviceMounts(*eps))
            return Error(uiErrErasureEndpoints().Msg(err.Message()));
        for (Endpoint& ep : *eps) {
            ep.SetIndex = static_cast<int>(i);
            endpoints.push_back(std::move(ep));
        }
    }
    // The rules are applied again to all sets together, since a duplicate or a mixed style may
    // only show across two sets.
    if (Error err = checkEndpointListRules(endpoints))
        return Error(uiErrErasureEndpoints().Msg(err.Message()));

    // The rules above leave a single style in the list, so the first endpoint decides for all.
    // From here on every endpoint is a URL.
    if (endpoints.front().Type() == EndpointTypePath) {
        return CreateEndpointsResult{serverAddr, std::move(endpoints), SetupTypeXL};
    }

    if (Error err = endpoints.UpdateIsLocal(opts))
        return Error(uiErrErasureEndpoints().Msg(err.Message()));

    // The sets drop duplicates, so their sizes tell later how many distinct local hosts and ports
    // there are, while the counter counts every local drive.
    set::StringSet pathSet, localServerHostSet, localPortSet;
    size_t localEndpointCount = 0;
    for (const Endpoint& ep : endpoints) {
        pathSet.Add(ep.URL.Path);
        if (ep.IsLocal) {
            localServerHostSet.Add(ep.URL.Host);
            localPortSet.Add(portOf(ep, serverAddrPort));
            ++localEndpointCount;
        }
    }
    if (localEndpointCount == 0) {
        return Error(uiErrErasureEndpoints().Msg("no endpoint pointing to the local machine is found"));
    }

    // One path on one address may be served by one server process only.
    {
        std::map<std::string, set::StringSet> pathIPMap;
        for (const Endpoint& ep : endpoints) {
            Result<set::StringSet> ips = getHostIP(ep.HostName);
            // A host that cannot be resolved gets an empty set, which overlaps with nothing, so it
            // does not fail this check.
            set::StringSet hostIPSet = ips.ok() ? *ips : set::StringSet();
            auto it = pathIPMap.find(ep.URL.Path);
            if (it == pathIPMap.end()) {
                pathIPMap.emplace(ep.URL.Path, std::move(hostIPSet));
                continue;
            }
            if (!it->second.Intersection(hostIPSet).IsEmpty()) {
                return Error(uiErrErasureEndpoints().Msg(
                    "path '" + ep.URL.Path + "' can not be served by different port on same address"));
            }
            it->second = it->second.Union(hostIPSet);
        }
    }
    {
        set::StringSet localPathSet;
        for (const Endpoint& ep : endpoints) {
            if (!ep.IsLocal) continue;
            if (localPathSet.Contains(ep.URL.Path)) {
                return Error(uiErrErasureEndpoints().Msg(
                    "path '" + ep.URL.Path + "' cannot be served by different address on same server"));
            }
            localPathSet.Add(ep.URL.Path);
        }
    }
    // This process must serve at least one of the listed drives: with the server on 9000 and local
    // endpoints only on 9001 none would be its own. The two messages tell several local ports from
    // a single wrong one.
    if (!localPortSet.Contains(serverAddrPort)) {
        if (localPortSet.Size() > 1) {
            return Error(uiErrErasureEndpoints().Msg(
                "port number in server address must match with one of the port in local endpoints"));
        }
        return Error(
            uiErrErasureEndpoints().Msg("server address and local endpoint have different ports"));
    }

    // Every drive on this machine behind one port: plain XL on the paths.
    if (endpoints.size() == localEndpointCount && localPortSet.Size() == 1) {
        std::string addr = serverAddr;
        // Several local host names stand for possibly different addresses, so the host is dropped
        // and the server listens on all of them: ":9000".
        if (localServerHostSet.Size() > 1) addr = ":" + serverAddrPort;
        // The set of paths loses no drive here: all endpoints are local, and the check above has
        // refused a local path that occurs twice.
        Result<EndpointList> paths = NewEndpointList(pathSet.ToSlice());
        if (!paths.ok()) return paths.err();
        return CreateEndpointsResult{addr, std::move(*paths), SetupTypeXL};
    }

    // Only a setup with drives on other machines needs an address those machines can reach. When
    // all drives are local but on different ports, several processes on this machine may talk over
    // loopback.
    if (endpoints.size() != localEndpointCount) {
        for (const std::string& localServer : localServerHostSet.ToSlice()) {
            std::string host = localServer;
            if (Result<net::HostPort> hp = net::SplitHostPort(localServer); hp.ok()) host = hp->Host;
            Result<set::StringSet> ips = getHostIP(host);
            logger::FatalIf(ips.err(), "unexpected error when resolving host '%s'", host);
            const set::StringSet& hostIPs = *ips;
            const set::StringSet loopback = hostIPs.FuncMatch(
                [](const std::string& ip, const std::string&) { return isLoopbackText(ip); }, "");
            // Refused only when every address of the host is loopback; one other address is enough
            // to pass. The first test keeps an empty result from counting as all loopback.
            if (!loopback.IsEmpty() && loopback.Size() == hostIPs.Size()) {
                return Error::New("'" + localServer +
                                  "' resolves to loopback address is not allowed for distributed XL");
            }
        }
    }

    // Gives every endpoint an explicit port, so that "a" and "a:9000" become the same server when
    // hosts are counted and compared below. This has to follow the checks above, which use the
    // local flag for the whole machine; afterwards it means this process.
    for (Endpoint& ep : endpoints) {
        if (ep.URL.Port().empty()) {
            // An IPv6 literal is already in brackets (with its zone still escaped).
            const std::string& h = ep.URL.Host;
            ep.URL.Host = h.starts_with('[') && h.ends_with(']') ? h + ":" + serverAddrPort
                                                                 : net::JoinHostPort(h, serverAddrPort);
        }
        // A local drive behind another port belongs to another server process on this machine.
        if (ep.IsLocal && ep.URL.Port() != serverAddrPort) ep.IsLocal = false;
    }

    set::StringSet uniqueArgs;
    // Counts servers as host and port, not drives: 32 servers with many drives each pass, a 33rd
    // is refused.
    for (const Endpoint& ep : endpoints) uniqueArgs.Add(ep.URL.Host);
    if (uniqueArgs.Size() > kMaxServers) {
        std::vector<std::string> texts;
        for (const Endpoint& ep : endpoints) texts.push_back(ep.String());
        return Error::New("Unsupported number of endpoints (" + bracketList(texts) +
                          "), total number of servers cannot be more than " + std::to_string(kMaxServers));
    }

    // The addresses for the domain are derived from the endpoints only when none were given
    // through the environment.
    if (envPresent("VOREX_DOMAIN") && envPresent("VOREX_ETCD_ENDPOINTS") && !envPresent("VOREX_PUBLIC_IPS")) {
        updateDomainIPs(uniqueArgs);
    }
    return CreateEndpointsResult{serverAddr, std::move(endpoints), SetupTypeDistXL};
}

ServerEndpointsResult createServerEndpoints(const std::string& serverAddr,
                                            const std::vector<std::string>& args,
                                            const ResolveOptions& opts) {
    ServerEndpointsResult out;
    // Set before anything can fail, so a result with an error still carries the address that was
    // passed in.
    out.serverAddr = serverAddr;
    Result<std::vector<std::vector<std::string>>> sets = GetAllSets(args);
    if (!sets.ok()) {
        out.err = sets.err();
        return out;
    }
    Result<CreateEndpointsResult> r = CreateEndpoints(serverAddr, *sets, opts);
    if (!r.ok()) {
        out.err = r.err();
        return out;
    }
    // CreateEndpoints may have shortened the address to its port, so its version replaces the one
    // set above.
    out.serverAddr = r->serverAddr;
    out.endpoints = std::move(r->endpoints);
    out.setupType = r->setupType;
    out.setCount = static_cast<int>(sets->size());
    // The first set gives the number for all; without sets it is 0.
    out.drivesPerSet = sets->empty() ? 0 : static_cast<int>(sets->front().size());
    return out;
}

Error checkEndpointsSubOptimal(const std::vector<std::string>& args, SetupType setupType,
                               const EndpointList& endpoints) {
    if (setupType != SetupTypeDistXL) return {};
    // A running count, up for a local drive and down for a remote one. Local, remote, local,
    // remote never gets above 1 and passes; two local drives at the start reach 2 and fail. Remote
    // drives that come first offset later local ones.
    int balance = 0;
    for (const Endpoint& ep : endpoints) {
        balance += ep.IsLocal ? 1 : -1;
        if (balance >= 2) {
            return Error::New(
                "Too many disk args are local, input is in sub-optimal order. Please review input args: " +
                bracketList(args));
        }
    }
    return {};
}

// Passes the command's arguments on; they serve only as text in the error message.
Error checkEndpointsSubOptimal(cli::Context& ctx, SetupType setupType, const EndpointList& endpoints) {
    const cli::Args a = ctx.Args();
    return checkEndpointsSubOptimal(std::vector<std::string>(a.begin(), a.end()), setupType, endpoints);
}

// ---- peers -----------------------------------------------------------------

std::string GetLocalPeer(const EndpointList& endpoints) {
    set::StringSet peers;
    for (const Endpoint& ep : endpoints) {
        if (ep.Type() != EndpointTypeURL) continue;
        // After CreateEndpoints a distributed list has the local flag only on drives behind this
        // server's port, so normally a single host is left.
        if (ep.IsLocal && !ep.URL.Host.empty()) peers.Add(ep.URL.Host);
    }
    if (peers.IsEmpty()) return net::JoinHostPort(serverHost.empty() ? "127.0.0.1" : serverHost, serverPort);
    return peers.ToSlice().front();
}

std::vector<std::string> GetRemotePeers(const EndpointList& endpoints) {
    set::StringSet peers;
    for (const Endpoint& ep : endpoints) {
        if (ep.Type() != EndpointTypeURL) continue;
        // Both tests are needed: a local endpoint on another port is served by another process and
        // counts as a peer. The set lists a server with many drives once.
        if (ep.IsLocal && ep.URL.Port() == serverPort) continue;
        peers.Add(ep.URL.Host);
    }
    return peers.ToSlice();
}

set::StringSet domainIPs(const set::StringSet& endpoints) {
    set::StringSet ips;
    for (const std::string& e : endpoints) {
        std::string host;
        Result<net::HostPort> hp = net::SplitHostPort(e);
        if (hp.ok()) {
            host = hp->Host;
        } else {
            const net::AddrError* ae = hp.err().As<net::AddrError>();
            // An entry without a port is used whole as the host; one that is malformed in another
            // way is skipped, as is a host that does not resolve.
            if (ae == nullptr || ae->Err != net::missingPort) continue;
            host = e;
        }
        Result<set::StringSet> r = getHostIP(host);
        if (r.ok()) ips = ips.Union(*r);
    }
    // Loopback addresses are dropped, because on another machine they would lead back to that
    // machine.
    return ips.FuncMatch([](const std::string& ip, const std::string&) { return !isLoopbackText(ip); }, "");
}

void updateDomainIPs(const set::StringSet& endpoints) {
    // Replaces the whole set, so addresses from an earlier call do not linger.
    bucketDomainIPs = domainIPs(endpoints);
}

}  // namespace vorex
