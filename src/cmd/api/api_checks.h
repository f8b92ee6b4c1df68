// The two checks the S3 handlers of this area share until their full forms
// land: the request's authorisation, and the S3 error row of an object-layer
// error. Each is one function, so that its callers need no change when it is
// pointed at the full check.
//
// Thread safety: stateless; any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "cmd/api/api_errors.h"

namespace vorex {

// ErrNone when `r` may run `action` ("s3:GetBucketPolicy") on the bucket and
// object. For now only a request whose signature (V4 or V2, header or
// presigned) verifies for the owner's credential is allowed; the signature's
// own codes (InvalidAccessKeyId, SignatureDoesNotMatch, ...) are returned as
// they come, and every other request, anonymous ones included, is
// AccessDenied, since neither the bucket policies nor the users' policies
// are consulted yet.
APIErrorCode authorizeAPIRequest(const Context& ctx, http::Request& r, std::string_view action,
                                 const std::string& bucket, const std::string& object);

// The S3 row of an error of the object layer: the bucket and object errors,
// the quorum errors and a missing drive have rows of their own; any other
// error is logged and answered InternalError. The zero row for no error.
APIError apiErrorOf(const Context& ctx, const Error& err);

}  // namespace vorex
