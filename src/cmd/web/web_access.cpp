/*
 * Finds out who sent a browser request, asks the matching store whether that caller may act, and
 * turns failures into JSON-RPC errors. The caller comes from webAuthenticate or webCallerOf and is
 * handed to webAllowed, which picks the bucket policy or the identity store by the anonymous flag.
 * Both questions fill their condition values through one helper, so a listing is described alike
 * to either store. webRemoteClient looks a bucket up in the federation's records and builds a
 * client for one of its hosts.
 */
#include "cmd/web/web_access.h"

#include <memory>

#include "cmd/api/request_auth.h"
#include "cmd/auth/web_token.h"
#include "cmd/object/remote_cluster.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/util/server_values.h"
#include "cmd/web/json_rpc.h"
#include "cmd/web/web_errors.h"
#include "pkg/dns/config.h"
#include "pkg/iam/policy/statement.h"
#include "pkg/policy/args.h"

namespace vorex {

namespace {

condition::ConditionValues webConditionValues(const http::Request& r, const std::string& user,
                                              const webListing* listing) {
    condition::ConditionValues values = getConditionValues(r, "", user);
    // The listing's values overwrite what the request supplied: with the prefix "docs/", a query
    // that carries another prefix is still judged as "docs/".
    if (listing) {
        values.insert_or_assign(condition::S3Prefix.Name(), std::vector<std::string>{listing->prefix});
        values.insert_or_assign(condition::S3Delimiter.Name(), std::vector<std::string>{"/"});
    }
    return values;
}

}  // namespace

Error webFail(const Context& ctx, const Error& err, const std::vector<std::string>& names) {
    return jsonrpc::RPCError(toJSONError(ctx, err, names));
}

Result<webCaller> webAuthenticate(const http::Request& r) {
    auto claims = webRequestAuthenticate(r);
    // The raw error goes back unmapped, so that a caller can compare it with errJWTTokenMissing
    // before it calls webFail.
    if (!claims.ok()) return claims.err();
    return webCaller{false, claims->claims.Subject, claims->owner};
}

Result<webCaller> webCallerOf(const Result<WebTokenClaims>& token) {
    if (!token.ok()) {
        // Only a missing token yields the default, anonymous caller; a token that fails its check
        // is returned as an error.
        if (token.err() == errJWTTokenMissing) return webCaller{};
        return token.err();
    }
    return webCaller{false, token->claims.Subject, token->owner};
}

std::string webURLToken(const http::Request& r) {
    const Values& q = r.Query();
    auto it = q.find("token");
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

Error checkWebBucketObject(const std::string& bucket, const std::string& object) {
    if (isReservedOrInvalidBucket(bucket, false)) return errBucketNotValid;
    if (checkAuthObjectName(object) != ErrNone) return ObjectNameInvalid(bucket, object);
    return {};
}

bool webAllowedByIdentity(const http::Request& r, const webCaller& caller, std::string_view action,
                          const std::string& bucket, const std::string& object, const webListing* listing) {
    iampolicy::Args args;
    args.AccountName = caller.account;
    args.Action = iampolicy::Action(std::string(action));
    args.BucketName = bucket;
    args.ConditionValues = webConditionValues(r, caller.account, listing);
    args.IsOwner = caller.owner;
    args.ObjectName = object;
    return isAllowedByIdentity(args);
}

bool webAllowedByBucketPolicy(const http::Request& r, std::string_view action, const std::string& bucket,
                              const std::string& object, const webListing* listing) {
    policy::Args args;
    args.Action = policy::Action(std::string(action));
    args.BucketName = bucket;
    // The question carries no account and no owner right, whoever the request names.
    args.ConditionValues = webConditionValues(r, "", listing);
    args.IsOwner = false;
    args.ObjectName = object;
    return isAllowedByBucketPolicy(args);
}

bool webAllowed(const http::Request& r, const webCaller& caller, std::string_view action,
                const std::string& bucket, const std::string& object, const webListing* listing) {
    if (caller.anonymous) return webAllowedByBucketPolicy(r, action, bucket, object, listing);
    return webAllowedByIdentity(r, caller, action, bucket, object, listing);
}

Result<s3client::Core> webRemoteClient(const Context& ctx, const http::Request& r, const std::string& bucket) {
    std::shared_ptr<dns::Config> store = bucketDNSStore.load();
    // No store, no entries and an empty record list all end as BucketNotFound; other lookup errors
    // keep their own meaning.
    if (!store) return webFail(ctx, Error(BucketNotFound(bucket)), {bucket});
    auto records = store->Get(bucket);
    if (!records.ok()) {
        if (records.err() == dns::errNoEntriesFound) return webFail(ctx, Error(BucketNotFound(bucket)), {bucket});
        return webFail(ctx, records.err(), {bucket});
    }
    // The host is picked from the records, so the list must not be empty beyond this point.
    if (records->empty()) return webFail(ctx, Error(BucketNotFound(bucket)), {bucket});
    auto core = remoteClusterClient(r, getHostFromSrv(*records));
    // Mapped here already: callers return this error as it is and must not pass it through webFail
    // again.
    if (!core.ok()) return webFail(ctx, core.err(), {bucket});
    return core;
}

}  // namespace vorex
