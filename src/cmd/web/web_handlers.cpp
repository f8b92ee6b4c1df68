/*
 * Implements the account and server-information methods of the browser's JSON-RPC service and
 * binds them, with the bucket and policy methods, to the server. A call arrives as JSON, is read
 * into an argument record by FromJSON, runs as a webAPIHandlers method and fills a reply that
 * ToJSON turns back into JSON. Apart from Login, which checks a name and password, the methods
 * here authenticate the request's token first or right after finding the object layer. Most
 * failures pass through fail, which applies the browser's error mapping. Start-up hooks are shared
 * through webEnv.
 */
#include "cmd/web/web_handlers.h"

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/hash.h"
#include "cmd/auth/web_token.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_settings.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/build_info.h"
#include "cmd/util/server_values.h"
#include "cmd/web/web_errors.h"
#include "pkg/auth/credentials.h"

namespace vorex {

namespace {

std::mutex webEnvMu;
WebEnvironment webEnv;  // guarded by webEnvMu

// Returns a copy, so the hooks are called without webEnvMu held and a slow hook blocks nobody
// else.
WebEnvironment currentWebEnv() {
    std::lock_guard l(webEnvMu);
    return webEnv;
}

bool etcdConfigured() {
    auto env = currentWebEnv();
    // An unset hook counts as no etcd; calling an empty std::function would throw.
    return env.etcdConfigured && env.etcdConfigured();
}

// A method's failure through the browser's mapping (code 0).
Error fail(const Context& ctx, const Error& err, const std::vector<std::string>& names = {}) {
    return jsonrpc::RPCError(toJSONError(ctx, err, names));
}

// A token for the account into `out`; a failure goes through the mapping.
Error issueToken(const Context& ctx, std::string_view accessKey, std::string_view secretKey, Duration lifetime,
                 std::string& out) {
    // The key pair is checked again here, so callers must pass the secret that is valid at this
    // moment. On failure out is left untouched.
    auto token = authenticateJWTUsers(accessKey, secretKey, lifetime, currentTokenContext());
    if (!token.ok()) return fail(ctx, token.err());
    out = *token;
    return {};
}

}  // namespace

// Replaces all hooks at once; a member left empty in env clears the earlier one.
void setWebEnvironment(WebEnvironment env) {
    std::lock_guard l(webEnvMu);
    webEnv = std::move(env);
}

Result<LoginArgs> LoginArgs::FromJSON(const nlohmann::json& obj) {
    LoginArgs a;
    if (Error err = jsonrpc::readString(obj, "username", a.Username)) return err;
    if (Error err = jsonrpc::readString(obj, "password", a.Password)) return err;
    return a;
}

// The password is left out because these facts are meant for the log context.
KeyValueMap LoginArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetUsername(Username);
    return m;
}

Result<SetAuthArgs> SetAuthArgs::FromJSON(const nlohmann::json& obj) {
    SetAuthArgs a;
    if (Error err = jsonrpc::readString(obj, "currentAccessKey", a.CurrentAccessKey)) return err;
    if (Error err = jsonrpc::readString(obj, "currentSecretKey", a.CurrentSecretKey)) return err;
    if (Error err = jsonrpc::readString(obj, "newAccessKey", a.NewAccessKey)) return err;
    if (Error err = jsonrpc::readString(obj, "newSecretKey", a.NewSecretKey)) return err;
    return a;
}

nlohmann::json ServerInfoRep::ToJSON() const {
    nlohmann::json j;
    j["VorexVersion"] = VorexVersion;
    j["VorexMemory"] = VorexMemory;
    j["VorexPlatform"] = VorexPlatform;
    j["VorexRuntime"] = VorexRuntime;
    // The round trip through text converts the ordered_json value to the plain json type that j
    // holds.
    j["VorexGlobalInfo"] = nlohmann::json::parse(VorexGlobalInfo.dump());
    j["VorexUserInfo"] = nlohmann::json::parse(VorexUserInfo.dump());
    j["uiVersion"] = UIVersion;
    return j;
}

nlohmann::json StorageInfoRep::ToJSON() const {
    // StorageInfo gives JSON text; parsing it nests an object in the reply instead of a quoted
    // string.
    return {{"storageInfo", nlohmann::json::parse(StorageInfo.ToJSON())}, {"uiVersion", UIVersion}};
}

// Picks the largest power of 1000 not above the size, then shows one decimal below 10 and none
// from 10 up. 1500 gives unit 1 and value 1.5, so "1.5 kB"; 12345678 gives unit 2 and 12.3, so "12
// MB". Sizes under 10 return early, which also keeps zero away from the logarithm.
std::string humanBytes(uint64_t size) {
    if (size < 10) return fmt::format("{} B", size);
    static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    const double e = std::floor(std::log(static_cast<double>(size)) / std::log(1000.0));
    const size_t unit = std::min<size_t>(static_cast<size_t>(e), std::size(units) - 1);
    double val = static_cast<double>(size) / std::pow(1000.0, static_cast<double>(unit));
    // Rounding comes before the choice of format: 9960000 is 9.96 MB, rounds to 10 and prints as
    // "10 MB", not "10.0 MB".
    val = std::floor(val * 10 + 0.5) / 10;  // one decimal place, half up
    if (val < 10) return fmt::format("{:.1f} {}", val, units[unit]);
    return fmt::format("{:.0f} {}", val, units[unit]);
}

Error webAPIHandlers::Login(http::Request& r, LoginArgs& args, LoginRep& reply) {
    const Context ctx = newWebContext(r, args, "webLogin");
    auto token = authenticateJWTUsers(args.Username, args.Password, webLoginTokenLifetime, currentTokenContext());
    if (!token.ok()) {
        // An unknown user answers as a wrong secret key does, so that a login
        // form cannot be used to find out which access keys exist.
        if (token.err() == errAccessKeyNotInRecords) return fail(ctx, errAuthenticationFailed);
        return fail(ctx, token.err());
    }
    reply.Token = *token;
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

Error webAPIHandlers::GenerateAuth(http::Request& r, WebGenericArgs& args, GenerateAuthReply& reply) {
    const Context ctx = newWebContext(r, args, "webGenerateAuth");
    auto claims = webRequestAuthenticate(r);
    if (!claims.ok()) return fail(ctx, claims.err());
    // Only the owner may ask for a new pair. The method just returns it; it takes effect when sent
    // back through SetAuth.
    if (!claims->owner) return fail(ctx, errNotEnoughPermissions);
    nlohmann::json none = nlohmann::json::object();
    auto cred = auth::GetNewCredentialsWithMetadata(none, "");
    if (!cred.ok()) return fail(ctx, cred.err());
    reply.AccessKey = cred->AccessKey;
    reply.SecretKey = cred->SecretKey;
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

// Changes the caller's own credentials and answers with a token for the new ones. The owner may
// change both keys, which are saved in the server configuration. Any other user changes only the
// secret, kept in the identity store; the access key fields of the request are not looked at for
// them.
Error webAPIHandlers::SetAuth(http::Request& r, SetAuthArgs& args, SetAuthReply& reply) {
    const Context ctx = newWebContext(r, args, "webSetAuth");
    auto claims = webRequestAuthenticate(r);
    if (!claims.ok()) return fail(ctx, claims.err());
    // WORM mode refuses the change for the owner and for other users alike.
    if (wormEnabled.load()) return fail(ctx, errChangingCredentialsNotAllowed);

    const std::string subject = claims->claims.Subject;
    std::string newAccessKey;
    if (claims->owner) {
        // An owner pair from the environment, or a configuration held in etcd, cannot be changed
        // from the browser.
        if (credentialsFromEnv.load() || etcdConfigured()) return fail(ctx, errChangingCredentialsNotAllowed);
        const auth::Credentials current = GetCredential();
        // Both compared in full, so a wrong access key and a wrong secret
        // key take the same time and give the same answer.
        const bool keyOK = ConstantTimeEqual(args.CurrentAccessKey, current.AccessKey);
        const bool secretOK = ConstantTimeEqual(args.CurrentSecretKey, current.SecretKey);
        if (!keyOK || !secretOK) return errCurrentCredentialsIncorrect;  // bare: code -32000
        // The new pair is validated before the lock is taken and before anything is altered.
        auto cred = auth::CreateCredentials(args.NewAccessKey, args.NewSecretKey);
        if (!cred.ok()) return fail(ctx, cred.err());
        auto obj = ObjectAPI ? ObjectAPI() : nullptr;
        if (!obj) return fail(ctx, errServerNotInitialized);

        // Held from loading the configuration to publishing the new one, so that two concurrent
        // changes cannot each start from the same old copy and lose one of them.
        std::unique_lock lock(activeServerConfigLock);
        auto published = activeServerConfig.load();
        if (!published) return fail(ctx, errServerNotInitialized);
        // The change is made on a copy, as other tasks may still be reading the published
        // configuration.
        auto next = std::make_shared<serverConfigV33>(*published);
        // Must be read before SetCredential, which also changes the owner credential in memory;
        // the failure path below needs the old value.
        const auto ownerBefore = ownerCredential.load();
        next->SetCredential(*cred);
        // Saving precedes publishing: if the write fails, the server goes on with the
        // configuration it already had.
        if (Error err = saveServerConfig(ctx, *obj, *next)) {
            // Nothing was published; the owner credential goes back too.
            ownerCredential.store(ownerBefore);
            logger::LogIf(ctx, err);
            return fail(ctx, err);
        }
        // Has to precede the next store, which moves next away.
        activeConfigCredential.store(std::make_shared<const auth::Credentials>(next->Credential));
        activeServerConfig.store(std::move(next));
        newAccessKey = cred->AccessKey;
    } else {
        auto store = identityStore.load();
        if (!store) return errAccessKeyNotInRecords;
        auto [user, ok] = store->GetUser(subject);
        if (!ok) return errAccessKeyNotInRecords;  // bare: code -32000
        if (!ConstantTimeEqual(args.CurrentSecretKey, user.SecretKey)) return errCurrentCredentialsIncorrect;
        // The subject stays the access key, so this call serves to check the new secret before the
        // store is touched.
        auto cred = auth::CreateCredentials(subject, args.NewSecretKey);
        if (!cred.ok()) return fail(ctx, cred.err());
        if (Error err = store->SetUserSecretKey(subject, args.NewSecretKey)) return fail(ctx, err);
        // The other nodes reload the user, so the old secret stops working there too.
        auto env = currentWebEnv();
        // Told only after the store has accepted the new secret, since the other nodes read the
        // user from there. Without a hook nothing is sent.
        if (env.userChanged) env.userChanged(ctx, subject);
        newAccessKey = subject;
    }
    // Asked for with the new pair, so it must follow the change. If it fails, the caller gets an
    // error but the new credentials stay in force.
    if (Error err = issueToken(ctx, newAccessKey, args.NewSecretKey, webLoginTokenLifetime, reply.Token)) return err;
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

// Issues a token with its own lifetime, urlTokenLifetime, for use in links. The request proves
// identity by token and carries no secret, so the account's pair is looked up first: the owner's
// from the server, any other user's from the identity store. A user removed since logging in gets
// an error here.
Error webAPIHandlers::CreateURLToken(http::Request& r, WebGenericArgs& args, URLTokenReply& reply) {
    const Context ctx = newWebContext(r, args, "webCreateURLToken");
    auto claims = webRequestAuthenticate(r);
    if (!claims.ok()) return fail(ctx, claims.err());
    auth::Credentials cred;
    if (claims->owner) {
        cred = GetCredential();
    } else {
        auto store = identityStore.load();
        if (!store) return fail(ctx, errAccessKeyNotInRecords);
        auto [user, ok] = store->GetUser(claims->claims.Subject);
        if (!ok) return fail(ctx, errAccessKeyNotInRecords);
        cred = user;
    }
    if (Error err = issueToken(ctx, cred.AccessKey, cred.SecretKey, urlTokenLifetime, reply.Token)) return err;
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

Error webAPIHandlers::ServerInfo(http::Request& r, WebGenericArgs& args, ServerInfoRep& reply) {
    const Context ctx = newWebContext(r, args, "webServerInfo");
    auto claims = webRequestAuthenticate(r);
    if (!claims.ok()) return fail(ctx, claims.err());

    char host[256] = {};
    // One byte is held back and the array starts zeroed, so a host name cut to 255 characters
    // still ends in a null. On failure the name is empty.
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    // glibc's heap keeps no count of what was allocated since the start: the
    // bytes in use and the bytes the heap holds from the system stand in.
    const struct mallinfo2 mi = mallinfo2();
    // Large blocks that malloc maps directly are not part of the arena, so hblkhd is added to both
    // sums. With an arena of 10 MB, 4 MB of it in use, and 6 MB mapped, the reply shows 10 MB used
    // and 16 MB allocated.
    const uint64_t inUse = mi.uordblks + mi.hblkhd;
    const uint64_t held = mi.arena + mi.hblkhd;
    reply.VorexVersion = std::string(buildVersion);
    reply.VorexMemory = fmt::format("Used: {} | Allocated: {} | Used-Heap: {} | Allocated-Heap: {}", humanBytes(inUse),
                                    humanBytes(held), humanBytes(inUse), humanBytes(held));
    reply.VorexPlatform = fmt::format("Host: {} | OS: linux | Arch: amd64", host);
    reply.VorexRuntime = fmt::format("Version: {} | CPUs: {}", "g++ " __VERSION__, std::thread::hardware_concurrency());

    const auto env = currentWebEnv();
    // Uses the same env copy as isEnvBrowser below, so both answers come from one set of hooks.
    const bool etcd = env.etcdConfigured && env.etcdConfigured();
    reply.VorexGlobalInfo = nlohmann::ordered_json{
        {"isDistXL", isDistributedErasure.load()},
        {"isXL", isErasureMode.load()},
        {"isBrowserEnabled", browserEnabled.load()},
        {"isWorm", wormEnabled.load()},
        {"isEnvBrowser", env.browserFromEnv && env.browserFromEnv()},
        {"isEnvCreds", credentialsFromEnv.load() || etcd},
        {"isEnvRegion", regionFromEnv.load()},
        {"isSSL", tlsEnabled},
        {"serverRegion", serverRegion.Get()},
    };
    // Whoever is not the owner is reported as an IAM user.
    reply.VorexUserInfo = nlohmann::ordered_json{{"isIAMUser", !claims->owner}};
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

Error webAPIHandlers::StorageInfo(http::Request& r, WebGenericArgs& args, StorageInfoRep& reply) {
    const Context ctx = newWebContext(r, args, "webStorageInfo");
    auto obj = ObjectAPI ? ObjectAPI() : nullptr;
    // There is no object layer until the server has finished starting, and the null must be caught
    // before the call below.
    if (!obj) return fail(ctx, errServerNotInitialized);
    auto claims = webRequestAuthenticate(r);
    if (!claims.ok()) return fail(ctx, claims.err());
    reply.StorageInfo = obj->StorageInfo(ctx);
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

Error registerWebService(jsonrpc::Server& server, std::shared_ptr<webAPIHandlers> h) {
    // Deduces the argument and reply types from the method pointer, so adding a method takes only
    // its name and address.
    auto bind = [&]<class Args, class Reply>(const char* name, Error (webAPIHandlers::*m)(http::Request&, Args&, Reply&)) {
        // The closure holds h by shared pointer, which keeps the handlers alive as long as the
        // server keeps the function.
        std::function<Error(http::Request&, Args&, Reply&)> fn = [h, m](http::Request& r, Args& a, Reply& rep) {
            return ((*h).*m)(r, a, rep);
        };
        return server.RegisterTyped<Args, Reply>("Web", name, std::move(fn));
    };
    // The braced list is built before the loop starts, so all six are registered even if the first
    // fails; the first error in list order is returned.
    for (Error err : {bind("Login", &webAPIHandlers::Login), bind("GenerateAuth", &webAPIHandlers::GenerateAuth),
                      bind("SetAuth", &webAPIHandlers::SetAuth), bind("CreateURLToken", &webAPIHandlers::CreateURLToken),
                      bind("ServerInfo", &webAPIHandlers::ServerInfo), bind("StorageInfo", &webAPIHandlers::StorageInfo)}) {
        if (err) return err;
    }
    // Reached only when the whole first group registered. An error here leaves the earlier
    // registrations in place, as nothing is undone.
    for (Error err : {bind("MakeBucket", &webAPIHandlers::MakeBucket), bind("DeleteBucket", &webAPIHandlers::DeleteBucket),
                      bind("ListBuckets", &webAPIHandlers::ListBuckets), bind("ListObjects", &webAPIHandlers::ListObjects),
                      bind("RemoveObject", &webAPIHandlers::RemoveObject),
                      bind("GetBucketPolicy", &webAPIHandlers::GetBucketPolicy),
                      bind("ListAllBucketPolicies", &webAPIHandlers::ListAllBucketPolicies),
                      bind("SetBucketPolicy", &webAPIHandlers::SetBucketPolicy)}) {
        if (err) return err;
    }
    return {};
}

}  // namespace vorex
