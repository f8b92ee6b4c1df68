/*
 * Decides whether a read or the source of a copy may go ahead: conditional headers, encryption
 * headers, version id and read permission. The two precondition checks write the 304 or 412 answer
 * themselves and return true, after which the caller must write nothing more; false means carry
 * on. The other checks return an APIErrorCode and leave the answer to the caller. Nothing here
 * keeps state between requests.
 */
#include "cmd/object/object_handlers_common.h"

#include <optional>

#include "base/http/header.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/crypto/sse.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/response/api_response.h"
#include "cmd/util/etag.h"

namespace vorex {

namespace {

// An IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT") only: the older forms
// that the HTTP date parser also reads leave the condition out.
std::optional<Time> conditionDate(const http::Request& r, std::string_view header) {
    const std::string v = r.Header.Get(header);
    // The length is tested first, so that v[3] and substr(25) stay in bounds. A missing or
    // malformed date gives nullopt, and callers then treat the condition as not sent.
    if (v.size() != 29 || v[3] != ',' || v.substr(25) != " GMT") return std::nullopt;
    Result<Time> t = ParseHTTPDate(v);
    if (!t.ok()) return std::nullopt;
    return *t;
}

// Has to run before the status is written, as headers set later would not reach the client. An
// object without an ETag gets no ETag header.
void writeConditionHeaders(http::ResponseWriter& w, const ObjectInfo& objInfo) {
    setCommonHeaders(w);
    w.Header().Set("Last-Modified", FormatHTTPDate(objInfo.ModTime));
    if (!objInfo.ETag.empty()) w.Header().SetExact("ETag", "\"" + objInfo.ETag + "\"");
}

void writeNotModified(http::ResponseWriter& w, const ObjectInfo& objInfo) {
    writeConditionHeaders(w, objInfo);
    w.WriteHeader(http::StatusNotModified);
}

void writePreconditionFailed(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                             const ObjectInfo& objInfo) {
    writeConditionHeaders(w, objInfo);
    writeErrorResponse(ctx, w, ToAPIErr(ErrPreconditionFailed), r.URL, guessIsBrowserReq(r));
}

// Without a usable modification time, the checks below skip all conditions, the ETag ones
// included.
bool unknownModTime(Time t) {
    return t.IsZero() || t == Time::FromUnix(0);
}

}  // namespace

// HTTP dates have whole seconds while a stored time may carry a fraction, hence the second of
// slack. For a given time of 12:00:05, an object changed at 12:00:05.700 counts as unmodified and
// one changed at 12:00:06.100 as modified.
bool ifModifiedSince(Time objTime, Time givenTime) {
    return objTime > givenTime.Add(std::chrono::seconds(1));
}

bool isETagEqual(std::string_view left, std::string_view right) {
    return trimETagQuotes(left) == trimETagQuotes(right);
}

// The first condition that fails writes the answer and the rest are not looked at. A client whose
// copy is still current gets 304; a broken demand (If-Unmodified-Since, If-Match) gets 412.
bool checkPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                        const ObjectInfo& objInfo) {
    if (r.Method != "GET" && r.Method != "HEAD") return false;
    if (unknownModTime(objInfo.ModTime)) return false;
    if (auto t = conditionDate(r, "If-Modified-Since"); t && !ifModifiedSince(objInfo.ModTime, *t)) {
        writeNotModified(w, objInfo);
        return true;
    }
    if (auto t = conditionDate(r, "If-Unmodified-Since"); t && ifModifiedSince(objInfo.ModTime, *t)) {
        writePreconditionFailed(ctx, w, r, objInfo);
        return true;
    }
    if (const std::string m = r.Header.Get("If-Match"); !m.empty() && !isETagEqual(objInfo.ETag, m)) {
        writePreconditionFailed(ctx, w, r, objInfo);
        return true;
    }
    if (const std::string m = r.Header.Get("If-None-Match"); !m.empty() && isETagEqual(objInfo.ETag, m)) {
        writeNotModified(w, objInfo);
        return true;
    }
    return false;
}

// Counterpart for copies, with each failed condition answered 412: the request is a PUT, so 304
// has no place here.
bool checkCopyObjectPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                  const ObjectInfo& objInfo, std::string encETag) {
    if (r.Method != "PUT") return false;
    // Without a separate encrypted ETag the object's own is used, so the tail taken below has
    // something to work on.
    if (encETag.empty()) encETag = objInfo.ETag;
    if (unknownModTime(objInfo.ModTime)) return false;
    if (auto t = conditionDate(r, "X-Amz-Copy-Source-If-Modified-Since");
        t && !ifModifiedSince(objInfo.ModTime, *t)) {
        writePreconditionFailed(ctx, w, r, objInfo);
        return true;
    }
    if (auto t = conditionDate(r, "X-Amz-Copy-Source-If-Unmodified-Since");
        t && ifModifiedSince(objInfo.ModTime, *t)) {
        writePreconditionFailed(ctx, w, r, objInfo);
        return true;
    }
    std::string shouldMatch = objInfo.ETag;
    if (crypto::ssecCopy.IsRequested(r.Header) && !objInfo.UserDefined.contains(std::string(crypto::MetaMultipart))) {
        // A shorter stored ETag is compared whole.
        shouldMatch = encETag.size() > 32 ? encETag.substr(encETag.size() - 32) : encETag;
    }
    if (const std::string m = r.Header.Get("X-Amz-Copy-Source-If-Match");
        !m.empty() && !objInfo.ETag.empty() && !isETagEqual(shouldMatch, m)) {
        writePreconditionFailed(ctx, w, r, objInfo);
        return true;
    }
    if (const std::string m = r.Header.Get("X-Amz-Copy-Source-If-None-Match");
        !m.empty() && !objInfo.ETag.empty() && isETagEqual(shouldMatch, m)) {
        writePreconditionFailed(ctx, w, r, objInfo);
        return true;
    }
    return false;
}

APIErrorCode readEncryptionGate(const objectAPIHandlers& api, const http::Request& r) {
    // A read may not ask for SSE-S3 or SSE-KMS, which are choices made when writing; SSE-C headers
    // pass if encryption is enabled.
    if (crypto::s3.IsRequested(r.Header) || crypto::s3KMS.IsRequested(r.Header)) return ErrBadRequest;
    if (!api.EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) return ErrBadRequest;
    return ErrNone;
}

APIErrorCode checkVersionID(const http::Request& r) {
    const Values& q = r.Query();
    if (!q.Has("versionId")) return ErrNone;
    const std::string v = q.Get("versionId");
    // An empty id and "null" both mean the one unversioned object; any other id cannot exist here.
    return v.empty() || v == "null" ? ErrNone : ErrNoSuchVersion;
}

APIErrorCode authorizeObjectRead(const Context& ctx, http::Request& r, ObjectLayer& layer,
                                 const std::string& bucket, const std::string& object) {
    APIErrorCode code = checkRequestAuthType(ctx, r, "s3:GetObject", bucket, object);
    // From here on the request is anonymous and refused. The refusal stands unless the bucket
    // policy lets anyone list the bucket and the object is missing; then ErrNoSuchKey is returned,
    // which tells the caller no more than a listing would.
    if (code == ErrNone || getRequestAuthType(r) != authType::authAnonymous) return code;
    std::shared_ptr<PolicySys> policies = bucketPolicyStore.load();
    if (!policies) return code;
    policy::Args args;
    args.Action = policy::Action("s3:ListBucket");
    args.BucketName = bucket;
    args.ConditionValues = getConditionValues(r, "", "");
    if (!policies->IsAllowed(args)) return code;
    Result<ObjectInfo> info = layer.GetObjectInfo(ctx, bucket, object, ObjectOptions{});
    // An existing object or a different lookup error keeps the original refusal, so this path
    // never grants access.
    if (!info.ok() && toAPIError(ctx, info.err()).Code == "NoSuchKey") return ErrNoSuchKey;
    return code;
}

}  // namespace vorex
