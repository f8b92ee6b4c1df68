/*
 * Settles who is behind a browser request and whether that caller may act on an object. The token
 * check's result becomes a webRequester, and webAuthorizeRequester uses it to pick one of two
 * judges: the bucket policy for an anonymous caller, the identity store for a named one. The name
 * check stands apart and asks nothing about permission, so passing one of the two says nothing
 * about the other.
 */
#include "cmd/web/web_object_access.h"

#include "cmd/api/request_auth.h"
#include "cmd/iam/iam_store.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/web/web_errors.h"

namespace vorex {

std::string webURLToken(const http::Request& r) {
    const Values& q = r.Query();
    auto it = q.find("token");
    // A key with an empty value list counts as absent, because front() on an empty vector is
    // undefined.
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

Result<webRequester> webRequesterOf(const Result<WebTokenClaims>& token) {
    if (!token.ok()) {
        if (token.err() == errJWTTokenMissing) return webRequester{.anonymous = true, .accessKey = {}, .owner = false};
        return token.err();
    }
    return webRequester{.anonymous = false, .accessKey = token->claims.Subject, .owner = token->owner};
}

Error webAuthorizeRequester(const http::Request& r, const webRequester& caller, std::string_view action,
                   const std::string& bucket, const std::string& object) {
    bool allowed = false;
    if (caller.anonymous) {
        policy::Args args;
        args.Action = policy::Action(std::string(action));
        args.BucketName = bucket;
        args.ConditionValues = getConditionValues(r, "", "");
        args.ObjectName = object;
        auto store = bucketPolicyStore.load();
        // With no bucket policy store loaded, the anonymous caller is refused.
        allowed = store && store->IsAllowed(args);
    } else {
        iampolicy::Args args;
        args.AccountName = caller.accessKey;
        args.Action = iampolicy::Action(std::string(action));
        args.BucketName = bucket;
        args.ConditionValues = getConditionValues(r, "", caller.accessKey);
        args.IsOwner = caller.owner;
        args.ObjectName = object;
        auto store = identityStore.load();
        // No identity store yet: nobody has a policy mapped, the owner flag decides.
        allowed = store ? store->IsAllowed(args) : caller.owner;
    }
    return allowed ? Error{} : errAuthenticationFailed;
}

Error checkWebBucketObject(const std::string& bucket, const std::string& object) {
    // The bucket is judged first, so two bad names give errBucketNotValid.
    if (isReservedOrInvalidBucket(bucket, false)) return errBucketNotValid;
    if (checkAuthObjectName(object) != ErrNone) return ObjectNameInvalid(bucket, object);
    return {};
}

}  // namespace vorex
