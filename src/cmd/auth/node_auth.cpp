#include "cmd/auth/node_auth.h"

#include <mutex>

#include "base/hash.h"
#include "base/jwt.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"

namespace vorex {

namespace {

// Tokens depend only on the credentials and the second they are made in, so
// the last one made (and the last one verified) is kept: the same bytes come
// out of a new signing, and the signature of the same bytes under the same
// key needs no second check. The time claims are still checked every time.
struct TokenCache {
    std::mutex mu;
    std::string accessKey, secretKey;  // guarded by mu
    int64_t second = 0;                // guarded by mu
    std::string token;                 // guarded by mu
};

TokenCache& madeTokens() {
    static TokenCache c;
    return c;
}

struct VerifiedToken {
    std::mutex mu;
    std::string secretKey;  // guarded by mu
    std::string token;      // guarded by mu
    StandardClaims claims;  // guarded by mu
};

VerifiedToken& verifiedTokens() {
    static VerifiedToken v;
    return v;
}

}  // namespace

Result<std::string> authenticateNode(std::string_view accessKey, std::string_view secretKey,
                                     const TokenContext& ctx) {
    return authenticateJWTAdmin(accessKey, secretKey, nodeTokenLifetime, ctx);
}

std::string newAuthToken(const OwnerCredentials& cred, Time now) {
    TokenCache& cache = madeTokens();
    {
        std::lock_guard<std::mutex> l(cache.mu);
        if (!cache.token.empty() && cache.second == now.Unix() && cache.accessKey == cred.AccessKey &&
            ConstantTimeEqual(cache.secretKey, cred.SecretKey))
            return cache.token;
    }
    auth::Credentials owner;
    owner.AccessKey = cred.AccessKey;
    owner.SecretKey = cred.SecretKey;
    auto token = authenticateNode(cred.AccessKey, cred.SecretKey, TokenContext{owner, nullptr, now});
    if (!token.ok()) {
        logger::CriticalIf(Context::Background(), token.err());
        throw CriticalError(token.err());  // not reached: CriticalIf throws
    }
    std::lock_guard<std::mutex> l(cache.mu);
    cache.accessKey = cred.AccessKey;
    cache.secretKey = cred.SecretKey;
    cache.second = now.Unix();
    cache.token = *token;
    return std::move(*token);
}

std::string newAuthToken() {
    const auth::Credentials owner = GetCredential();
    return newAuthToken(OwnerCredentials{owner.AccessKey, owner.SecretKey}, UTCNow());
}

Error authenticateNodeRequest(const http::Request& r, const OwnerCredentials& cred, Time now) {
    const std::string header = r.Header.Get("Authorization");
    std::string_view auth = TrimSpace(header);
    std::string_view token;
    if (auth.size() > 7 && EqualFold(auth.substr(0, 7), "Bearer ")) token = TrimSpace(auth.substr(7));
    if (token.empty()) return errJWTTokenMissing;

    StandardClaims claims;
    bool known = false;
    VerifiedToken& seen = verifiedTokens();
    {
        std::lock_guard<std::mutex> l(seen.mu);
        // Constant time: the kept token is a live credential.
        if (!seen.token.empty() && ConstantTimeEqual(seen.token, token) &&
            ConstantTimeEqual(seen.secretKey, cred.SecretKey)) {
            claims = seen.claims;
            known = true;
        }
    }
    if (known) {
        // The signature was good; the time claims are checked as ParseJWT does.
        if (claims.ExpiresAt == 0) return errJWTNoExpiry;
        if (now.Unix() > claims.ExpiresAt) return errJWTExpired;
        if (claims.NotBefore != 0 && now.Unix() < claims.NotBefore) return errJWTNotValidYet;
    } else {
        JWTVerifyOptions opts;
        opts.now = now;
        opts.requireExpiry = true;
        auto parsed = ParseJWT(
            token, [&](const StandardClaims&) -> Result<std::string> { return cred.SecretKey; }, opts);
        if (!parsed.ok()) return parsed.err();
        claims = parsed->claims;
        std::lock_guard<std::mutex> l(seen.mu);
        seen.secretKey = cred.SecretKey;
        seen.token = std::string(token);
        seen.claims = claims;
    }
    // A sender within the allowed skew cannot make an expiry further ahead
    // than this: a longer one would be a lasting credential.
    const int64_t maxAhead =
        std::chrono::duration_cast<std::chrono::seconds>(nodeTokenLifetime + nodeMaxClockSkew).count();
    if (claims.ExpiresAt > now.Unix() + maxAhead) return errAuthenticationFailed;
    if (cred.AccessKey.empty() || claims.Subject != cred.AccessKey) return errAuthenticationFailed;
    return {};
}

std::string timeText(Time t) {
    std::string s = FormatRFC3339Nano(t);
    if (auto p = s.find('T'); p != std::string::npos) s[p] = ' ';
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    return s + " +0000 UTC";
}

Error storageServerRequestValidate(const http::Request& r, const OwnerCredentials& cred, Time now) {
    if (Error err = authenticateNodeRequest(r, cred, now)) return err;
    auto requestTime = ParseRFC3339(r.Header.Get("X-Vorex-Time"));
    if (!requestTime.ok()) return requestTime.err();
    Duration delta = now.Sub(*requestTime);
    if (delta > nodeMaxClockSkew || delta < -nodeMaxClockSkew) {
        return Error::New("client time " + timeText(*requestTime) + " is too apart with server time " +
                          timeText(now));
    }
    return {};
}

}  // namespace vorex
