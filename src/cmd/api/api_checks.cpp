/*
 * Picks the S3 error row for an object-layer error by testing known error kinds in turn, and logs
 * only those that match none.
 */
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

APIError apiErrorOf(const Context& ctx, const Error& err) {
    if (!err) return apiErrorNone;
    // The fallback code is set up front, so the last branch has only to log.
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
        // A missing drive or lost quorum may pass, so the client is told to slow down and retry
        // rather than given a permanent failure.
        code = ErrSlowDown;
    } else {
        logger::LogIf(ctx, err);
    }
    return ToAPIErr(code);
}

}  // namespace vorex
