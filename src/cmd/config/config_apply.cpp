/*
 * Carries settings between the configuration record, the server's global values and the
 * environment, and makes notification targets from the record. loadFromEnvs copies values that
 * came from the environment into the record; loadToCachedConfigs then publishes the record's
 * values for the groups the environment did not set. The FromEnv flags decide the direction of
 * each such group. Both target functions walk the "notify" section and build through makeTarget,
 * which masks secrets in a maker's error. Building for service logs failures and goes on, while
 * testing returns an error for a failing entry.
 */
#include "cmd/config/config_apply.h"

#include <cstdlib>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/opa.h"
#include "cmd/config/compression.h"
#include "cmd/config/config_settings.h"
#include "cmd/config/notify_kinds.h"
#include "cmd/crypto/vault.h"
#include "cmd/logger/console.h"
#include "cmd/logger/logger.h"
#include "cmd/util/utils.h"
#include "pkg/iam/validator/jwt.h"
#include "pkg/net/url.h"

namespace vorex {

Snapshot<notificationTargetMakers> targetMakers;

namespace {

// A variable that is set but empty gives an empty string, not nullopt, so callers can tell it from
// an unset one.
std::optional<std::string> lookupEnv(const configEnv& getenv, std::string_view name) {
    if (getenv) return getenv(name);
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

crypto::Getenv kmsEnv(const configEnv& getenv) {
    if (!getenv) return {};
    // The wrapper is made only around a getter that exists. A lambda around an empty one would
    // look set to its receiver and fail when called.
    return [getenv](std::string_view k) { return getenv(k); };
}

const char* const kmsFatal = "Unable to setup the KMS";
const char* const jwksFatal = "Unable to populate public key from JWKS URL";

// The maker of `kind` among `makers`.
template <class Args>
const targetMaker<Args>& makerOf(const notificationTargetMakers& makers, std::string_view kind) {
    // The slot is chosen at compile time by the settings type, not by `kind`. A type without a
    // slot gets this empty maker, which is static so that the returned reference stays valid.
    static const targetMaker<Args> none;
    if constexpr (std::is_same_v<Args, target::AMQPArgs>) return makers.amqp;
    if constexpr (std::is_same_v<Args, target::ElasticsearchArgs>) return makers.elasticsearch;
    if constexpr (std::is_same_v<Args, target::KafkaArgs>) return makers.kafka;
    if constexpr (std::is_same_v<Args, target::MQTTArgs>) return makers.mqtt;
    if constexpr (std::is_same_v<Args, target::MySQLArgs>) return makers.mysql;
    if constexpr (std::is_same_v<Args, target::NATSArgs>) return makers.nats;
    if constexpr (std::is_same_v<Args, target::NSQArgs>) return makers.nsq;
    if constexpr (std::is_same_v<Args, target::PostgreSQLArgs>) return makers.postgresql;
    if constexpr (std::is_same_v<Args, target::RedisArgs>) return makers.redis;
    if constexpr (std::is_same_v<Args, target::WebhookArgs>) return makers.webhook;
    (void)kind;
    return none;
}

// The secrets among a target's settings, found by walking its field table:
// members named like a password, token or secret, the password of a URL's
// user information, and the passwords inside a data source name or a
// connection string.
void collectSecrets(const quick::Value& v, std::string_view key, std::vector<std::string>& out) {
    using K = quick::Value::Kind;
    if (v.kind == K::Object) {
        for (const auto& m : v.members) collectSecrets(m.value, m.key, out);
        return;
    }
    if (v.kind == K::Array) {
        // Items inherit the array's key, so the strings of a list under a secret-like name count
        // as secrets too.
        for (const auto& x : v.items) collectSecrets(x, key, out);
        return;
    }
    // Empty texts must stay out: in redactTargetError an empty secret would match at every
    // position of the message.
    if (v.kind != K::String || v.text.empty()) return;
    const std::string k = ToLower(key);
    const std::string_view t = v.text;
    if (Contains(k, "password") || Contains(k, "token") || Contains(k, "secret")) {
        out.emplace_back(t);
        return;
    }
    if (k == "connectionstring") {
        // In "host=db password=abc user=x" the key is found at 8, so the value runs from 17 (8
        // plus the key's 9 characters) to the blank at 20: "abc". A value without a following
        // blank runs to the end, and an empty one is skipped.
        for (size_t i = t.find("password="); i != std::string_view::npos; i = t.find("password=", i + 1)) {
            size_t start = i + 9, end = t.find(' ', start);
            if (end == std::string_view::npos) end = t.size();
            if (end > start) out.emplace_back(t.substr(start, end - start));
        }
        return;
    }
    size_t scheme = t.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t at = t.rfind('@');
    size_t colon = t.find(':', start);
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at && at > colon + 1) {
        out.emplace_back(t.substr(colon + 1, at - colon - 1));
    }
}

// `err` with every secret of `args` masked: a target's error may quote its
// connection data, and it goes to the log or to the administrator.
template <class Args>
Error redactTargetError(const Error& err, const Args& args) {
    quick::Value v;
    // Encoding the settings to a generic value tree lets one walk serve each settings type,
    // without a list of its secret fields.
    quick::Codec<Args>::Encode(args, v, quick::Naming::JSON);
    std::vector<std::string> secrets;
    collectSecrets(v, "", secrets);
    std::string msg = err.Message();
    bool changed = false;
    for (const auto& secret : secrets) {
        // The search resumes behind the five-character mask, so a secret such as "*" cannot match
        // its own replacement and loop forever.
        for (size_t i = msg.find(secret); i != std::string::npos; i = msg.find(secret, i + 5)) {
            msg.replace(i, secret.size(), "*****");
            changed = true;
        }
    }
    // An untouched error keeps its type; a masked one becomes a plain error with only the new
    // text, so As no longer finds the original type.
    return changed ? Error::New(msg) : err;
}

template <class Args>
Result<std::shared_ptr<event::Target>> makeTarget(const notificationTargetMakers& makers, std::string_view kind,
                                                  const std::string& id, const Args& args,
                                                  const std::shared_ptr<Signal>& serviceDone) {
    const auto& make = makerOf<Args>(makers, kind);
    if (!make) return errTargetKindNotAvailable(kind);
    auto t = make(id, args, serviceDone);
    if (!t.ok()) return redactTargetError(t.err(), args);
    // A maker that succeeds with a null pointer counts as a failure, so callers may use the target
    // without a null test.
    if (!*t) return Error::New("no " + std::string(kind) + " target was made");
    return t;
}

}  // namespace

std::atomic<std::shared_ptr<validator::Validators>> tokenValidators;

std::shared_ptr<validator::Validators> getAuthValidators(const serverConfigV33& cfg) {
    auto v = validator::NewValidators();
    if (cfg.OpenID.JWKS.URL) {
        // A fresh registry holds nothing, so the one Add cannot collide.
        ignoreError(v->Add(std::make_shared<validator::JWT>(cfg.OpenID.JWKS)), "a fresh registry");
    }
    return v;
}

void fatalIfConfigApplyFailed(const Error& err) {
    if (!err) return;
    if (const auto* f = err.As<configFatalError>()) logger::Fatal(f->cause, f->intro);
    logger::Fatal(err, "");
}

Error errTargetKindNotAvailable(std::string_view kind) {
    return Error::New(std::string(kind) + " target is not available in this build");
}

// Run this before loadToCachedConfigs, which builds the token validators and the policy agent from
// the OpenID and OPA settings filled in here. A failure returns at once and leaves the earlier
// changes in the record.
Error serverConfigV33::loadFromEnvs(const configEnv& getenv) {
    if (credentialsFromEnv.load()) SetCredential(*ownerCredential.load());
    if (wormFromEnv.load()) SetWorm(wormEnabled.load());
    if (regionFromEnv.load()) SetRegion(serverRegion.Get());
    if (storageClassFromEnv.load()) SetStorageClass(standardStorageClass.Get(), reducedRedundancyStorageClass.Get());
    if (cacheFromEnv.load()) {
        SetCacheConfig(cacheDrives.Get(), cacheExcludes.Get(), cacheExpiryDays.load(), cacheMaxUsePercent.load());
    }
    const crypto::VaultOptions vault = newVaultOptions();
    if (Error err = crypto::LookupKMSConfig(KMS, kmsEnv(getenv), &vault)) return configFatalError(kmsFatal, err);
    if (compressListsFromEnv.load()) {
        auto c = globalCompressionConfig();
        SetCompressionConfig(c->compressExtensions, c->compressMimeTypes);
    }
    if (auto v = lookupEnv(getenv, validator::envIAMJWKSURL)) {
        // A text that does not parse as a URL is passed over, and the record keeps its own
        // setting. A failed key fetch, in contrast, is fatal.
        if (auto u = net::ParseURL(*v); u.ok()) {
            OpenID.JWKS.URL = std::move(*u);
            if (Error err = OpenID.JWKS.PopulatePublicKey()) return configFatalError(jwksFatal, err);
        }
    }
    if (auto v = lookupEnv(getenv, envIAMOpaURL)) {
        if (auto u = net::ParseURL(*v); u.ok()) {
            Policy.OPA.URL = std::move(*u);
            // The token is replaced along with the URL, by an empty one if its variable is unset,
            // so the record's old token is never paired with the new address. Without a usable URL
            // the token variable is not read.
            Policy.OPA.AuthToken = lookupEnv(getenv, envIAMOpaAuthToken).value_or("");
        }
    }
    return {};
}

// Mirrors loadFromEnvs with the flags negated: a group set by the environment already has its
// global value, which the record must not overwrite.
Error serverConfigV33::loadToCachedConfigs(const configEnv& getenv) const {
    if (!credentialsFromEnv.load()) ownerCredential.store(std::make_shared<const auth::Credentials>(GetCredential()));
    if (!wormFromEnv.load()) wormEnabled.store(Worm.On);
    if (!regionFromEnv.load()) serverRegion.Store(Region);
    if (!storageClassFromEnv.load()) {
        standardStorageClass.Store(StorageClass.Standard);
        reducedRedundancyStorageClass.Store(StorageClass.RRS);
    }
    if (!cacheFromEnv.load()) {
        // The cache gets the drives expanded, as from the environment; the
        // section was checked when read, so expansion cannot fail here.
        auto drives = parseCacheDrives(Cache.Drives);
        cacheDrives.Store(drives.ok() ? *drives : Cache.Drives);
        cacheExcludes.Store(Cache.Exclude);
        cacheExpiryDays.store(Cache.Expiry);
        // A use limit outside 1 to 100 would stop or overfill the cache; such
        // a value is ignored, as from the environment.
        if (validCacheMaxUse(Cache.MaxUse)) cacheMaxUsePercent.store(Cache.MaxUse);
    }
    const crypto::VaultOptions vault = newVaultOptions();
    if (Error err = crypto::LookupKMSConfig(KMS, kmsEnv(getenv), &vault)) return configFatalError(kmsFatal, err);
    if (!globalCompressionConfig()->compressionEnabled) {
        CompressionConfig c;
        c.compressionEnabled = Compression.Enabled;
        c.compressExtensions = Compression.Extensions;
        c.compressMimeTypes = Compression.MimeTypes;
        setGlobalCompressionConfig(std::move(c));
    }
    tokenValidators.store(getAuthValidators(*this));
    // Without a URL the policy agent already in place is left as it is.
    if (!Policy.OPA.URL.String().empty()) {
        OpaArgs args;
        args.URL = Policy.OPA.URL;
        args.AuthToken = Policy.OPA.AuthToken;
        policyAgent.store(Opa::New(std::move(args)));
    }
    return {};
}

std::shared_ptr<event::TargetList> getNotificationTargets(const serverConfigV33* cfg,
                                                          const std::shared_ptr<Signal>& serviceDone) {
    return getNotificationTargets(cfg, *targetMakers.Load(), serviceDone);
}

std::shared_ptr<event::TargetList> getNotificationTargets(const serverConfigV33* cfg,
                                                          const notificationTargetMakers& makers,
                                                          const std::shared_ptr<Signal>& serviceDone) {
    auto list = event::NewTargetList();
    if (!cfg) return list;
    const std::string roots = rootCAPool.Get();
    Context ctx = Context::Background();
    // The visitor returns no error whatever happens to an entry, so one bad target does not keep
    // the others from being made.
    ignoreError(forEachNotifyKind(cfg->Notify, [&](const auto& kind, const auto& entries) -> Error {
        for (const auto& [id, stored] : entries) {
            if (!stored.Enable) continue;
            // The entry is copied because the roots filled in next belong to the running server,
            // not to the stored record.
            auto args = stored;
            // Decided at compile time: only settings types with a RootCAs member get this
            // assignment.
            if constexpr (requires { args.RootCAs; }) args.RootCAs = roots;
            auto t = makeTarget(makers, kind.name, id, args, serviceDone);
            if (!t.ok()) {
                logger::LogIf(ctx, t.err());
                continue;
            }
            if (Error err = list->Add(*t)) logger::LogIf(ctx, err);
        }
        return {};
    }), "each failure was logged where it happened");
    return list;
}

Error testNotificationTargets(const serverConfigV33& cfg, const notificationTargetMakers& makers,
                              const std::shared_ptr<Signal>& serviceDone) {
    // A queued target made for the test starts a sender on the queue that the
    // server's own target of that entry serves: without a stop signal from
    // the caller, those tasks end with the test, so one queue never has two.
    const auto done = serviceDone ? serviceDone : std::make_shared<Signal>();
    // The guard also runs on the early return after a failed entry. A signal supplied by the
    // caller is left open, since the caller decides when its tasks end.
    ScopeGuard endTasks([&] {
        if (!serviceDone) done->Close();
    });
    return forEachNotifyKind(cfg.Notify, [&](const auto& kind, const auto& entries) -> Error {
        // Webhook entries are passed over, so a successful test says nothing about them.
        if (kind.name == "webhook") return {};
        for (const auto& [id, args] : entries) {
            if (!args.Enable) continue;
            auto t = makeTarget(makers, kind.name, id, args, done);
            // The error names the entry as label(id) before the cause, whose secrets makeTarget
            // has already masked.
            if (!t.ok()) return Error::New(std::string(kind.label) + "(" + id + "): " + t.err().Message());
            // Every target made for the test is released again, whatever its
            // kind: one left open would keep its connection for the process's life.
            ignoreError((*t)->Close(), "a failed close of a test target changes nothing the test reports");
        }
        return {};
    });
}

Error serverConfigV33::TestNotificationTargets() const {
    // No stop signal is passed, so the test makes its own and closes it before returning.
    return testNotificationTargets(*this, *targetMakers.Load());
}

}  // namespace vorex
