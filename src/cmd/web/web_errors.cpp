/*
 * Maps an internal error to a code, description and HTTP status, then shapes that for one of two
 * kinds of answer. toJSONError puts the description, sometimes with the bucket or key name filled
 * in, into a JSON-RPC error; writeWebErrorResponse sends status and description as a plain HTTP
 * reply. Both go through toWebAPIError, so a new error kind needs its case only there.
 */
#include "cmd/web/web_errors.h"

#include <fmt/format.h>

#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/auth/web_token.h"
#include "cmd/util/server_values.h"
#include "pkg/auth/credentials.h"
#include "pkg/hash/reader.h"

namespace vorex {

// The first match wins: fixed error values are compared first, then error types are looked for
// with As. Cases built with own keep the error's own message, while those using ToAPIErr take the
// description from the shared S3 table.
APIError toWebAPIError(const Context& ctx, const Error& err) {
    auto own = [&](std::string code, int status) { return APIError{std::move(code), err.Message(), status}; };
    if (err == errServerNotInitialized) return own("XVorexServerNotInitialized", 503);
    if (err == errAuthenticationFailed || err == auth::errAccessKeyTooShort || err == auth::errSecretKeyTooShort ||
        err == errAccessKeyNotInRecords) {
        return own("AccessDenied", 403);
    }
    if (err == errDataSizeUnspecified) return own("InvalidRequest", 400);
    if (err == errChangingCredentialsNotAllowed) return own("MethodNotAllowed", 405);
    if (err == errBucketNotValid) return own("InvalidBucketName", 400);
    if (err == errInvalidArguments) return own("InvalidArgument", 400);
    if (err == errObjectStoredEncrypted) return ToAPIErr(ErrSSEEncryptedObject);
    if (err == errEncryptionParamsNotApplicable) return ToAPIErr(ErrInvalidEncryptionParameters);
    if (err == errObjectModifiedCompromised) return ToAPIErr(ErrXVorexObjectTampered);
    if (err == errMethodIsNotAllowed) return ToAPIErr(ErrMethodNotAllowed);
    if (err.As<BucketNotFound>()) return ToAPIErr(ErrNoSuchBucket);
    if (err.As<ObjectNameInvalid>()) return ToAPIErr(ErrNoSuchKey);
    if (err.As<ObjectExistsAsDirectory>()) return ToAPIErr(ErrXVorexObjectExistsAsDirectory);
    if (err.As<NotImplemented>()) return APIError{"NotImplemented", "Functionality not implemented", 400};
    if (err.As<hash::BadDigest>()) return ToAPIErr(ErrBadDigest);
    if (err.As<InsufficientReadQuorum>() || err.As<InsufficientWriteQuorum>()) return ToAPIErr(ErrInternalError);
    if (err.As<IncompleteBody>()) return ToAPIErr(ErrIncompleteBody);
    if (err.As<StorageFull>()) return ToAPIErr(ErrXVorexStorageFull);
    if (err.As<BucketNameInvalid>()) return ToAPIErr(ErrInvalidBucketName);
    if (err.As<BucketExists>()) return ToAPIErr(ErrBucketAlreadyOwnedByYou);
    if (err.As<ObjectNotFound>()) return ToAPIErr(ErrNoSuchKey);
    // Only unmatched errors get here. They answer 500 with their own message, so an error that
    // needs other wording must have a case above.
    logger::LogIf(ctx, err);
    return own("InternalError", 500);
}

// The text is chosen by mapped code, not by error type, so different errors with one code read
// alike. For example, errBucketNotValid with names {"ab"} maps to InvalidBucketName and gives
// "Bucket Name ab is invalid...". With too few names the mapped description stays.
jsonrpc::ErrorObject toJSONError(const Context& ctx, const Error& err, const std::vector<std::string>& names) {
    const APIError api = toWebAPIError(ctx, err);
    std::string message = api.Description;
    if (api.Code == "NoSuchBucket" && !names.empty()) {
        message = fmt::format("The specified bucket {} does not exist.", names[0]);
    } else if (api.Code == "NoSuchKey" && names.size() >= 2) {
        message = fmt::format("The specified key {} does not exist", names[1]);
    } else if (api.Code == "InvalidBucketName" && !names.empty()) {
        message = fmt::format("Bucket Name {} is invalid. Lowercase letters, period, hyphen, numerals are the only "
                              "allowed characters and should be minimum 3 characters in length.",
                              names[0]);
    }
    return jsonrpc::ErrorObject{0, std::move(message), nullptr};
}

// Takes no request, so an error logged from here carries the deployment id but no bucket, object
// or client address. Call it only while no body has been written, because it sets the status.
void writeWebErrorResponse(http::ResponseWriter& w, const Error& err) {
    auto info = logger::NewReqInfo({.DeploymentID = clusterDeploymentID.Get()}, {});
    const Context ctx = logger::SetReqInfo(Context::Background(), info);
    const APIError api = toWebAPIError(ctx, err);
    w.WriteHeader(api.HTTPStatusCode);
    ignoreError(w.WriteString(api.Description).err, "the browser is gone");
}

}  // namespace vorex
