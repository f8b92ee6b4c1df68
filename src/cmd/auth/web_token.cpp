/*
 * Issues HS512 tokens to callers who present a valid key pair, and turns a presented token back
 * into its claims. Issuing finds the account by access key, compares the pair and signs with that
 * account's secret key. Checking goes the other way: the token's subject picks the account, whose
 * secret key then verifies the signature, so changing an account's secret invalidates its tokens.
 * TokenContext supplies the owner, the user store and the clock to both directions, and nothing is
 * kept between calls.
 */
#include "cmd/auth/web_token.h"

#include "base/strings.h"

namespace vorex {

namespace {

// The token of an account: "sub" and "exp" only, HS512 under its secret key.
Result<std::string> signAccountToken(const auth::Credentials& account, std::string_view accessKey,
                                     Duration lifetime, Time now) {
    // The subject must be the access key, because webTokenCallback looks the account up by it to
    // find the key for verification.
    StandardClaims claims;
    claims.Subject = std::string(accessKey);
    claims.ExpiresAt = now.Add(lifetime).Unix();
    return SignJWT(JWTAlgorithm::HS512, claims, account.SecretKey);
}

}  // namespace

Result<std::string> authenticateJWTUsers(std::string_view accessKey, std::string_view secretKey,
                                         Duration lifetime, const TokenContext& ctx) {
    auto presented = auth::CreateCredentials(accessKey, secretKey);
    if (!presented.ok()) return presented.err();
    // A copy, because a user from the store may replace it below. The owner is matched first, so
    // the store is not asked for the owner's key.
    auth::Credentials account = ctx.owner;
    if (presented->AccessKey != account.AccessKey) {
        if (!ctx.users) return errAccessKeyNotInRecords;
        auto [user, ok] = ctx.users->GetUser(presented->AccessKey);
        if (!ok) return errAccessKeyNotInRecords;
        account = std::move(user);
    }
    // The presented credential has no session token, so a temporary user never matches.
    if (!account.Equal(*presented, ctx.now)) return errAuthenticationFailed;
    return signAccountToken(account, presented->AccessKey, lifetime, ctx.now);
}

// Knows the owner alone: a stored user's access key gets errAccessKeyNotInRecords here, even with
// the right secret.
Result<std::string> authenticateJWTAdmin(std::string_view accessKey, std::string_view secretKey,
                                         Duration lifetime, const TokenContext& ctx) {
    auto presented = auth::CreateCredentials(accessKey, secretKey);
    if (!presented.ok()) return presented.err();
    const auth::Credentials& account = ctx.owner;
    if (presented->AccessKey != account.AccessKey) return errAccessKeyNotInRecords;
    if (!account.Equal(*presented, ctx.now)) return errAuthenticationFailed;
    return signAccountToken(account, presented->AccessKey, lifetime, ctx.now);
}

Result<std::string> authenticateWeb(std::string_view accessKey, std::string_view secretKey,
                                    const TokenContext& ctx) {
    return authenticateJWTUsers(accessKey, secretKey, webTokenLifetime, ctx);
}

Result<std::string> authenticateURL(std::string_view accessKey, std::string_view secretKey,
                                    const TokenContext& ctx) {
    return authenticateJWTUsers(accessKey, secretKey, urlTokenLifetime, ctx);
}

// Supplies the key that the signature is checked with, so the claims are still unproven while this
// runs. Only the HMAC algorithms pass, since the key returned is a shared secret.
Result<std::string> webTokenCallback(std::string_view alg, const StandardClaims& claims,
                                     const TokenContext& ctx) {
    if (alg != "HS256" && alg != "HS384" && alg != "HS512") {
        return Error::New("Unexpected signing method: " + std::string(alg));
    }
    // A claim of 0 counts as absent. The bounds are inclusive: a token expiring at 1000 is
    // accepted at 1000 and refused at 1001.
    const int64_t now = ctx.now.Unix();
    if (claims.ExpiresAt != 0 && claims.ExpiresAt < now) return errAuthenticationFailed;
    if (claims.IssuedAt != 0 && claims.IssuedAt > now) return errAuthenticationFailed;
    if (claims.NotBefore != 0 && claims.NotBefore > now) return errAuthenticationFailed;

    if (claims.Subject == ctx.owner.AccessKey) return ctx.owner.SecretKey;
    if (ctx.users) {
        auto [user, ok] = ctx.users->GetUser(claims.Subject);
        if (ok) {
            // A temporary credential is only good with its session token.
            if (!user.SessionToken.empty()) return errAuthenticationFailed;
            return user.SecretKey;
        }
    }
    return errAccessKeyNotInRecords;
}

Result<ParsedJWT> parseJWTWithClaims(std::string_view token, const TokenContext& ctx) {
    JWTVerifyOptions opts;
    opts.now = ctx.now;
    opts.skipClaimsValidation = true;  // webTokenCallback checks the time claims
    auto parsed = ParseJWT(
        token,
        [&](std::string_view alg, const StandardClaims& claims) { return webTokenCallback(alg, claims, ctx); },
        opts);
    if (parsed.ok()) return parsed;
    const Error& err = parsed.err();
    // A token of the wrong shape or algorithm is reported as a failed authentication; other errors
    // go back unchanged.
    if (err == errJWTSegments || err == errJWTUnexpectedAlgorithm) return errAuthenticationFailed;
    return err;
}

namespace {

// The verification both token forms share, after the token has been found.
Result<WebTokenClaims> verifiedClaims(std::string_view token, const TokenContext& ctx) {
    auto parsed = parseJWTWithClaims(token, ctx);
    if (!parsed.ok()) return parsed.err();
    WebTokenClaims out;
    out.claims = std::move(parsed->claims);
    // Set only after the token has verified, so the flag rests on a proven subject.
    out.owner = out.claims.Subject == ctx.owner.AccessKey;
    return out;
}

}  // namespace

Result<WebTokenClaims> webTokenAuthenticate(std::string_view token, const TokenContext& ctx) {
    if (token.empty()) return errJWTTokenMissing;
    return verifiedClaims(token, ctx);
}

Result<WebTokenClaims> webRequestAuthenticate(const http::Request& r, const TokenContext& ctx) {
    const std::string header = r.Header.Get("Authorization");
    if (header.empty()) return errJWTTokenMissing;
    std::string_view token = header;
    // The scheme is optional and matches in any letter case; without it the whole header is taken
    // as the token. "Bearer " and its blank are the 7 characters removed.
    if (token.size() > 6 && EqualFold(token.substr(0, 7), "BEARER ")) token.remove_prefix(7);
    return verifiedClaims(token, ctx);
}

}  // namespace vorex
