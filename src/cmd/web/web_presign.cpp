/*
 * Builds S3 download links that carry their own signature, so that they work without a web token.
 * The RPC method authenticates the caller, finds the credential and region to sign with, checks
 * the names and hands everything to presignedGet, which does the signing without touching server
 * state. registerPresignedGet ties the method to the JSON-RPC server.
 */
#include "cmd/web/web_presign.h"

#include "base/http/header.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/web_token.h"
#include "cmd/config/config_load.h"
#include "cmd/iam/iam_store.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/server_values.h"
#include "cmd/web/web_errors.h"
#include "cmd/web/web_handlers.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {

Result<PresignedGetArgs> PresignedGetArgs::FromJSON(const nlohmann::json& obj) {
    PresignedGetArgs a;
    if (Error err = jsonrpc::readString(obj, "host", a.HostName)) return err;
    if (Error err = jsonrpc::readString(obj, "bucket", a.BucketName)) return err;
    if (Error err = jsonrpc::readString(obj, "object", a.ObjectName)) return err;
    if (Error err = jsonrpc::readInt(obj, "expiry", a.Expiry)) return err;
    return a;
}

KeyValueMap PresignedGetArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetHostname(HostName);
    m.SetBucket(BucketName);
    m.SetObject(ObjectName);
    return m;
}

std::string presignedGet(std::string_view host, std::string_view bucket, std::string_view object, int64_t expiry,
                         const auth::Credentials& cred, std::string_view region, Time now) {
    // The date, the scope and the signing key all come from the same `now`. With separate clock
    // readings, a call around midnight UTC could mix two days and the signature would not match.
    const std::string date = FormatISO8601Basic(now);
    const std::string scope = getScope(now, region);
    // An expiry of 3600 is kept as "3600", while 0, -5 and 700000 all become "604800".
    const std::string expires =
        expiry >= 1 && expiry < presignedGetMaxExpiry ? std::to_string(expiry) : std::to_string(presignedGetMaxExpiry);
    Values query;
    query["X-Amz-Algorithm"] = {"AWS4-HMAC-SHA256"};
    query["X-Amz-Credential"] = {cred.AccessKey + "/" + scope};
    query["X-Amz-Date"] = {date};
    query["X-Amz-Expires"] = {expires};
    query["X-Amz-SignedHeaders"] = {"host"};
    const std::string encodedQuery = s3utils::QueryEncode(query);
    // The cleaned path is both signed and put into the link; using the raw path in one of the two
    // places would break the signature.
    const std::string path = PathClean("/" + std::string(bucket) + "/" + std::string(object));

    http::Header signed_;
    // Host is the only signed header, so the link is valid just for the host name given here.
    signed_.Set("Host", std::string(host));
    const std::string canonical = getCanonicalRequest(signed_, "UNSIGNED-PAYLOAD", encodedQuery, path, "GET");
    const std::string stringToSign = getStringToSign(canonical, now, scope);
    const std::string signature = getSignature(getSigningKey(cred.SecretKey, now, region, serviceS3), stringToSign);
    // The signature is appended last because it covers encodedQuery and cannot cover itself.
    return std::string(host) + s3utils::EncodePath(path) + "?" + encodedQuery + "&X-Amz-Signature=" + signature;
}

Error webAPIHandlers::PresignedGet(http::Request& r, PresignedGetArgs& args, PresignedGetRep& reply) {
    const Context ctx = newWebContext(r, args, "webPresignedGet");
    auto claims = webRequestAuthenticate(r);
    if (!claims.ok()) return jsonrpc::RPCError(toJSONError(ctx, claims.err()));
    auth::Credentials cred;
    if (claims->owner) {
        // The owner signs with the server's own credential. Other callers need a lookup, since the
        // token names only the access key and signing takes the secret key too.
        cred = GetCredential();
    } else {
        auto store = identityStore.load();
        if (!store) return jsonrpc::RPCError(toJSONError(ctx, errAccessKeyNotInRecords));
        auto [user, ok] = store->GetUser(claims->claims.Subject);
        if (!ok) return jsonrpc::RPCError(toJSONError(ctx, errAccessKeyNotInRecords));
        cred = user;
    }
    std::string region;
    // A region from the environment wins over the configured one. With neither, the region stays
    // empty and is signed that way.
    if (regionFromEnv.load()) {
        region = serverRegion.Get();
    } else if (auto cfg = activeServerConfig.load()) {
        region = cfg->GetRegion();
    }
    if (args.BucketName.empty() || args.ObjectName.empty()) {
        return jsonrpc::RPCError({0, "Bucket and Object are mandatory arguments.", nullptr});
    }
    if (isReservedOrInvalidBucket(args.BucketName, false)) return jsonrpc::RPCError(toJSONError(ctx, errBucketNotValid));
    reply.UIVersion = std::string(browserUIVersion);
    reply.URL = presignedGet(args.HostName, args.BucketName, args.ObjectName, args.Expiry, cred, region);
    return {};
}

Error registerPresignedGet(jsonrpc::Server& server, std::shared_ptr<webAPIHandlers> h) {
    // The lambda holds a shared pointer, so the handlers live at least as long as the registered
    // method.
    std::function<Error(http::Request&, PresignedGetArgs&, PresignedGetRep&)> fn =
        [h](http::Request& r, PresignedGetArgs& a, PresignedGetRep& rep) { return h->PresignedGet(r, a, rep); };
    return server.RegisterTyped<PresignedGetArgs, PresignedGetRep>("Web", "PresignedGet", std::move(fn));
}

}  // namespace vorex
