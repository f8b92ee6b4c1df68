// What the browser's upload, download and ZIP routes share: the question
// whether the caller of a request may act on an object (a verified web token
// asks the identity store; no token at all lets the bucket policy decide for
// anonymous callers), and the check of the names a route was given.
//
// Thread safety: no state of its own; the stores take their own read locks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "cmd/auth/web_token.h"

namespace vorex {

// The caller of a request: the token check's result, read once.
struct webRequester {
    bool anonymous = false;  // no token: the bucket policy decides
    std::string accessKey;   // the token's subject
    bool owner = false;
};

// The first value of the query key "token" (empty when absent).
std::string webURLToken(const http::Request& r);

// The caller behind a token check: anonymous for errJWTTokenMissing, else
// the token's error (never a fall-back to the bucket policy).
Result<webRequester> webRequesterOf(const Result<WebTokenClaims>& token);

// Whether `caller` may do `action` on bucket/object: errAuthenticationFailed
// when refused.
Error webAuthorizeRequester(const http::Request& r, const webRequester& caller, std::string_view action,
                   const std::string& bucket, const std::string& object);

// errBucketNotValid for a reserved or invalid bucket name (relaxed rules);
// ObjectNameInvalid for an object name with a "." or ".." element or an
// empty element (the policy would judge it as one key and the drives store
// it as another).
Error checkWebBucketObject(const std::string& bucket, const std::string& object);

}  // namespace vorex
