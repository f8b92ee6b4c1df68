/*
 * Turns environment variables into process-wide settings, then separately starts the log targets.
 * serverHandleEnvVars runs handleCommonEnvVars, which deals with credentials and the browser
 * switch itself and calls one helper for each larger area. The helpers pass results on through
 * globals, so their order matters: the bucket DNS store is built from the etcd client and domain
 * lists that earlier helpers left behind. Many variables count as unset when empty, but the etcd,
 * domain, public address and logger ones act on existence alone. Code after a logger::Fatal call
 * relies on that call not returning.
 */
#include "cmd/server/server_env.h"

#include <cstdlib>

#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/cache_config.h"
#include "cmd/config/compression.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_settings.h"
#include "cmd/config/storage_class.h"
#include "cmd/crypto/vault.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/target/console/console.h"
#include "cmd/logger/target/http/http.h"
#include "cmd/util/bool_flag.h"
#include "cmd/util/profiler.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"
#include "cmd/util/utils.h"
#include "pkg/auth/credentials.h"
#include "pkg/dns/etcd_dns.h"
#include "pkg/etcd/client.h"
#include "pkg/handlers/source_ip.h"
#include "pkg/net/ip.h"
#include "pkg/net/resolver.h"

namespace vorex {

// True once VOREX_BROWSER held a valid value, whether that value switched the browser on or off.
std::atomic<bool> browserFromEnv{false};
std::atomic<bool> updateCommandOff{false};
std::shared_ptr<etcd::Client> etcdClient;

namespace {

// The name is copied into a string because getenv needs a terminating zero, which a string_view
// does not promise. A variable that exists but is empty gives an empty string, not nullopt.
std::optional<std::string> processLookup(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The list form of the messages: "[a b c]".
std::string wordList(const std::vector<std::string>& words) {
    return "[" + Join(words, " ") + "]";
}

// Connects to etcd when VOREX_ETCD_ENDPOINTS exists; otherwise etcdClient stays as it is. The
// parsed URLs serve only to check the list and find the scheme, and the client receives the
// original strings.
void handleEtcd(const environment& env) {
    auto endpoints = env.Lookup("VOREX_ETCD_ENDPOINTS");
    if (!endpoints) return;
    std::vector<std::string> urls = Split(*endpoints, ",");
    bool secure = false;
    for (const auto& u : urls) {
        auto parsed = ParseURL(u);
        if (!parsed.ok()) logger::Fatal(parsed.err(), "Unable to initialize etcd with %s", wordList(urls));
        if (parsed->Scheme == "https") secure = true;
    }
    etcd::Config cfg;
    cfg.Endpoints = urls;
    cfg.DialTimeout = std::chrono::seconds(30);
    cfg.KeepAlive = std::chrono::seconds(30);
    if (secure) {
        cfg.TLS.RootCAsPEM = rootCAPool.Get();
        auto cert = env.Lookup("VOREX_ETCD_CLIENT_CERT");
        auto key = env.Lookup("VOREX_ETCD_CLIENT_CERT_KEY");
        // A client certificate needs both variables. If just one exists, neither path is set.
        if (cert && key) {
            // Named, not read: the pair is loaded at every hand-shake (a
            // renewed certificate is picked up), and a pair that cannot be
            // loaded fails that hand-shake.
            cfg.TLS.CertFile = *cert;
            cfg.TLS.KeyFile = *key;
        }
    }
    auto client = etcd::Client::New(std::move(cfg));
    if (!client.ok()) logger::Fatal(client.err(), "Unable to initialize etcd with %s", wordList(urls));
    // Assigned only after the client was made. handleBucketDNSStore later takes a null pointer
    // here to mean that there is no etcd.
    etcdClient = std::move(*client);
}

// Fills the two inputs of the bucket DNS store that do not come from etcd: the domains, then the
// public addresses.
void handleDomains(const environment& env) {
    if (auto domains = env.Lookup("VOREX_DOMAIN")) {
        // New names are appended to those already stored. The list is stored once, after the loop,
        // so a bad word leaves the old list untouched.
        std::vector<std::string> list = bucketDomains.Get();
        for (const auto& word : Split(*domains, ",")) {
            if (!isValidDomainName(word)) {
                logger::Fatal(uiErrDomainValue().Msg("Unknown value `%s`", word),
                              "Invalid VOREX_DOMAIN value in environment variable");
            }
            list.push_back(word);
        }
        bucketDomains.Store(std::move(list));
    }

    if (auto ips = env.Lookup("VOREX_PUBLIC_IPS")) {
        // A set, so an address that is listed twice, or both listed and resolved from a host name,
        // is kept once.
        set::StringSet addrs;
        for (const auto& word : Split(*ips, ",")) {
            if (net::IsIP(word)) {
                addrs.Add(word);
                continue;
            }
            auto resolved = net::LookupHost(word);
            if (!resolved.ok()) {
                logger::Fatal(
                    resolved.err(),
                    "Unable to initialize Vorex server with [%s] invalid entry found in VOREX_PUBLIC_IPS",
                    word);
            }
            // A host name may resolve to several addresses, and each of them is added.
            for (auto& a : *resolved) addrs.Add(std::move(a));
        }
        updateDomainIPs(addrs);
    } else {
        // Without the variable, this machine's own IPv4 addresses stand in as the public ones.
        updateDomainIPs(localIPv4Set);
    }
}

// The reverse proxies whose forwarding headers are believed: addresses,
// comma-separated; none without the variable.
void handleTrustedProxies(const environment& env) {
    auto v = env.Lookup("VOREX_TRUSTED_PROXIES");
    if (!v || v->empty()) return;
    std::vector<std::string> hosts;
    for (const auto& word : Split(*v, ",")) {
        const std::string host(TrimSpace(word));
        if (!net::IsIP(host)) {
            logger::Fatal(Error::New("Unknown value `" + host + "`"),
                          "Invalid VOREX_TRUSTED_PROXIES value in environment variable");
        }
        hosts.push_back(host);
    }
    // Reached only when the whole list has passed, so a partly checked list is never installed.
    handlers::SetTrustedProxies(std::move(hosts));
}

// The bucket DNS store of federation: with domains, public addresses and an
// etcd connection. The store keeps references to its domains and addresses,
// so they live here for the life of the process.
void handleBucketDNSStore() {
    static std::vector<std::string> dnsDomains;
    static set::StringSet dnsIPs;
    // Must run after handleEtcd and handleDomains, which set the three values tested below. If one
    // of them is missing, bucketDNSStore is left alone and start-up goes on without an error.
    dnsDomains = bucketDomains.Get();
    dnsIPs = bucketDomainIPs;
    if (dnsDomains.empty() || dnsIPs.IsEmpty() || !etcdClient) return;
    auto store = dns::NewCoreDNS(dnsDomains, dnsIPs, serverPort, etcdClient);
    if (!store.ok()) logger::Fatal(store.err(), "Unable to initialize DNS config for %s.", wordList(dnsDomains));
    bucketDNSStore.store(std::move(*store));
}

// Handles the four cache variables independently: one that is absent or empty leaves its setting
// as it was.
void handleCache(const environment& env) {
    if (auto v = env.Lookup("VOREX_CACHE_DRIVES"); v && !v->empty()) {
        auto drives = parseCacheDrives(Split(*v, ";"));
        if (!drives.ok()) logger::Fatal(drives.err(), "Unable to parse VOREX_CACHE_DRIVES value (%s)", *v);
        cacheDrives.Store(std::move(*drives));
        // Only the drives mark the cache as coming from the environment; the exclude, expiry and
        // maximum-use variables do not set this flag.
        cacheFromEnv = true;
    }
    if (auto v = env.Lookup("VOREX_CACHE_EXCLUDE"); v && !v->empty()) {
        auto excludes = parseCacheExcludes(Split(*v, ";"));
        if (!excludes.ok())
            logger::Fatal(excludes.err(), "Unable to parse VOREX_CACHE_EXCLUDE value (`%s`)", *v);
        cacheExcludes.Store(std::move(*excludes));
    }
    if (auto v = env.Lookup("VOREX_CACHE_EXPIRY"); v && !v->empty()) {
        // The 32-bit limit makes larger numbers a parse error, so the cast to int below cannot cut
        // off digits.
        auto n = ParseInt(*v, 10, 32);
        if (!n.ok())
            logger::Fatal(uiErrCacheExpiryValue(n.err()), "Unable to parse VOREX_CACHE_EXPIRY value (`%s`)",
                          *v);
        cacheExpiryDays = static_cast<int>(*n);
    }
    if (auto v = env.Lookup("VOREX_CACHE_MAXUSE"); v && !v->empty()) {
        auto n = ParseInt(*v, 10, 32);
        if (!n.ok())
            logger::Fatal(uiErrCacheMaxUseValue(n.err()), "Unable to parse VOREX_CACHE_MAXUSE value (`%s`)",
                          *v);
        // Outside 1 to 100 the cache would never fill or always be full.
        if (*n >= 1 && *n <= 100) cacheMaxUsePercent = static_cast<int>(*n);
    }
}

// Reads both classes first and checks them afterwards, because validateParity judges the two
// parities as a pair. Outside erasure mode the variables are not even looked up.
void handleStorageClasses(const environment& env) {
    if (!isErasureMode.load()) return;
    bool standardSet = false, rrsSet = false;
    // The current settings are the starting values, so when only one variable is given, its parity
    // is checked against the other class as already configured.
    storageClass standard = standardStorageClass.Get();
    storageClass rrs = reducedRedundancyStorageClass.Get();
    if (auto v = env.Lookup("VOREX_STORAGE_CLASS_STANDARD"); v && !v->empty()) {
        auto sc = parseStorageClass(*v);
        if (!sc.ok())
            logger::Fatal(sc.err(), "Invalid value set in environment variable %s",
                          "VOREX_STORAGE_CLASS_STANDARD");
        standard = *sc;
        standardStorageClass.Store(standard);
        standardSet = true;
    }
    if (auto v = env.Lookup("VOREX_STORAGE_CLASS_RRS"); v && !v->empty()) {
        auto sc = parseStorageClass(*v);
        if (!sc.ok())
            logger::Fatal(sc.err(), "Invalid value set in environment variable %s",
                          "VOREX_STORAGE_CLASS_RRS");
        rrs = *sc;
        reducedRedundancyStorageClass.Store(rrs);
        rrsSet = true;
    }
    // Parity is judged against the number of drives in one erasure set, so erasureSetDriveCount
    // must be known before this runs.
    erasureLayout layout{true, static_cast<int>(erasureSetDriveCount)};
    // When both variables are set and the pair does not fit, this check fails first, so the
    // message names VOREX_STORAGE_CLASS_RRS.
    if (rrsSet) {
        if (Error err = validateParity(standard.Parity, rrs.Parity, layout)) {
            logger::Fatal(err, "Invalid value set in environment variable %s", "VOREX_STORAGE_CLASS_RRS");
        }
        storageClassFromEnv = true;
    }
    if (standardSet) {
        if (Error err = validateParity(standard.Parity, rrs.Parity, layout)) {
            logger::Fatal(err, "Invalid value set in environment variable %s",
                          "VOREX_STORAGE_CLASS_STANDARD");
        }
        storageClassFromEnv = true;
    }
}

// Works on a copy of the present compression settings, so whatever the environment does not
// mention keeps its value.
void handleCompression(const environment& env) {
    CompressionConfig cfg = *globalCompressionConfig();
    // Only "true", in any letter case, switches compression on. Another non-empty value, such as
    // "on" or "1", switches it off without an error.
    if (auto v = env.Lookup("VOREX_COMPRESS"); v && !v->empty())
        cfg.compressionEnabled = EqualFold(*v, "true");
    auto ext = env.Lookup("VOREX_COMPRESS_EXTENSIONS");
    auto mime = env.Lookup("VOREX_COMPRESS_MIMETYPES");
    bool extSet = ext && !ext->empty();
    bool mimeSet = mime && !mime->empty();
    if (extSet || mimeSet) {
        // One list is enough to set this flag. The list that was not given still comes from the
        // present settings.
        compressListsFromEnv = true;
        if (extSet) {
            auto words = Split(*ext, ",");
            auto parsed = parseCompressIncludes(words);
            if (!parsed.ok()) {
                logger::Fatal(parsed.err(), "Invalid VOREX_COMPRESS_EXTENSIONS value (`%s`)",
                              wordList(words));
            }
            cfg.compressExtensions = std::move(*parsed);
        }
        if (mimeSet) {
            auto words = Split(*mime, ",");
            auto parsed = parseCompressIncludes(words);
            if (!parsed.ok()) {
                logger::Fatal(parsed.err(), "Invalid VOREX_COMPRESS_MIMETYPES value (`%s`)", wordList(words));
            }
            cfg.compressMimeTypes = std::move(*parsed);
        }
    }
    // Stored in one step after both lists have passed; with no variable set, this puts back the
    // same values.
    setGlobalCompressionConfig(std::move(cfg));
}

}  // namespace

std::string environment::Get(std::string_view name, std::string_view def) const {
    if (auto v = Lookup(name)) return *v;
    return std::string(def);
}

// An empty lookup_ selects the real process environment. Get goes through here too, so a replaced
// lookup serves both.
std::optional<std::string> environment::Lookup(std::string_view name) const {
    return lookup_ ? lookup_(name) : processLookup(name);
}

Error environment::LookupKMSConfig(const crypto::KMSConfig& config) const {
    // The Vault options live on this stack frame, so the pointer passed below is valid only until
    // the call returns.
    const crypto::VaultOptions vault = newVaultOptions();
    return crypto::LookupKMSConfig(config, Getter(), &vault);
}

// Makes the same choice as Lookup, but hands it out as a function that does not depend on this
// object staying alive.
crypto::Getenv environment::Getter() const {
    if (lookup_) return lookup_;
    return processLookup;
}

Result<std::vector<std::string>> parseCompressIncludes(const std::vector<std::string>& words) {
    // One empty word rejects the whole list: {".txt", "", ".log"} is an error, not a list of two.
    for (const auto& w : words) {
        if (w.empty())
            return Error(uiErrCompressIncludesValue().Msg("extension/mime-type (%s) cannot be empty", w));
    }
    return words;
}

// Checks lengths and dots only, not which characters a label holds. "example.com." loses its last
// dot and passes with labels of 7 and 3 bytes; "a..b" fails on the empty label in the middle.
bool isValidDomainName(std::string_view name) {
    if (name.empty()) return false;
    // Removed before the length test, so the final dot does not count towards the 253 bytes. The
    // name "." becomes empty here and is refused by the next line.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    for (const auto& label : Split(name, ".")) {
        if (label.empty() || label.size() > 63) return false;
    }
    return true;
}

void handleCommonEnvVars(const environment& env) {
    if (auto kind = env.Lookup("_VOREX_PROFILER"); kind && !kind->empty()) {
        auto p = startProfiler(*kind, "");
        if (!p.ok()) logger::Fatal(p.err(), "Unable to setup a profiler");
        setActiveProfiler(std::move(*p));
    }

    auto accessKey = env.Lookup("VOREX_ACCESS_KEY");
    auto secretKey = env.Lookup("VOREX_SECRET_KEY");
    // An empty key counts as missing, so two empty variables leave the present credentials in
    // force, while one empty and one filled are refused below.
    const bool hasAccess = accessKey && !accessKey->empty();
    const bool hasSecret = secretKey && !secretKey->empty();
    // Half a pair is refused: the server would otherwise start with other
    // credentials than the ones its user meant to give it.
    if (hasAccess != hasSecret) {
        logger::Fatal(uiErrCredentialsIncomplete().Msg(hasAccess ? "VOREX_ACCESS_KEY is set without VOREX_SECRET_KEY"
                                                                 : "VOREX_SECRET_KEY is set without VOREX_ACCESS_KEY"),
                      "Unable to validate credentials inherited from the shell environment");
    }
    if (hasAccess && hasSecret) {
        // The headline names the variable at fault; the length error names
        // neither key's value, so the secret stays out of the message.
        auto cred = auth::CreateCredentials(*accessKey, *secretKey);
        if (!cred.ok()) {
            // An access key that is too short is recognised by its error; any other failure is
            // reported against the secret key.
            const bool access = cred.err() == auth::errAccessKeyTooShort;
            logger::Fatal(uiErrCredentials(cred.err())
                              .Msg(access ? "Invalid access key in VOREX_ACCESS_KEY" : "Invalid secret key in VOREX_SECRET_KEY"),
                          "Unable to validate credentials inherited from the shell environment");
        }
        // The new pair is published as one immutable object, so a reader cannot see the new access
        // key beside the old secret key.
        ownerCredential.store(std::make_shared<const auth::Credentials>(std::move(*cred)));
        credentialsFromEnv = true;
    }

    if (auto v = env.Lookup("VOREX_BROWSER"); v && !v->empty()) {
        auto on = ParseBoolFlag(*v);
        if (!on.ok()) {
            logger::Fatal(uiErrBrowserValue().Msg("Unknown value `%s`", *v),
                          "Invalid VOREX_BROWSER value in environment variable");
        }
        browserFromEnv = true;
        browserEnabled = on->On;
    }

    // The first two calls must stay ahead of handleBucketDNSStore: with no client or domains yet,
    // it would return without creating a store.
    handleEtcd(env);
    handleDomains(env);
    handleBucketDNSStore();
    handleTrustedProxies(env);
    handleCache(env);

    // Only "off", in any letter case, sets this. An absent variable or another word gives false,
    // and nothing here is fatal.
    updateCommandOff = EqualFold(env.Get("VOREX_UPDATE", ""), "off");

    handleStorageClasses(env);

    if (auto v = env.Lookup("VOREX_WORM"); v && !v->empty()) {
        auto on = ParseBoolFlag(*v);
        if (!on.ok()) {
            logger::Fatal(uiErrWormValue().Msg("Unknown value `%s`", *v),
                          "Invalid VOREX_WORM value in environment variable");
        }
        // Records that the environment decided, even when it decided "off"; wormEnabled holds the
        // decision itself.
        wormFromEnv = true;
        wormEnabled = on->On;
    }

    handleCompression(env);
}

void serverHandleEnvVars(const environment& env) {
    handleCommonEnvVars(env);
    if (auto v = env.Lookup("VOREX_REGION"); v && !v->empty()) {
        serverRegion.Store(*v);
        regionFromEnv = true;
    }
}

// Adds the log targets from two sources. An HTTP endpoint in the environment replaces the
// configured HTTP targets altogether, while the console target depends on the configuration alone.
void loadLoggers(const environment& env) {
    auto newHTTPTarget = [](std::string endpoint) {
        return logger::target::http::New(std::move(endpoint), NewCustomHTTPTransport());
    };
    if (auto audit = env.Lookup("VOREX_AUDIT_LOGGER_HTTP_ENDPOINT"))
        logger::AddAuditTarget(newHTTPTarget(*audit));

    // One snapshot serves both the HTTP loop and the console test, so they see the same
    // configuration. If it is null, only the targets named in the environment are added.
    auto cfg = activeServerConfig.load();
    if (auto endpoint = env.Lookup("VOREX_LOGGER_HTTP_ENDPOINT")) {
        logger::AddTarget(newHTTPTarget(*endpoint));
    } else if (cfg) {
        // Used only when VOREX_LOGGER_HTTP_ENDPOINT does not exist. Disabled entries are skipped,
        // and each enabled one gets a target with a transport of its own.
        for (const auto& [name, l] : cfg->Logger.HTTP) {
            if (l.Enabled) logger::AddTarget(newHTTPTarget(l.Endpoint));
        }
    }
    if (cfg && cfg->Logger.Console.Enabled) logger::AddTarget(logger::target::console::New());
}

}  // namespace vorex
