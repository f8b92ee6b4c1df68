/*
 * Makes the bearer tokens that nodes send one another and checks them on arrival. A sender calls
 * newAuthToken, which hands out the last token again while the second and both keys are unchanged.
 * A receiver calls storageServerRequestValidate, which compares the clocks only after
 * authenticateNodeRequest has accepted the token. A cache hit spares the signature work alone:
 * expiry, the bound on the lifetime and the subject are tested on a hit as on a miss. Each cache
 * has its own mutex, and neither is held while a token is signed or verified.
 */
#include "cmd/auth/node_auth.h"

#include <algorithm>
#include <mutex>

#include "base/hash.h"
#include "base/jwt.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"

namespace vorex {

namespace {

// Tokens depend only on the credentials and the second they are made in, so
// the last one made is kept: the same bytes come out of a new signing.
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

nodeTokenCache& verifiedTokens() {
    static nodeTokenCache* c = new nodeTokenCache();  // lives as long as the process
    return *c;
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
    // Signing runs between the two locked sections, so two tasks may sign for the same second;
    // whichever stores last leaves an equally usable token in the cache.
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
    const auto& header = r.Header.Values("Authorization");
    std::string_view auth = header.empty() ? std::string_view() : TrimSpace(header.front());
    std::string_view token;
    // The scheme is matched in any letter case, so "bearer abc" gives "abc". Another scheme, or
    // "Bearer" with nothing after it, leaves the token empty and is reported as missing.
    if (auth.size() > 7 && EqualFold(auth.substr(0, 7), "Bearer ")) token = TrimSpace(auth.substr(7));
    if (token.empty()) return errJWTTokenMissing;

    StandardClaims claims;
    nodeTokenCache& seen = verifiedTokens();
    if (auto known = seen.Find(token, cred.SecretKey, now)) {
        // The signature was good; the time claims are checked as ParseJWT does.
        claims = std::move(*known);
        if (claims.ExpiresAt == 0) return errJWTNoExpiry;
        if (now.Unix() > claims.ExpiresAt) return errJWTExpired;
        if (claims.NotBefore != 0 && now.Unix() < claims.NotBefore) return errJWTNotValidYet;
    } else {
        JWTVerifyOptions opts;
        opts.now = now;
        // A token without an expiry has to fail here, because an ExpiresAt of 0 would pass the
        // upper bound tested below.
        opts.requireExpiry = true;
        auto parsed = ParseJWT(
            token, [&](const StandardClaims&) -> Result<std::string> { return cred.SecretKey; }, opts);
        if (!parsed.ok()) return parsed.err();
        claims = parsed->claims;
        // The entry vouches for the signature only: it is stored before the lifetime bound and the
        // subject are tested, so those tests must stay outside this branch.
        seen.Add(token, cred.SecretKey, claims, now);
    }
    // A sender within the allowed skew cannot make an expiry further ahead
    // than this: a longer one would be a lasting credential.
    const int64_t maxAhead =
        std::chrono::duration_cast<std::chrono::seconds>(nodeTokenLifetime + nodeMaxClockSkew).count();
    // The bound is 20 + 15 = 35 minutes, or 2100 seconds: a sender whose clock runs 15 minutes
    // ahead just reaches it, and an expiry 2101 seconds ahead is refused.
    if (claims.ExpiresAt > now.Unix() + maxAhead) return errAuthenticationFailed;
    // The emptiness test matters when no owner is configured: a token with an empty subject would
    // otherwise equal the empty access key.
    if (cred.AccessKey.empty() || claims.Subject != cred.AccessKey) return errAuthenticationFailed;
    return {};
}

// At least one entry, since with a capacity of 0 Add would take the empty map for full and erase
// the end iterator.
nodeTokenCache::nodeTokenCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<StandardClaims> nodeTokenCache::Find(std::string_view token, std::string_view secretKey,
                                                   Time now) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    // A token is still good in the very second of its expiry, the same limit
    // authenticateNodeRequest applies to a hit.
    if (now.Unix() > it->second.claims.ExpiresAt) {
        entries_.erase(it);
        return std::nullopt;
    }
    // Constant time: the secret is the owner's.
    if (!ConstantTimeEqual(it->second.secretKey, secretKey)) return std::nullopt;
    return it->second.claims;
}

void nodeTokenCache::Add(std::string_view token, std::string_view secretKey, const StandardClaims& claims,
                         Time now) {
    std::lock_guard<std::mutex> l(mu_);
    if (entries_.size() >= capacity_ && entries_.find(token) == entries_.end()) {
        // Full: expired tokens go first, else the oldest.
        std::erase_if(entries_, [&](const auto& e) { return now.Unix() > e.second.claims.ExpiresAt; });
        if (entries_.size() >= capacity_) {
            auto oldest = std::min_element(
                entries_.begin(), entries_.end(),
                [](const auto& a, const auto& b) { return a.second.added < b.second.added; });
            entries_.erase(oldest);
        }
    }
    // A token already held is overwritten in place, which is why no room is made for it above; its
    // new number makes it the youngest entry again.
    Entry& e = entries_[std::string(token)];
    e.secretKey = std::string(secretKey);
    e.claims = claims;
    e.added = ++lastAdded_;
}

size_t nodeTokenCache::Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_.size();
}

std::string timeText(Time t) {
    // "2020-01-01T10:00:00.5Z" becomes "2020-01-01 10:00:00.5" before the fixed zone text is
    // added.
    std::string s = FormatRFC3339Nano(t);
    if (auto p = s.find('T'); p != std::string::npos) s[p] = ' ';
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    return s + " +0000 UTC";
}

Error storageServerRequestValidate(const http::Request& r, const OwnerCredentials& cred, Time now) {
    if (Error err = authenticateNodeRequest(r, cred, now)) return err;
    const auto& timeHeader = r.Header.Values("X-Vorex-Time");
    auto requestTime =
        ParseRFC3339(timeHeader.empty() ? std::string_view() : std::string_view(timeHeader.front()));
    if (!requestTime.ok()) return requestTime.err();
    Duration delta = now.Sub(*requestTime);
    // Both signs are tested because the sender's clock may be behind (positive delta) or ahead
    // (negative delta).
    if (delta > nodeMaxClockSkew || delta < -nodeMaxClockSkew) {
        return Error::New("client time " + timeText(*requestTime) + " is too apart with server time " +
                          timeText(now));
    }
    return {};
}

}  // namespace vorex
