// What the browser's methods and its upload, download and ZIP routes share:
// the caller as the token check found it, its permission questions (asked of the same
// stores, with the same arguments, as the S3 authorisation asks them), the
// failure through the browser's error mapping, and the client for a bucket
// that another cluster of the federation holds.
//
// Thread safety: no state of its own; safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "cmd/auth/web_token.h"
#include "s3client/api.h"

namespace vorex {

// The caller of a method: anonymous (no token), or a verified token's
// subject and whether it is the owner.
struct webCaller {
    bool anonymous = true;
    std::string account;
    bool owner = false;
};

// A method's failure through the browser's mapping (code 0).
Error webFail(const Context& ctx, const Error& err, const std::vector<std::string>& names = {});

// The token of the request: the caller, or the token check's error
// (errJWTTokenMissing for a request without one).
Result<webCaller> webAuthenticate(const http::Request& r);

// The caller behind a token check of the upload, download and ZIP routes:
// anonymous for errJWTTokenMissing (the bucket policy decides), else the
// token's error (never a fall-back to the bucket policy).
Result<webCaller> webCallerOf(const Result<WebTokenClaims>& token);

// The first value of the query key "token" (empty when absent).
std::string webURLToken(const http::Request& r);

// errBucketNotValid for a reserved or invalid bucket name (relaxed rules);
// ObjectNameInvalid for an object name with a "." or ".." element or an
// empty element (the policy would judge it as one key and the drives store
// it as another).
Error checkWebBucketObject(const std::string& bucket, const std::string& object);

// The condition values of a question carry the request's own; a listing's
// carry its prefix and the delimiter "/" in place of any the request had.
struct webListing {
    std::string prefix;
};

// The identity store's answer for `caller` (also for an anonymous one,
// with an empty account and no owner right).
bool webAllowedByIdentity(const http::Request& r, const webCaller& caller, std::string_view action,
                          const std::string& bucket, const std::string& object,
                          const webListing* listing = nullptr);
// The bucket policy's answer for an anonymous caller.
bool webAllowedByBucketPolicy(const http::Request& r, std::string_view action, const std::string& bucket,
                              const std::string& object, const webListing* listing = nullptr);
// The store that answers for `caller`: the bucket policy when anonymous.
bool webAllowed(const http::Request& r, const webCaller& caller, std::string_view action,
                const std::string& bucket, const std::string& object, const webListing* listing = nullptr);

// A client for the cluster that holds `bucket`, chosen at random among its
// records, signing with the requester's credentials. Its error is already
// mapped: a bucket without records is BucketNotFound with the name.
Result<s3client::Core> webRemoteClient(const Context& ctx, const http::Request& r, const std::string& bucket);

}  // namespace vorex
