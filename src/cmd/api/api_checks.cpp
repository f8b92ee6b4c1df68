#include "cmd/api/api_checks.h"

#include "cmd/auth/accounts.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {

APIErrorCode authorizeAPIRequest(const Context&, http::Request& r, std::string_view, const std::string&,
                                 const std::string&) {
    // One view of the accounts and the clock for the signature and the key.
    const TokenContext tc = currentTokenContext();
    const std::string region = getServerRegion();
    keyLookup key;
    switch (getRequestAuthType(r)) {
        case authType::authSignedV4:
        case authType::authPresignedV4: {
            auto payload = getContentSha256Cksum(r, serviceS3);
            if (!payload.ok()) return ErrInternalError;
            const bool presigned = getRequestAuthType(r) == authType::authPresignedV4;
            const APIErrorCode code = presigned ? doesPresignedSignatureMatch(*payload, r, region, serviceS3, tc)
                                                : doesSignatureMatch(*payload, r, region, serviceS3, tc);
            if (code != ErrNone) return code;
            key = getReqAccessKeyV4(r, region, serviceS3, tc);
            break;
        }
        case authType::authSignedV2:
        case authType::authPresignedV2: {
            const bool presigned = getRequestAuthType(r) == authType::authPresignedV2;
            const APIErrorCode code = presigned ? doesPresignV2SignatureMatch(r, tc) : doesSignV2Match(r, tc);
            if (code != ErrNone) return code;
            key = getReqAccessKeyV2(r, tc);
            break;
        }
        default:
            // Anonymous requests need a bucket policy, and the other kinds
            // (streaming uploads, forms, tokens) do not reach these routes.
            return ErrAccessDenied;
    }
    if (key.code != ErrNone) return key.code;
    return key.owner ? ErrNone : ErrAccessDenied;
}

APIError apiErrorOf(const Context& ctx, const Error& err) {
    if (!err) return apiErrorNone;
    APIErrorCode code = ErrInternalError;
    if (err.As<BucketNotFound>()) {
        code = ErrNoSuchBucket;
    } else if (err.As<BucketNameInvalid>()) {
        code = ErrInvalidBucketName;
    } else if (err.As<ObjectNotFound>()) {
        code = ErrNoSuchKey;
    } else if (err.As<ObjectNameInvalid>()) {
        code = ErrXVorexInvalidObjectName;
    } else if (err == errDiskNotFound || err.As<InsufficientReadQuorum>() || err.As<InsufficientWriteQuorum>()) {
        code = ErrSlowDown;
    } else {
        logger::LogIf(ctx, err);
    }
    return ToAPIErr(code);
}

}  // namespace vorex
