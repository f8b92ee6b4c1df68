// The node token and the node request check.
//
// Every node-to-node request (storage, lock and peer protocols) carries a
// bearer token made by newAuthToken from the owner's credentials (through
// authenticateNode, so only the owner gets one) and the sender's clock in
// "X-Vorex-Time". storageServerRequestValidate, shared by
// the three servers, accepts a request only when the token verifies with the
// owner's secret key, names the owner's access key as its subject and has not
// expired, and when the two clocks are at most 15 minutes apart.
//
// The token is short-lived: it is made per request and expires
// nodeTokenLifetime after it was made (the allowed clock skew plus a margin),
// so a token seen on the wire is not a lasting owner credential. The expiry
// is checked from the signed claims; one further ahead than the lifetime plus
// the allowed skew is refused too.
//
// The server remembers the tokens it verified (nodeTokenCache) and the client
// the last one it made, so neither signs nor verifies the same bytes twice;
// every other check runs on each request.
//
// Thread safety: safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/web_token.h"
#include "pkg/auth/credentials.h"

namespace vorex {

// The owner's access and secret key, as the node token needs them.
struct OwnerCredentials {
    std::string AccessKey;
    std::string SecretKey;
};

// The current owner credentials; called per request, so a change takes effect
// on the next request.
using OwnerCredentialsFunc = std::function<OwnerCredentials()>;

// The largest difference between the clocks of two nodes that still passes.
inline constexpr Duration nodeMaxClockSkew = std::chrono::minutes(15);
// How long a node token is valid after it was made: the skew a receiving
// node tolerates, plus a margin for the request's own way.
inline constexpr Duration nodeTokenLifetime = nodeMaxClockSkew + std::chrono::minutes(5);

inline const Error errRPCAPIVersionUnsupported = Error::New("Unsupported rpc API version");
inline const Error errServerTimeMismatch = Error::New("Server times are too far apart");

// A node token for the owner (ctx.owner): HS512, subject the access key,
// expiring nodeTokenLifetime after ctx.now. Errors as authenticateJWTAdmin's
// (web_token.h).
Result<std::string> authenticateNode(std::string_view accessKey, std::string_view secretKey,
                                     const TokenContext& ctx = currentTokenContext());

// authenticateNode for `cred` as the owner at `now`. A failure to make it (keys
// too short, the crypto library failing) is logged and aborts the request
// (CriticalError).
std::string newAuthToken(const OwnerCredentials& cred, Time now);
// The same for the owner credential in use, now.
std::string newAuthToken();

// The node tokens a server has verified, remembered by their exact bytes with
// the secret key that verified them and their claims, so that a token its
// sender reuses (one per sending process and second) has its signature
// checked once. A hit needs the same secret key, so a token of credentials
// that changed since is verified anew and fails; an entry whose token has
// expired is never returned and goes first when room is needed. At most
// `capacity` entries (then the oldest goes).
//
// Thread safety: safe from any task.
class nodeTokenCache {
public:
    explicit nodeTokenCache(size_t capacity = nodeTokenCacheSize);

    // The claims `token` verified with under `secretKey`, unless it expired
    // before `now`.
    std::optional<StandardClaims> Find(std::string_view token, std::string_view secretKey, Time now);
    // Remembers a token whose signature verified under `secretKey`.
    void Add(std::string_view token, std::string_view secretKey, const StandardClaims& claims, Time now);
    size_t Len() const;

    // Room for the current tokens of every sender of a large cluster.
    static constexpr size_t nodeTokenCacheSize = 256;

private:
    struct Entry {
        std::string secretKey;
        StandardClaims claims;
        uint64_t added = 0;  // insertion order
    };
    // Looks tokens up without copying them.
    struct tokenHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    const size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry, tokenHash, std::equal_to<>> entries_;  // guarded by mu_
    uint64_t lastAdded_ = 0;                                                      // guarded by mu_
};

// The bearer token of the request's "Authorization" header verified as a node
// token of `cred` at `now`. No token: errJWTTokenMissing; a token that does
// not verify: the verifier's error (jwt.h); another subject:
// errAuthenticationFailed.
Error authenticateNodeRequest(const http::Request& r, const OwnerCredentials& cred, Time now);

// The node request check: authenticateNodeRequest, then "X-Vorex-Time" parsed as RFC
// 3339 (missing or malformed: the parser's error) and compared with `now`: more
// than nodeMaxClockSkew apart either way is the error "client time <t> is too
// apart with server time <now>".
Error storageServerRequestValidate(const http::Request& r, const OwnerCredentials& cred, Time now);

// A time as date, time of day with the fraction of a second when there is one,
// numeric zone offset and zone name: "2020-01-01 10:00:00.5 +0000 UTC".
std::string timeText(Time t);

}  // namespace vorex
