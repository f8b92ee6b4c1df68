// Bearer tokens of the browser and of node-to-node calls: issued for a
// presented access key and secret key, verified from text or from a
// request's "Authorization" header.
//
// A token is an HS512 JSON Web Token with only "exp" and "sub" (the account's
// access key), signed with that account's own secret key: the owner's, or an
// IAM user's. Tokens are stored nowhere; changing an account's secret key or
// disabling it makes its tokens fail at once. A token signed with a temporary
// user's secret is never accepted: that credential is only good together with
// its session token and session policy, which a bearer token does not carry.
//
// Every function takes the accounts and the time from a TokenContext (by
// default the process-wide ones, now).
//
// Thread safety: no state of its own; safe from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/jwt.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/auth/accounts.h"

namespace vorex {

inline const Error errJWTTokenMissing = Error::New("JWT token missing");
inline const Error errAuthenticationFailed =
    Error::New("Authentication failed, check your access credentials");
inline const Error errAccessKeyNotInRecords =
    Error::New("The access key ID you provided does not exist in our records");

// Lifetimes of browser login tokens and of download-URL tokens.
inline constexpr Duration webTokenLifetime = std::chrono::hours(24);
inline constexpr Duration urlTokenLifetime = std::chrono::seconds(60);

// A token for the owner or an IAM user, expiring `lifetime` after ctx.now.
// Errors: errAccessKeyTooShort / errSecretKeyTooShort, errAccessKeyNotInRecords
// (unknown or invalid user, no identity store), errAuthenticationFailed (wrong
// secret key, or a temporary credential), the signer's.
Result<std::string> authenticateJWTUsers(std::string_view accessKey, std::string_view secretKey,
                                         Duration lifetime, const TokenContext& ctx);
// The same for the owner only: any other access key is errAccessKeyNotInRecords.
Result<std::string> authenticateJWTAdmin(std::string_view accessKey, std::string_view secretKey,
                                         Duration lifetime, const TokenContext& ctx);

// Browser login (24 hours) and download-URL (60 seconds) tokens.
Result<std::string> authenticateWeb(std::string_view accessKey, std::string_view secretKey,
                                    const TokenContext& ctx = currentTokenContext());
Result<std::string> authenticateURL(std::string_view accessKey, std::string_view secretKey,
                                    const TokenContext& ctx = currentTokenContext());

// The key a token must be signed with, seen before its signature is checked:
// a non-HMAC "alg" gives "Unexpected signing method: <alg>"; an "exp" before
// ctx.now (whole seconds), or an "iat" or "nbf" after it, gives
// errAuthenticationFailed; then the owner's secret key for the owner's access
// key, a valid IAM user's for that user; a temporary user's is refused
// (errAuthenticationFailed); any other subject, or none known yet,
// errAccessKeyNotInRecords.
Result<std::string> webTokenCallback(std::string_view alg, const StandardClaims& claims,
                                     const TokenContext& ctx);

// Parses and verifies a token with webTokenCallback. A wrong number of
// segments or an unknown algorithm gives errAuthenticationFailed; the
// callback's error, a bad signature or a segment that does not decode is
// returned as it is.
Result<ParsedJWT> parseJWTWithClaims(std::string_view token, const TokenContext& ctx);

// A verified token: its claims, and whether it names the owner.
struct WebTokenClaims {
    StandardClaims claims;
    bool owner = false;
};

// Empty text: errJWTTokenMissing; otherwise parseJWTWithClaims's result.
Result<WebTokenClaims> webTokenAuthenticate(std::string_view token,
                                            const TokenContext& ctx = currentTokenContext());
// The token of the request's first "Authorization" value, without a leading
// "Bearer " (any letter case) when there is one. A missing or empty header:
// errJWTTokenMissing.
Result<WebTokenClaims> webRequestAuthenticate(const http::Request& r,
                                              const TokenContext& ctx = currentTokenContext());

}  // namespace vorex
