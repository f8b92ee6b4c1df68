// The bucket-policy sub-resource: PUT, GET and DELETE of a bucket's policy.
// Each authorises the request, checks the bucket, changes or reads the
// stored object through the object layer, keeps the bucket-policy store in
// step and tells the other servers.
#include <memory>
#include <string>
#include <string_view>

#include "base/scope_guard.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/utils.h"
#include "pkg/policy/policy.h"

namespace vorex {

namespace {

// The largest policy document accepted, itself included.
constexpr int64_t maxBucketPolicySize = 20 * 1024;

// The request's log context, the object layer and the bucket once the
// common steps passed; `obj` is null when an error was written.
struct policyRequest {
    Context ctx;
    std::shared_ptr<ObjectLayer> obj;
    std::string bucket;
};

policyRequest commonSteps(const objectAPIHandlers& h, http::ResponseWriter& w, http::Request& r,
                          const Context& ctx, const policy::Action& action) {
    auto fail = [&](APIErrorCode code) {
        writeErrorResponse(ctx, w, ToAPIErr(code), r.URL, guessIsBrowserReq(r));
        return policyRequest{ctx, nullptr, ""};
    };
    std::shared_ptr<ObjectLayer> obj = h.ObjectAPI ? h.ObjectAPI() : nullptr;
    if (!obj) return fail(ErrXVorexServerNotInitialized);
    std::string bucket = r.Var("bucket");
    if (APIErrorCode code = checkRequestAuthType(ctx, r, action.String(), bucket, ""); code != ErrNone) {
        return fail(code);
    }
    // The name becomes a drive path below.
    if (!IsValidBucketName(bucket)) return fail(ErrInvalidBucketName);
    if (auto info = obj->GetBucketInfo(ctx, bucket); !info.ok()) return fail(toAPIErrorCode(ctx, info.err()));
    return policyRequest{ctx, std::move(obj), std::move(bucket)};
}

}  // namespace

void objectAPIHandlers::PutBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
    constexpr std::string_view api = "PutBucketPolicy";
    const Context ctx = newContext(r, w, api);
    const tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, api, claims.get()); });
    auto fail = [&](APIErrorCode code) { writeErrorResponse(ctx, w, ToAPIErr(code), r.URL, guessIsBrowserReq(r)); };

    policyRequest req = commonSteps(*this, w, r, ctx, policy::PutBucketPolicyAction);
    if (!req.obj) return;
    if (r.ContentLength < 1) return fail(ErrMissingContentLength);
    if (r.ContentLength > maxBucketPolicySize) return fail(ErrPolicyTooLarge);

    // Read to the end of the body, so a verifying reader checks its digests
    // before anything is stored.
    std::vector<uint8_t> body;
    if (r.Body) {
        auto limited = io::LimitReader(*r.Body, r.ContentLength + 1);
        if (Error err = io::ReadAllInto(limited, body)) return fail(ErrMalformedPolicy);
    }
    if (static_cast<int64_t>(body.size()) > r.ContentLength) return fail(ErrMalformedPolicy);
    policy::ParsedPolicy parsed =
        policy::ParseConfig(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), req.bucket);
    if (parsed.err || !parsed.policy) return fail(ErrMalformedPolicy);
    if (parsed.policy->Version.empty()) return fail(ErrMalformedPolicy);

    auto p = std::make_shared<const policy::Policy>(std::move(*parsed.policy));
    if (Error err = req.obj->SetBucketPolicy(ctx, req.bucket, p)) return fail(toAPIErrorCode(ctx, err));
    if (auto store = bucketPolicyStore.load()) store->Set(req.bucket, *p);
    if (auto peers = bucketPolicyNotifier.load()) peers->SetBucketPolicy(ctx, req.bucket, p);
    writeResponse(w, 204, std::nullopt, mimeNone);
}

void objectAPIHandlers::DeleteBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
    constexpr std::string_view api = "DeleteBucketPolicy";
    const Context ctx = newContext(r, w, api);
    const tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, api, claims.get()); });

    policyRequest req = commonSteps(*this, w, r, ctx, policy::DeleteBucketPolicyAction);
    if (!req.obj) return;
    if (Error err = req.obj->DeleteBucketPolicy(ctx, req.bucket)) {
        writeErrorResponse(ctx, w, ToAPIErr(toAPIErrorCode(ctx, err)), r.URL, guessIsBrowserReq(r));
        return;
    }
    if (auto store = bucketPolicyStore.load()) store->Remove(req.bucket);
    if (auto peers = bucketPolicyNotifier.load()) peers->RemoveBucketPolicy(ctx, req.bucket);
    writeResponse(w, 204, std::nullopt, mimeNone);
}

void objectAPIHandlers::GetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
    constexpr std::string_view api = "GetBucketPolicy";
    const Context ctx = newContext(r, w, api);
    const tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, api, claims.get()); });
    auto fail = [&](APIErrorCode code) { writeErrorResponse(ctx, w, ToAPIErr(code), r.URL, guessIsBrowserReq(r)); };

    policyRequest req = commonSteps(*this, w, r, ctx, policy::GetBucketPolicyAction);
    if (!req.obj) return;
    // From the stored object, not from the store in memory.
    auto p = req.obj->GetBucketPolicy(ctx, req.bucket);
    if (!p.ok()) return fail(toAPIErrorCode(ctx, p.err()));
    auto text = (*p)->MarshalJSON();
    if (!text.ok()) return fail(toAPIErrorCode(ctx, text.err()));
    writeResponse(w, 200, *text, mimeNone);
}

}  // namespace vorex
