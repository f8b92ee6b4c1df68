/*
 * Decides whether a request may go ahead: who signed it, whether its session token belongs to that
 * key, and whether policy grants the action. The order is fixed: object name, signature, key
 * lookup, token claims, and last authorize, which asks the bucket policy for anonymous callers and
 * the identity store for the rest. Header, query, streaming and form signatures differ in the
 * first steps and meet at the claims check. One TokenContext is passed through a request's steps,
 * so they judge by the same owner key and time. Body digests go to a wrapping reader that checks
 * them while the body is read.
 */
#include "cmd/api/request_auth.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/json_detail.h"
#include "base/jwt.h"
#include "base/strings.h"
#include "cmd/api/handler_utils.h"
#include "cmd/auth/opa.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/auth/web_token.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/hash/reader.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace vorex {

namespace {

// One shared, constant object for requests without a token, so that callers get an empty JSON
// object to search and not a null pointer.
const tokenClaims& emptyClaims() {
    static const tokenClaims empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return empty;
}

// Standard padded base64 that re-encodes to the same text: no stray padding
// bits, no missing "=".
Result<std::vector<uint8_t>> strictBase64Decode(std::string_view s) {
    auto b = Base64Decode(s);
    if (!b.ok()) return b.err();
    // "QR==" carries the same byte as "QQ==" but has stray bits in its last letter; encoding gives
    // "QQ==", so the comparison refuses the first spelling.
    if (Base64Encode(std::span<const uint8_t>(*b)) != s) return Error::New("illegal base64 data");
    return b;
}

// The errors the verifying reader's construction can give.
APIErrorCode hashReaderErrorCode(const Context& ctx, const Error& err) {
    // Only the two digest errors are the client's doing. Anything else is logged, since the
    // internal error sent back says nothing of the cause.
    if (err.As<hash::BadDigest>() != nullptr) return ErrBadDigest;
    if (err.As<hash::SHA256Mismatch>() != nullptr) return ErrXAmzContentSHA256Mismatch;
    logger::LogIf(ctx, err);
    return ErrInternalError;
}

// A refused anonymous request on a bucket that does not exist learns that it
// does not, as S3 answers it; a bucket's creation is refused as it stands.
bool anonymousBucketMissing(std::string_view action, const std::string& bucket) {
    if (bucket.empty() || action == policy::CreateBucketAction.String()) return false;
    std::shared_ptr<ObjectLayer> obj = newObjectLayerFn();
    if (!obj) return false;
    auto info = obj->GetBucketInfo(Context::Background(), bucket);
    // Only a definite "not found" changes the answer; when the lookup fails in another way the
    // caller keeps its plain refusal.
    return !info.ok() && info.err().As<BucketNotFound>() != nullptr;
}

// The question for the requester: the bucket-policy store without
// credentials, the identity store otherwise.
APIErrorCode authorize(const http::Request& r, std::string_view action, const std::string& bucket,
                       const std::string& object, const auth::Credentials& cred, bool owner,
                       const tokenClaims& claims, std::string_view locationConstraint) {
    // The handlers read one value of a parameter; a policy condition must
    // not be asked about another. The listener takes several "events" and
    // answers repeated filters with its own errors.
    if (action != policy::ListenBucketNotificationAction.String() && hasRepeatedQueryParameter(r.Query())) {
        // "?prefix=a&prefix=b" ends here, signed or anonymous, before a policy is asked.
        return ErrRepeatedQueryParameter;
    }
    if (cred.AccessKey.empty()) {
        policy::Args args;
        args.Action = policy::Action(std::string(action));
        args.BucketName = bucket;
        // The location constraint is a condition for bucket policies only; the identity branch
        // below passes an empty one.
        args.ConditionValues = getConditionValues(r, locationConstraint, "");
        args.IsOwner = false;
        args.ObjectName = object;
        if (isAllowedByBucketPolicy(args)) return ErrNone;
        return anonymousBucketMissing(action, bucket) ? ErrNoSuchBucket : ErrAccessDenied;
    }
    iampolicy::Args args;
    args.AccountName = cred.AccessKey;
    args.Action = iampolicy::Action(std::string(action));
    args.BucketName = bucket;
    args.ConditionValues = getConditionValues(r, "", cred.AccessKey);
    args.IsOwner = owner;
    args.ObjectName = object;
    args.Claims = claims;
    return isAllowedByIdentity(args) ? ErrNone : ErrAccessDenied;
}

// Reads the create-bucket body whole (at most createBucketBodyMax bytes) and
// its location constraint, leaving the body readable from its start.
struct locationResult {
    // Set only when code is ErrNone; the error returns leave it empty.
    std::string location;
    APIErrorCode code = ErrNone;
};
locationResult readCreateBucketBody(const Context& ctx, http::Request& r) {
    std::vector<uint8_t> data;
    if (r.Body) {
        // One byte more than the maximum is let through so that the size check can tell the cases
        // apart: a body of exactly the maximum passes, a longer one shows up as maximum + 1.
        auto limited = io::LimitReader(*r.Body, createBucketBodyMax + 1);
        if (Error err = io::ReadAllInto(limited, data)) {
            logger::LogIf(ctx, err);
            return {"", ErrMalformedXML};
        }
    }
    // Refused rather than cut: what lies past the limit was never digested.
    if (static_cast<int64_t>(data.size()) > createBucketBodyMax) return {"", ErrMalformedXML};
    // Parsing the constraint consumes the body, so a second copy is kept and put back for the
    // handler that creates the bucket. A missing body becomes an empty one on the way.
    std::vector<uint8_t> copy = data;
    r.Body = newMemoryBody(std::move(data), std::move(r.Body));
    LocationConstraint lc = parseLocationConstraint(r);
    if (lc.code != ErrNone) return {"", lc.code};
    r.Body = newMemoryBody(std::move(copy), std::move(r.Body));
    return {lc.location, ErrNone};
}

}  // namespace

// Counts values by name, not by content: "a=1&a=1" is repeated although both agree, "a=1&b=1" is
// not.
bool hasRepeatedQueryParameter(const Values& query) {
    return std::any_of(query.begin(), query.end(), [](const auto& entry) { return entry.second.size() > 1; });
}

// Refuses names whose text differs from what a drive would hold, because policies are matched
// against the text. One trailing slash is dropped before the split: "a/b/" gives "a" and "b" and
// passes, while "a//b", "/a", "a//" and "/" each leave an empty element or nothing and fail. An
// empty name passes, as bucket-level actions have no object.
APIErrorCode checkAuthObjectName(std::string_view object) {
    if (object.empty()) return ErrNone;
    if (hasBadPathComponent(object)) return ErrXVorexInvalidObjectName;
    // "a/" names a directory object; any other empty element would fold away on a drive.
    std::string_view elements = TrimSuffix(object, "/");
    if (elements.empty()) return ErrXVorexInvalidObjectName;
    for (std::string_view e : Split(elements, "/")) {
        if (e.empty()) return ErrXVorexInvalidObjectName;
    }
    return ErrNone;
}

// authorize asks this for anonymous requests with IsOwner false, so until a store is set they are
// refused.
bool isAllowedByBucketPolicy(const policy::Args& args) {
    auto store = bucketPolicyStore.load();
    // Without a store yet no bucket has a policy: the owner flag answers.
    return store ? store->IsAllowed(args) : args.IsOwner;
}

// The first source that is set gives the final answer: once an identity store exists the policy
// agent is not consulted, even after a refusal.
bool isAllowedByIdentity(const iampolicy::Args& args) {
    if (auto iam = identityStore.load()) return iam->IsAllowed(args);
    if (auto agent = policyAgent.load()) return agent->IsAllowed(args);
    // No identity store yet: nobody has a policy mapped, the owner flag decides.
    return args.IsOwner;
}

// Authenticates and authorizes in one go. For V4 signatures it also leaves r.Body wrapped in the
// verifying reader, so the handler must read the body through r.
APIErrorCode checkRequestAuthType(const Context& ctx, http::Request& r, std::string_view action,
                                  const std::string& bucket, const std::string& object) {
    if (APIErrorCode code = checkAuthObjectName(object); code != ErrNone) return code;
    const TokenContext tc = currentTokenContext();
    keyLookup who;
    switch (getRequestAuthType(r)) {
    case authType::authUnknown:
    // A streaming signature needs its chunks checked as well, which this path does not do;
    // checkPutRequestAuth takes such uploads.
    case authType::authStreamingSignedV4:
        return ErrAccessDenied;
    case authType::authSignedV4:
    case authType::authPresignedV4: {
        std::string region = serverRegion.Get();
        if (action == policy::ListAllMyBucketsAction.String() || action == policy::GetBucketLocationAction.String()) {
            // A client may make these two calls before it knows the server's region, the second
            // one precisely to learn it, so the configured region is not imposed. The key lookup
            // below must get the same value as the signature check.
            region.clear();
        }
        if (APIErrorCode code = isReqAuthenticated(ctx, r, region, serviceS3, tc); code != ErrNone) return code;
        who = getReqAccessKeyV4(r, region, serviceS3, tc);
        break;
    }
    case authType::authSignedV2:
    case authType::authPresignedV2:
        if (APIErrorCode code = isReqAuthenticatedV2(r, tc); code != ErrNone) return code;
        who = getReqAccessKeyV2(r, tc);
        break;
    // Anonymous requests arrive here and keep the untouched, empty credential, which authorize
    // takes as "ask the bucket policy".
    default:
        break;
    }
    if (who.code != ErrNone) return who.code;

    claimsCheck claims = checkClaimsFromToken(r, who.cred, tc);
    if (claims.code != ErrNone) return claims.code;

    std::string location;
    // Read only after authentication, so for V4 the bytes pass through the verifying reader. A
    // digest mismatch then appears as a read error and ends the request.
    if (action == policy::CreateBucketAction.String()) {
        locationResult lc = readCreateBucketBody(ctx, r);
        if (lc.code != ErrNone) return lc.code;
        location = std::move(lc.location);
    }
    return authorize(r, action, bucket, object, who.cred, who.owner, claims.claims, location);
}

// Looks up the key and asks for the right to put, but does not verify the signature. The caller
// must have done that for the same kind, as checkPutRequestAuth does; otherwise the key is merely
// what the request claims.
APIErrorCode isPutAllowed(authType kind, const std::string& bucket, const std::string& object, http::Request& r,
                          const TokenContext& tc) {
    if (APIErrorCode code = checkAuthObjectName(object); code != ErrNone) return code;
    keyLookup who;
    switch (kind) {
    case authType::authUnknown:
        return ErrAccessDenied;
    case authType::authSignedV4:
    case authType::authPresignedV4:
    case authType::authStreamingSignedV4:
        who = getReqAccessKeyV4(r, serverRegion.Get(), serviceS3, tc);
        break;
    case authType::authSignedV2:
    case authType::authPresignedV2:
        who = getReqAccessKeyV2(r, tc);
        break;
    default:
        break;
    }
    if (who.code != ErrNone) return who.code;
    claimsCheck claims = checkClaimsFromToken(r, who.cred, tc);
    if (claims.code != ErrNone) return claims.code;
    return authorize(r, policy::PutObjectAction.String(), bucket, object, who.cred, who.owner, claims.claims, "");
}

// The form counterpart of isPutAllowed. It verifies no signature: doesPolicySignatureMatch must
// have accepted the form before. It also changes r, whose token header is replaced by the form's.
APIErrorCode isPostPolicyPutAllowed(http::Request& r, const http::Header& formValues, const std::string& bucket,
                                    const std::string& object, const TokenContext& tc) {
    if (APIErrorCode code = checkAuthObjectName(object); code != ErrNone) return code;
    keyLookup who;
    // A "Signature" field marks a V2 form, which names its key outright; a V4 form has the key as
    // the first part of its credential scope.
    if (formValues.Has("Signature")) {
        who = checkKeyValid(formValues.Get("AWSAccessKeyId"), tc);
    } else {
        // The form holds the bare scope, "KEY/day/region/s3/aws4_request"; the prefix gives it the
        // shape the header parser expects.
        auto cred = parseCredentialHeader("Credential=" + formValues.Get("X-Amz-Credential"), getServerRegion(),
                                          serviceS3);
        if (!cred.ok()) return ErrMissingFields;
        who = checkKeyValid(cred.value.accessKey, tc);
    }
    if (who.code != ErrNone) return who.code;
    // The token travels in the form; the claims check reads the request's.
    r.Header.Del("X-Amz-Security-Token");
    // With the header deleted first, a form that has no token cannot borrow one from the request's
    // own header.
    if (formValues.Has("X-Amz-Security-Token")) r.Header.Set("X-Amz-Security-Token", formValues.Get("X-Amz-Security-Token"));
    claimsCheck claims = checkClaimsFromToken(r, who.cred, tc);
    if (claims.code != ErrNone) return claims.code;
    return authorize(r, policy::PutObjectAction.String(), bucket, object, who.cred, who.owner, claims.claims, "");
}

// Verifies the signature for the request's kind, then hands the same kind to isPutAllowed. No
// verifying reader is put around the body here, unlike in checkRequestAuthType.
APIErrorCode checkPutRequestAuth(const Context&, http::Request& r, const std::string& bucket,
                                 const std::string& object) {
    if (APIErrorCode code = checkAuthObjectName(object); code != ErrNone) return code;
    const TokenContext tc = currentTokenContext();
    const authType kind = getRequestAuthType(r);
    APIErrorCode code = ErrNone;
    switch (kind) {
    case authType::authSignedV4:
    case authType::authPresignedV4:
        code = reqSignatureV4Verify(r, serverRegion.Get(), serviceS3, tc);
        break;
    case authType::authSignedV2:
    case authType::authPresignedV2:
        code = isReqAuthenticatedV2(r, tc);
        break;
    case authType::authStreamingSignedV4:
        // Covers the request's headers only. In the streaming scheme each chunk's signature chains
        // from this seed, so the data itself is still unverified when this returns.
        code = calculateSeedSignature(r, serverRegion.Get(), tc).code;
        break;
    // Unsigned and unknown kinds have no signature to check; isPutAllowed refuses the unknown ones
    // and treats the others as anonymous.
    default:
        break;
    }
    if (code != ErrNone) return code;
    return isPutAllowed(kind, bucket, object, r, tc);
}

// The signature comes first, so a refused request never has its body replaced.
APIErrorCode isReqAuthenticated(const Context& ctx, http::Request& r, std::string_view region, serviceType stype,
                                const TokenContext& tc) {
    if (APIErrorCode code = reqSignatureV4Verify(r, region, stype, tc); code != ErrNone) return code;
    return wrapBodyVerifier(ctx, r, true);
}

// Collects the digests the client declared and swaps r.Body for a reader that compares them as the
// handler reads. ErrNone therefore means the digests are well formed, not that the body matches; a
// mismatch comes later as a read error. Without withSHA256 only the MD5 is taken.
APIErrorCode wrapBodyVerifier(const Context& ctx, http::Request& r, bool withSHA256) {
    std::string md5Hex;
    if (r.Header.Has("Content-Md5")) {
        const auto& values = r.Header.Values("Content-Md5");
        auto md5 = strictBase64Decode(values.empty() ? std::string_view() : std::string_view(values.front()));
        // A header that is present but empty decodes to nothing and is refused here, not treated
        // as absent.
        if (!md5.ok() || md5->empty()) return ErrInvalidDigest;
        md5Hex = HexEncode(std::span<const uint8_t>(*md5));
    }

    std::string sha256Hex;
    const bool skip = !withSHA256 || skipContentSha256Cksum(r);
    const Values& query = r.Query();
    // A presigned request carries its digest in the query, and may leave it out, in which case no
    // SHA-256 is compared.
    if (!skip && query.Has("X-Amz-Credential")) {
        if (auto it = query.find("X-Amz-Content-Sha256"); it != query.end() && !it->second.empty()) {
            auto sum = HexDecode(it->second.front());
            if (!sum.ok()) return ErrXAmzContentSHA256Mismatch;
            sha256Hex = HexEncode(std::span<const uint8_t>(*sum));
        }
    } else if (!skip && r.Header.Has("X-Amz-Content-Sha256")) {
        auto sum = HexDecode(r.Header.Get("X-Amz-Content-Sha256"));
        if (!sum.ok() || sum->empty()) return ErrXAmzContentSHA256Mismatch;
        // Decoding and encoding again gives the reader one spelling, whatever letter case the
        // client used.
        sha256Hex = HexEncode(std::span<const uint8_t>(*sum));
    }

    // From here r.Body is empty until the last assignment, so after a construction error the
    // request has no body left to read.
    std::unique_ptr<io::Reader> body = std::move(r.Body);
    // A missing body is read as zero bytes, so declared digests are still compared.
    if (!body) body = std::make_unique<io::BytesReader>();
    // The sizes are passed as -1 because the body's length is not known at this point.
    auto verified = hash::NewReader(std::move(body), -1, md5Hex, sha256Hex, -1, s3CompatMode.load());
    if (!verified.ok()) return hashReaderErrorCode(ctx, verified.err());
    r.Body = io::NopCloser(std::unique_ptr<io::Reader>(std::move(*verified)));
    return ErrNone;
}

// The payload hash is part of what V4 signs, so it is obtained before either comparison. A
// signature in the header takes precedence over one in the query; a request with neither is
// denied.
APIErrorCode reqSignatureV4Verify(http::Request& r, std::string_view region, serviceType stype,
                                  const TokenContext& tc) {
    auto payload = getContentSha256Cksum(r, stype);
    if (!payload.ok()) return payload.err() == errSTSPayloadTooLarge ? ErrEntityTooLarge : ErrIncompleteBody;
    if (isRequestSignatureV4(r)) return doesSignatureMatch(*payload, r, region, stype, tc);
    if (r.Query().Has("X-Amz-Credential")) return doesPresignedSignatureMatch(*payload, r, region, stype, tc);
    return ErrAccessDenied;
}

// Whatever is not header-signed is taken as presigned, so callers must already have sorted the
// request as V2.
APIErrorCode isReqAuthenticatedV2(const http::Request& r, const TokenContext& tc) {
    if (isRequestSignatureV2(r)) return doesSignV2Match(r, tc);
    return doesPresignV2SignatureMatch(r, tc);
}

APIErrorCode checkAdminRequestAuthType(const Context& ctx, http::Request& r, std::string_view region) {
    const TokenContext tc = currentTokenContext();
    // Starts as a refusal: only a header-signed V4 request with a real payload digest enters the
    // block below, and other kinds fall through to the log.
    APIErrorCode code = ErrAccessDenied;
    if (r.Header.Has("X-Amz-Content-Sha256") && getRequestAuthType(r) == authType::authSignedV4 &&
        !skipContentSha256Cksum(r)) {
        keyLookup who = getReqAccessKeyV4(r, region, serviceS3, tc);
        if (who.code != ErrNone) return who.code;
        // At this point the key is only claimed; the signature check that follows proves it. Both
        // early returns skip the log entry.
        if (!who.owner) return ErrAccessDenied;
        code = isReqAuthenticated(ctx, r, region, serviceS3, tc);
    }
    if (code != ErrNone) {
        // The dump leaves the values of credentials, keys and internal headers out.
        auto info = logger::GetReqInfo(ctx);
        info->AppendTags("requestHeaders", dumpRequest(r));
        const Context logCtx = logger::SetReqInfo(ctx, info);
        logger::LogIf(logCtx, Error::New(ToAPIErr(code).Description));
    }
    return code;
}

std::string getSessionToken(const http::Request& r) {
    // An empty header counts as absent, so the query is then tried.
    if (std::string token = r.Header.Get("X-Amz-Security-Token"); !token.empty()) return token;
    return r.Query().Get("X-Amz-Security-Token");
}

// No token is a success with empty claims; an error means a token was sent and did not hold.
// Tokens are signed with the owner's secret key, so changing that key invalidates those issued
// before.
Result<tokenClaims> getClaimsFromToken(const http::Request& r, const TokenContext& tc) {
    const std::string token = getSessionToken(r);
    if (token.empty()) return emptyClaims();

    JWTVerifyOptions opts;
    opts.now = tc.now;
    // A token without an expiry claim is accepted; the time in opts.now serves those that have
    // one.
    opts.requireExpiry = false;
    // Only HMAC is accepted, as the key function returns a shared secret; a token naming another
    // algorithm, "none" included, fails.
    opts.algorithms = {JWTAlgorithm::HS256, JWTAlgorithm::HS512};
    const std::string secret = tc.owner.SecretKey;
    auto parsed = ParseJWT(
        token, JWTKeyFunc([&](const StandardClaims&) -> Result<std::string> { return secret; }), opts);
    if (!parsed.ok()) return parsed.err();

    auto claims = ParseJSON(parsed->payloadJSON);
    if (claims.is_discarded() || !claims.is_object()) return errAuthenticationFailed;
    if (auto ak = claims.find("accessKey"); ak == claims.end() || !ak->is_string()) return errAccessKeyNotInRecords;
    // With a policy agent set, the agent judges the claims itself, so no "policy" claim is
    // demanded and a session policy stays encoded.
    if (policyAgent.load()) return tokenClaims(std::make_shared<const nlohmann::json>(std::move(claims)));

    if (auto p = claims.find("policy"); p == claims.end() || !p->is_string()) return errAuthenticationFailed;
    auto sp = claims.find("sessionPolicy");
    if (sp == claims.end()) return tokenClaims(std::make_shared<const nlohmann::json>(std::move(claims)));
    if (!sp->is_string()) return errAuthenticationFailed;
    // The claim is replaced by its decoded text, so readers of the claims find JSON: "e30="
    // becomes "{}".
    auto decoded = Base64Decode(sp->get_ref<const std::string&>());
    if (!decoded.ok()) {
        logger::LogIf(Context::Background(), decoded.err());
        return errAuthenticationFailed;
    }
    *sp = std::string(decoded->begin(), decoded->end());
    return tokenClaims(std::make_shared<const nlohmann::json>(std::move(claims)));
}

// Ties the token to the credential before trusting its claims. Callers run it for anonymous
// requests too, where both tokens are empty and the result is empty claims.
claimsCheck checkClaimsFromToken(const http::Request& r, const auth::Credentials& cred, const TokenContext& tc) {
    const std::string token = getSessionToken(r);
    if (!token.empty() && cred.AccessKey.empty()) return {nullptr, ErrNoAccessKey};
    // Works in both directions: a temporary key used without its token is refused, and so is a
    // permanent key sent with one. The comparison takes constant time so that its duration does
    // not reveal how much matched.
    if (!ConstantTimeEqual(token, cred.SessionToken)) return {nullptr, ErrInvalidTokenId};
    auto claims = getClaimsFromToken(r, tc);
    if (!claims.ok()) {
        // The credential's own token that no longer verifies (the owner's
        // key changed, a claim is missing): the token is refused, not the server.
        logger::LogIf(Context::Background(), claims.err());
        return {nullptr, ErrInvalidTokenId};
    }
    return {*claims, ErrNone};
}

// A bad token and an absent one give the same empty claims, so this cannot stand in for
// checkClaimsFromToken.
tokenClaims mustGetClaimsFromToken(const http::Request& r) {
    auto claims = getClaimsFromToken(r);
    return claims.ok() ? *claims : emptyClaims();
}

}  // namespace vorex
