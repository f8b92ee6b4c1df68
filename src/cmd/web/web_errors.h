// The browser API's one error mapping: every failure the browser sees goes
// through toWebAPIError, as a JSON-RPC error object (toJSONError) or as the
// status and description of an upload, download or ZIP answer
// (writeWebErrorResponse). Also the errors only the browser API raises.
//
// Thread safety: no state; safe from any task.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "cmd/response/api_errors.h"
#include "cmd/web/json_rpc.h"

namespace vorex {

inline const Error errBucketNotValid = Error::New("The specified bucket is not valid");
inline const Error errChangingCredentialsNotAllowed = Error::New("Changing access key and secret key not allowed");
inline const Error errCurrentCredentialsIncorrect = Error::New("Current access key or secret key is incorrect");
inline const Error errDataSizeUnspecified = Error::New("Data size is unspecified");
inline const Error errMethodIsNotAllowed = Error::New("Method not allowed");
inline const Error errBucketAlreadyOwnedByCaller =
    Error::New("Your previous request to create the named bucket succeeded and you already own it");
inline const Error errNotEnoughPermissions = Error::New("Do not have enough permissions to access this resource");

// The S3-style code, description and status of `err`. Only an error the
// mapping does not know is logged, with `ctx`.
APIError toWebAPIError(const Context& ctx, const Error& err);

// The JSON-RPC error object of a failed method: code 0, the mapped
// description as message (made specific for a missing bucket or key and an
// invalid bucket name when `names` holds the bucket, then the object).
jsonrpc::ErrorObject toJSONError(const Context& ctx, const Error& err, const std::vector<std::string>& names = {});

// The mapped status, then the description as the whole body.
void writeWebErrorResponse(http::ResponseWriter& w, const Error& err);

}  // namespace vorex
