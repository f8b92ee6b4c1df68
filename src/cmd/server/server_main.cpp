/*
 * Brings a node up in one long fixed sequence that ends in the signal loop. Argument handling
 * fills the process-wide values (address, endpoints, set geometry, mode flags) that later steps
 * read, so it comes before the TLS checks, the locking and the object layer. The HTTP server
 * starts before the object layer is built, since nodes of a distributed setup reach each other's
 * drives through it. Configuration, identity and policy setup follow because they need the object
 * layer. Unusable settings end the process, while failures to raise process limits or to set up
 * notifications are only logged.
 */
#include "cmd/server/server_main.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_detail.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/admin/admin_heal_handlers.h"
#include "cmd/api/bucket_handlers.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/node_auth.h"
#include "cmd/cache/cache_objects.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_settings.h"
#include "cmd/config/config_sys.h"
#include "cmd/crypto/kms.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/heal/background_heal.h"
#include "cmd/http/server.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/lock_rest_client.h"
#include "cmd/nslock/lock_rest_server.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_services.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/server/certs.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/routers.h"
#include "cmd/server/server_env.h"
#include "cmd/server/server_flags.h"
#include "cmd/server/server_signals.h"
#include "cmd/server/server_startup_msg.h"
#include "cmd/server/update_check.h"
#include "cmd/sets/startup_wait.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/util/http_stats.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"

namespace vorex {

std::string serverAddress;
int erasureSetCount = 0;
Time serverStartTime;

namespace {

constexpr size_t kServerMaxArgs = 32;

// Double braces are placeholders for the command-line library, while single ones, as in
// DIR{1...64}, are plain text. Line breaks and indentation are part of the output.
const char* const kServerHelpTemplate = R"(NAME:
  {{.HelpName}} - {{.Usage}}

USAGE:
  {{.HelpName}} {{if .VisibleFlags}}[FLAGS] {{end}}DIR1 [DIR2..]
  {{.HelpName}} {{if .VisibleFlags}}[FLAGS] {{end}}DIR{1...64}

DIR:
  DIR points to a directory on a filesystem. When you want to combine
  multiple drives into a single large system, pass one directory per
  filesystem separated by space. You may also use a '...' convention
  to abbreviate the directory arguments. Remote directories in a
  distributed setup are encoded as HTTP(s) URIs.
{{if .VisibleFlags}}
FLAGS:
  {{range .VisibleFlags}}{{.}}
  {{end}}{{end}}
ENVIRONMENT VARIABLES:
  ACCESS:
     VOREX_ACCESS_KEY: Custom username or access key of minimum 3 characters in length.
     VOREX_SECRET_KEY: Custom password or secret key of minimum 8 characters in length.

  BROWSER:
     VOREX_BROWSER: To disable web browser access, set this value to "off".

  CACHE:
     VOREX_CACHE_DRIVES: List of mounted drives or directories delimited by ";".
     VOREX_CACHE_EXCLUDE: List of cache exclusion patterns delimited by ";".
     VOREX_CACHE_EXPIRY: Cache expiry duration in days.
     VOREX_CACHE_MAXUSE: Maximum permitted usage of the cache in percentage (0-100).

  DOMAIN:
     VOREX_DOMAIN: To enable virtual-host-style requests, set this value to the server's domain name.

  WORM:
     VOREX_WORM: To turn on Write-Once-Read-Many in server, set this value to "on".

  BUCKET-DNS:
     VOREX_DOMAIN:    To enable bucket DNS requests, set this value to the server's domain name.
     VOREX_PUBLIC_IPS: To enable bucket DNS requests, set this value to a list of the server's public IP addresses.
     VOREX_ETCD_ENDPOINTS: To enable bucket DNS requests, set this value to a list of etcd endpoints delimited by ",".

  KMS:
     VOREX_SSE_VAULT_ENDPOINT: To enable Vault as KMS, set this value to the Vault endpoint.
     VOREX_SSE_VAULT_APPROLE_ID: To enable Vault as KMS, set this value to the Vault AppRole ID.
     VOREX_SSE_VAULT_APPROLE_SECRET: To enable Vault as KMS, set this value to the Vault AppRole Secret ID.
     VOREX_SSE_VAULT_KEY_NAME: To enable Vault as KMS, set this value to the Vault encryption key-ring name.

EXAMPLES:
  1. Start the server on a local directory.
     $ {{.HelpName}} /home/shared

  2. Start the server bound to a specific ADDRESS:PORT.
     $ {{.HelpName}} --address 192.168.1.101:9000 /home/shared

  3. Start the server and enable virtual-host-style requests.
     $ export VOREX_DOMAIN=storage.example.com
     $ {{.HelpName}} --address storage.example.com:9000 /home/shared

  4. Start an erasure-coded server on 64 drives.
     $ {{.HelpName}} /mnt/export{1...64}

  5. Start a distributed erasure-coded server on 32 nodes with 32 drives each.
     $ export VOREX_ACCESS_KEY=example-access
     $ export VOREX_SECRET_KEY=example-secret-key
     $ {{.HelpName}} http://node{1...32}.example.com/mnt/export{1...32}

  6. Start the server with edge caching enabled.
     $ export VOREX_CACHE_DRIVES="/mnt/drive1;/mnt/drive2;/mnt/drive3;/mnt/drive4"
     $ export VOREX_CACHE_EXCLUDE="bucket1/*;*.png"
     $ export VOREX_CACHE_EXPIRY=40
     $ export VOREX_CACHE_MAXUSE=80
     $ {{.HelpName}} /home/shared

  7. Start the server with key management through Vault.
     $ export VOREX_SSE_VAULT_APPROLE_ID=example-role-id
     $ export VOREX_SSE_VAULT_APPROLE_SECRET=example-secret-id
     $ export VOREX_SSE_VAULT_ENDPOINT=https://vault.example.com:8200
     $ export VOREX_SSE_VAULT_KEY_NAME=example-key
     $ {{.HelpName}} /home/shared
)";

std::vector<cli::Flag> serverCommandFlags() {
    std::vector<cli::Flag> flags = serverFlags();
    flags.insert(flags.end(), globalFlags().begin(), globalFlags().end());
    return flags;
}

// The credential of a legacy configuration document; invalid when it has none.
Result<auth::Credentials> serverLoadLegacyCredential(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Error(SysError("open", path, errno));
    std::stringstream buf;
    buf << in.rdbuf();
    nlohmann::json doc = ParseJSON(buf.str());
    if (doc.is_discarded() || !doc.is_object()) return Error::New("unable to parse " + path);
    auth::Credentials cred;
    // A document without a credential object is no error: the default-constructed credential goes
    // back and its validity is left to the caller. A missing key inside the object becomes an
    // empty string.
    if (auto c = doc.find("credential"); c != doc.end() && c->is_object()) {
        cred.AccessKey = c->value("accessKey", "");
        cred.SecretKey = c->value("secretKey", "");
        cred.Status = "enabled";
    }
    return cred;
}

// Takes the owner's keys from the legacy document when the environment gave none in distributed
// mode. It returns only if ownerCredential then holds a valid pair; otherwise start-up ends with
// the missing-credentials error.
void serverLoadLegacyOwnerCredential() {
    const std::string dir = configDir.Get();
    Result<auth::Credentials> cred = serverLoadLegacyCredential(dir + "/config.json");
    // The deprecated name is tried only when config.json does not exist. A document that is there
    // but malformed does not fall through to the second one.
    if (!cred.ok() && errnoOf(cred.err()) == ENOENT) {
        cred = serverLoadLegacyCredential(dir + "/config.json.deprecated");
    }
    if (cred.ok()) ownerCredential.store(std::make_shared<const auth::Credentials>(*cred));
    // Checks what ownerCredential holds now rather than the document just read: when neither could
    // be loaded, the value from before this call decides.
    if (ownerCredential.load()->IsValid()) {
        logger::Info(
            "Supplying credentials from your 'config.json' is **DEPRECATED**, Access key and Secret key in "
            "distributed server mode is expected to be specified with environment variables VOREX_ACCESS_KEY "
            "and VOREX_SECRET_KEY. This approach will become mandatory in future releases, please migrate to "
            "this approach soon.");
        return;
    }
    logger::Fatal(uiErrServerCredentialsMissing(), "Unable to initialize the server in distributed mode");
}

// The owner's keys as the node-to-node services sign and check them, read per request.
OwnerCredentials serverOwnerCredentials() {
    const auth::Credentials cred = GetCredential();
    return OwnerCredentials{cred.AccessKey, cred.SecretKey};
}

std::string serverEndpointListText(const EndpointList& endpoints) {
    std::vector<std::string> words;
    for (const Endpoint& ep : endpoints) words.push_back(ep.String());
    return "[" + Join(words, " ") + "]";
}

// This node's lock table served to the others, and the lock coordinator over
// every node's table.
std::shared_ptr<lockRESTServer> serverInitDistributedLocking() {
    LockRESTServerOptions serverOpts;
    serverOpts.credentials = serverOwnerCredentials;
    serverOpts.serviceDone = serviceDone;
    LokraNodes nodes = newLokraNodes(serverEndpoints, newLockRESTClientOptions(serverOwnerCredentials), serverOpts);
    auto coordinator = lokra::Lokra::New(nodes.lockers, nodes.ownNode);
    if (!coordinator.ok()) {
        logger::Fatal(coordinator.err(), "Unable to initialize distributed locking on %s",
                      serverEndpointListText(serverEndpoints));
    }
    setClusterLockCoordinator(*coordinator);
    return nodes.server;
}

// The first number is the soft limit, the second the hard one. An unlimited value passes through
// as RLIM_INFINITY, the largest number, so taking a minimum with it still works.
Result<std::pair<uint64_t, uint64_t>> serverGetRlimit(int resource, const char* name) {
    struct rlimit rl {};
    if (::getrlimit(resource, &rl) != 0) return Error(SysError("getrlimit", name, errno));
    return std::pair<uint64_t, uint64_t>{rl.rlim_cur, rl.rlim_max};
}

// Writes the value to both the soft and the hard limit. Callers pass the current hard limit, which
// needs no privilege: 1024 soft and 4096 hard become 4096 and 4096. A lower value would also lower
// the hard limit, which an unprivileged process cannot raise again.
Error serverSetRlimit(int resource, const char* name, uint64_t value) {
    struct rlimit rl {};
    rl.rlim_cur = value;
    rl.rlim_max = value;
    if (::setrlimit(resource, &rl) != 0) return SysError("setrlimit", name, errno);
    return {};
}

}  // namespace

cli::Command serverCmd() {
    cli::Command c;
    c.Name = "server";
    c.Usage = "start object storage server";
    c.Flags = serverCommandFlags();
    c.Action = [](cli::Context& ctx) { serverMain(ctx); };
    c.CustomHelpTemplate = kServerHelpTemplate;
    return c;
}

cli::Command gatewayCmd() {
    cli::Command c;
    c.Name = "gateway";
    c.Usage = "start object storage gateway";
    c.Flags = serverCommandFlags();
    return c;
}

bool endpointsPresent(cli::Context& ctx) {
    return std::getenv("VOREX_ENDPOINTS") != nullptr || ctx.NArg() > 0;
}

uint64_t threadLimitFor(uint64_t kernelMax) {
    // Multiplies before dividing, so the result is the whole part of 90 percent: 20000 gives
    // 18000, while 11112 gives 10000, which is not above the threshold and so returns 0. The first
    // value to pass is 11113, giving 10001.
    const uint64_t limit = kernelMax * 90 / 100;
    return limit > 10000 ? limit : 0;
}

Result<uint64_t> GetMaxThreads(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Error(SysError("open", path, errno));
    std::stringstream buf;
    buf << in.rdbuf();
    // The kernel ends the number with a newline, which has to go before parsing. Text that is not
    // a decimal number comes back as the parse error.
    auto n = ParseUint(TrimSpace(buf.str()), 10, 64);
    if (!n.ok()) return n.err();
    return *n;
}

Result<std::pair<uint64_t, uint64_t>> GetMaxOpenFileLimit() {
    return serverGetRlimit(RLIMIT_NOFILE, "RLIMIT_NOFILE");
}

Result<std::pair<uint64_t, uint64_t>> GetMaxMemoryLimit() {
    return serverGetRlimit(RLIMIT_AS, "RLIMIT_AS");
}

Error setThreadLimit(uint64_t limit) {
    auto cur = serverGetRlimit(RLIMIT_NPROC, "RLIMIT_NPROC");
    if (!cur.ok()) return cur.err();
    // The hard limit is the system's to set: the number stays below it.
    const uint64_t want = std::min<uint64_t>(limit, cur->second);
    // Skips the system call when nothing would change. The soft limit can move either way: with a
    // wanted 18000, a hard limit of 12000 gives 12000, while soft and hard limits of 60000 bring
    // the soft one down to 18000.
    if (cur->first == want) return {};
    struct rlimit rl {};
    rl.rlim_cur = want;
    rl.rlim_max = cur->second;
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0) return SysError("setrlimit", "RLIMIT_NPROC", errno);
    return {};
}

Error setMaxResources() {
    // The task pool starts threads on demand and has no cap of its own: the
    // cap on threads is the kernel's RLIMIT_NPROC (counted per user, the
    // nearest the system has to a per-process thread limit). Its failure
    // leaves the other limits to be set.
    Error threadErr;
    if (auto maxThreads = GetMaxThreads(); maxThreads.ok()) {
        if (const uint64_t limit = threadLimitFor(*maxThreads); limit > 0) threadErr = setThreadLimit(limit);
    }
    auto files = GetMaxOpenFileLimit();
    if (!files.ok()) return files.err();
    // A failure from here on is returned at once and takes the place of an earlier thread error,
    // which is reported only when the other two limits succeed.
    if (Error err = serverSetRlimit(RLIMIT_NOFILE, "RLIMIT_NOFILE", files->second)) return err;
    auto mem = GetMaxMemoryLimit();
    if (!mem.ok()) return mem.err();
    if (Error err = serverSetRlimit(RLIMIT_AS, "RLIMIT_AS", mem->second)) return err;
    return threadErr;
}

void serverHandleCmdArgs(cli::Context& ctx) {
    handleCommonCmdArgs(ctx);
    logger::FatalIf(CheckLocalServerAddr(addressFlagValue), "Unable to validate passed arguments");

    const cli::Args cmdArgs = ctx.Args();
    if (cmdArgs.size() > kServerMaxArgs) {
        logger::Fatal(uiErrErasureEndpoints().Msg(
                          "Invalid total number of endpoints (%d) passed, supported upto 32 unique arguments",
                          static_cast<int>(cmdArgs.size())),
                      "Unable to validate passed endpoints");
    }
    std::vector<std::string> endpointArgs(cmdArgs.begin(), cmdArgs.end());
    // VOREX_ENDPOINTS replaces the command-line endpoints as a whole; the two are not merged. A
    // value without any words leaves the arguments in force.
    if (const char* env = std::getenv("VOREX_ENDPOINTS")) {
        std::vector<std::string> words = Fields(env);
        if (!words.empty()) endpointArgs = std::move(words);
    }

    ServerEndpointsResult r = createServerEndpoints(addressFlagValue, endpointArgs);
    logger::FatalIf(r.err, "Invalid command line arguments");
    // These values are the base for later start-up steps: the object layer, the locking and the
    // handler are built from them, so none of those may run before this point.
    serverAddress = r.serverAddr;
    serverEndpoints = r.endpoints;
    erasureSetCount = r.setCount;
    erasureSetDriveCount = static_cast<uint64_t>(r.drivesPerSet);

    logger::LogIf(Context::Background(), checkEndpointsSubOptimal(ctx, r.setupType, serverEndpoints));

    // The address is split after createServerEndpoints has settled it. The port is probed before
    // the HTTP server exists, so a port in use ends start-up here instead of later in the server's
    // own task.
    net::HostPort hp = mustSplitHostPort(serverAddress);
    serverHost = hp.Host;
    serverPort = hp.Port;
    logger::FatalIf(checkPortAvailability(serverHost, serverPort), "Unable to start the server");

    // Distributed implies erasure: DistXL sets both flags and XL only the first, so code that
    // tells the three modes apart has to test the distributed flag first.
    isErasureMode = r.setupType == SetupType::XL || r.setupType == SetupType::DistXL;
    isDistributedErasure = r.setupType == SetupType::DistXL;
    // This node's name towards its peers: the server information, the lock
    // report and trace records carry it.
    if (isDistributedErasure) localPeerAddress.Store(GetLocalPeer(serverEndpoints));
}

Result<std::shared_ptr<ObjectLayer>> newObjectLayer(const EndpointList& endpoints) {
    if (endpoints.size() == 1) {
        FSObjectsOptions opts;
        opts.serviceDone = serviceDone;
        opts.httpRequestsInFlight = [] {
            // Looked up at call time and copied, so the server stays alive during the count;
            // before it exists the answer is 0.
            std::shared_ptr<httpserver::Server> s = runningHTTPServer;
            return s ? static_cast<int>(s->GetRequestCount()) : 0;
        };
        auto fs = NewFSObjectLayer(endpoints[0].URL.Path, std::move(opts));
        if (!fs.ok()) return fs.err();
        return std::shared_ptr<ObjectLayer>(*fs);
    }
    // Remote drives speak https exactly when this server does.
    waitForFormatXLOptions waitOpts;
    waitOpts.remote = newStorageRESTClientOptions(serverOwnerCredentials);
    // In a distributed setup this reaches drives on other nodes, so it depends on their HTTP
    // servers being up, as they depend on this one.
    auto format = waitForFormatXL(Context::Background(), endpoints[0].IsLocal, endpoints, erasureSetCount,
                                  static_cast<int>(erasureSetDriveCount), waitOpts);
    if (!format.ok()) return format.err();
    xlSetsOptions opts;
    opts.serviceDone = serviceDone;
    opts.healSoon.emplace();
    opts.unformattedDriveFound = requestFreshDriveHeal;
    opts.remote = newStorageRESTClientOptions(serverOwnerCredentials);
    // The geometry comes from the format that the wait returned, not from the command line. A
    // format with 4 sets of 16 drives gives 4 and 16; the first set's size stands for the others,
    // and the guard avoids indexing an empty list.
    const int setCount = static_cast<int>(format->XL.Sets.size());
    const int drivesPerSet = setCount > 0 ? static_cast<int>(format->XL.Sets[0].size()) : 0;
    return newXLSets(endpoints, *format, setCount, drivesPerSet, opts);
}

void serverMain(cli::Context& ctx) {
    // 1.
    const cli::Args args = ctx.Args();
    // Help asked for as an argument also ends with exit code 1. The exit after the call keeps
    // serverMain from returning, which its declaration rules out.
    if (!args.empty() && args[0] == "help") {
        cli::ShowCommandHelpAndExit(ctx, "server", 1);
        std::exit(1);
    }
    if (!endpointsPresent(ctx)) {
        // The help, then what is wrong with this command line.
        ignoreError(cli::ShowCommandHelp(ctx, "server"), "the message below says what is missing");
        logger::Fatal(uiErrServerDirectoryMissing(), "Unable to start the server");
        std::exit(1);
    }
    // 2.
    registerOSSignals();
    // Stays suspended until the object layer exists; the matching Resume comes after the check of
    // newObjectLayer's result.
    logger::Suspend();
    // 3.
    serverHandleCmdArgs(ctx);
    // 4.
    Result<TLSConfigResult> tls = getTLSConfig();
    logger::FatalIf(tls.err(), "Unable to load the TLS configuration");
    publicCertificates = tls->certs;
    certificateWatcher = tls->watcher;
    tlsEnabled = tls->tlsEnabled;
    std::shared_ptr<const http::ServerTLS> serverTLS;
    // Without a watcher serverTLS stays null. With one, the certificate is fetched through the
    // watcher's callback, and the stop function holds its own reference so that the shutdown code
    // can call it later.
    if (certificateWatcher) {
        certificateWatchStop = [w = certificateWatcher] { w->Stop(); };
        auto st = httpserver::NewServerTLS(certificateWatcher->Callback());
        logger::FatalIf(st.err(), "Unable to load the TLS configuration");
        serverTLS = *st;
    }
    // 5.
    RootCAsResult roots = getRootCAs(certsCADir.Get());
    if (roots.err) logger::Fatal(roots.err, "Failed to read root CAs (%s)", roots.err.Message());
    rootCAPool.Store(std::move(roots.pool));
    // 6.
    serverHandleEnvVars();
    // 7.
    if (isDistributedErasure.load()) {
        // The first endpoint's scheme stands for the whole list. Peers use it to call this node,
        // so a server with TLS behind http endpoints, or without it behind https ones, could not
        // be reached; both mismatches are fatal.
        const bool https = serverEndpoints[0].URL.Scheme == "https";
        if (https && !tlsEnabled) logger::Fatal(uiErrHTTPSWithoutCertificate(), "Unable to start the server");
        if (!https && tlsEnabled) logger::Fatal(uiErrHTTPWithCertificate(), "Unable to start the server");
    }
    // 8.
    if (!quietMode.load()) {
        // The distributed flag is tested first because isErasureMode is set in that mode too.
        checkUpdate(isDistributedErasure.load() ? modeServerDistXL
                    : isErasureMode.load()      ? modeServerXL
                                                : modeServerFS);
    }
    // 9.
    if (isDistributedErasure.load() && !credentialsFromEnv.load()) serverLoadLegacyOwnerCredential();
    // 10.
    logger::LogIf(Context::Background(), setMaxResources());
    // The admin and peer service routes hand their signals to the main loop.
    {
        // Works on a copy of the current services and puts it back whole, so fields set elsewhere
        // are kept. The healing step further down adds its status function the same way.
        peerRESTServices ps = *currentPeerRESTServices();
        ps.serviceSignal = [](const std::string& sig) { (void)serviceSignals.Send(sig); };
        ps.serviceDone = serviceDone;
        setPeerRESTServices(std::move(ps));
    }
    // 11.
    distXLServices services;
    if (isDistributedErasure.load()) {
        services.lockServer = serverInitDistributedLocking();
        services.storage.credentials = serverOwnerCredentials;
        initPeerRESTAtStartup(serverEndpoints, [](const std::string& sig) { (void)serviceSignals.Send(sig); });
        initIdentityPeersAtStartup();
    }
    // 12.
    initNSLock(isDistributedErasure.load());
    // 13.
    if (isErasureMode.load()) {
        // The heal states are in place before the handler is configured and the server starts, so
        // a heal request cannot arrive ahead of them.
        setHealInternalError(healInternalAPIError);
        setAdminHealState(initHealState(serviceDone));
        setBackgroundHealState(initHealState(serviceDone));
    }
    // 14.
    Result<http::Handler> handler = configureServerHandler(serverEndpoints, services);
    if (!handler.ok()) {
        logger::Fatal(uiErrUnexpected(handler.err()), "Unable to configure one of server's RPC services");
    }
    // 15.
    std::shared_ptr<httpserver::Server> server =
        httpserver::NewServer({serverAddress}, criticalErrorHandler(*handler), serverTLS);
    // Set before Start, which runs in another task: the byte counters and runningHTTPServer must
    // be in place before the first connection.
    server->UpdateBytesReadFunc = [](int64_t n) { connectionStats.incInputBytes(n); };
    server->UpdateBytesWrittenFunc = [](int64_t n) { connectionStats.incOutputBytes(n); };
    runningHTTPServer = server;
    // Whatever Start returns is sent to the queue that handleSignals reads, so a server that ends
    // by itself, with an error or without, brings the process down. The task holds its own
    // reference to the server.
    go([server] { (void)httpServerErrorQueue.Send(server->Start()); });
    // 16.
    Result<std::shared_ptr<ObjectLayer>> obj = newObjectLayer(serverEndpoints);
    // 17.
    logger::SetDeploymentID(clusterDeploymentID.Get());
    // 18.
    if (!obj.ok()) {
        // The HTTP server has been started before the object layer was built, so it and the
        // certificate watcher are stopped before the fatal exit.
        if (certificateWatchStop) certificateWatchStop();
        (void)server->Shutdown();
        logger::Fatal(obj.err(), "Unable to initialize backend");
    }
    std::shared_ptr<ObjectLayer> objLayer = *obj;
    // 19.
    if (bucketDNSStore.load()) initFederatorBackend(objLayer);
    // 20.
    logger::Resume();
    // 21.
    configStartup cs;
    cs.layout = erasureLayout{isErasureMode.load(), static_cast<int>(erasureSetDriveCount)};
    cs.configDir = configDir.Get();
    cs.etcd = etcdClient;
    // The cache step further down reads activeServerConfig, so the configuration has to be
    // initialised first.
    logger::FatalIf(ConfigSys{}.Init(objLayer.get(), cs), "Unable to initialize config system");
    // 22.
    loadLoggers();
    // 23.
    CacheConfig cacheCfg;
    // Environment settings win as a whole and are not mixed with the configured ones. Configured
    // drives go through parseCacheDrives first, which can refuse them; the environment's list is
    // used as it stands.
    if (cacheFromEnv.load()) {
        cacheCfg.Drives = cacheDrives.Get();
        cacheCfg.Expiry = cacheExpiryDays.load();
        cacheCfg.MaxUse = cacheMaxUsePercent.load();
        cacheCfg.Exclude = cacheExcludes.Get();
    } else if (auto cfg = activeServerConfig.load()) {
        cacheCfg = cfg->Cache;
        auto drives = parseCacheDrives(cacheCfg.Drives);
        if (!drives.ok()) logger::Fatal(drives.err(), "Unable to initialize disk caching");
        cacheCfg.Drives = std::move(*drives);
    }
    if (!cacheCfg.Drives.empty()) {
        auto cacheLayer = newServerCacheObjects(cacheCfg);
        if (!cacheLayer.ok()) logger::Fatal(cacheLayer.err(), "Unable to initialize disk caching");
        setCacheObjectLayer(std::move(*cacheLayer));
    }
    // 24.
    IAMSys::Options iamOpts;
    iamOpts.etcdClient = etcdClient;
    std::shared_ptr<IAMSys> iam = IAMSys::New(std::move(iamOpts));
    // The store is set before Init, and a failed Init is fatal, so start-up cannot carry on with a
    // store that did not load.
    setIdentityStore(iam);
    logger::FatalIf(iam->Init(Context::Background(), objLayer), "Unable to initialize IAM system");
    // 25.
    auto policies = std::make_shared<PolicySys>();
    bucketPolicyStore.store(policies);
    logger::FatalIf(policies->Init(objLayer), "Unable to initialize policy system");
    // 26.
    logger::LogIf(Context::Background(), initNotificationSysAtStartup(objLayer, serverEndpoints));
    // 27.
    if (crypto::serverKMSSettings()->AutoEncryption && !objLayer->IsEncryptionSupported()) {
        logger::Fatal(Error::New("Invalid KMS configuration"),
                      "auto-encryption is enabled but server does not support encryption");
    }
    // 28.
    if (isErasureMode.load()) {
        healingEnv env;
        env.requestsInFlight = [] {
            std::shared_ptr<httpserver::Server> s = runningHTTPServer;
            return s ? s->GetRequestCount() : 0;
        };
        env.stop = serviceDone;
        // Without a fan-out there is nobody to tell. Otherwise each peer's error is logged with
        // that peer's address and the loop goes on, so one failure does not hide another; nothing
        // is returned to the healing code.
        env.reloadPeerFormats = [](bool dryRun) {
            std::shared_ptr<peerFanOut> fanOut = globalPeerFanOut();
            if (!fanOut) return;
            for (const NotificationPeerErr& e : fanOut->ReloadFormat(dryRun)) {
                if (!e.Err) continue;
                auto info = logger::NewReqInfo({}, {{"peerAddress", e.Host.String()}});
                logger::LogIf(logger::SetReqInfo(Context::Background(), info), e.Err);
            }
        };
        // Created before the three calls below so that they are given the same signal.
        env.bgSequenceReady = std::make_shared<Signal>();
        initBackgroundHealing(env);
        initDailyHeal(env);
        initDailySweeper(env);
        // Overwrites that a crash cut short may have left a name free and its
        // previous object aside on this node's drives: each such name is
        // settled once the cluster answers.
        if (auto sets = std::dynamic_pointer_cast<xlSets>(objLayer)) {
            // Runs in its own task so that start-up does not wait for the sweep, which takes the
            // sets one after the other. The captured pointer keeps them alive meanwhile.
            go([sets] {
                for (const auto& set : sets->sets) set->sweepSetAside(Context::Background());
            });
        }
        peerRESTServices ps = *currentPeerRESTServices();
        ps.backgroundHealStatus = []() -> Result<BgHealState> { return getLocalBackgroundHealStatus(); };
        setPeerRESTServices(std::move(ps));
    }
    // 29.
    setObjectLayer(objLayer);
    // 30.
    printStartupMessage(getAPIEndpoints());
    // 31.
    serverStartTime = UTCNow();
    publishServerStartTime(serverStartTime);
    // 32.
    handleSignals();
}

}  // namespace vorex
