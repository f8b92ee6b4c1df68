// JWT: the validator of identity tokens signed by an outside identity
// provider with one of the RSA or EC keys of its published key set, and
// GetDefaultExpiration, the rule for the STS "DurationSeconds" parameter.
//
// A token that fails its first check may name a key the provider added
// since the set was fetched: then the set is fetched again. Such refetches
// are rate-limited, so that a stream of forged tokens cannot turn the server
// into a load on the provider: only a token whose key id is unknown causes
// one, and at most one per refetch interval (30 s) happens.
//
// Thread safety: Validate may run on many tasks at once. No lock is held
// while parsing or fetching; a refetched key map is installed in one step,
// so a key look-up sees either the previous map or the new one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/iam/validator/jwks.h"
#include "pkg/iam/validator/validators.h"

namespace vorex::validator {

inline const Error errTokenExpired = Error::New("token expired");
inline const Error errDurationBeyondTokenExpiry = Error::New("duration higher than token expiry");

// The session durations STS allows, and the default one.
inline constexpr int64_t minSTSDurationSeconds = 900;
inline constexpr int64_t maxSTSDurationSeconds = 43200;
inline constexpr Duration defaultSTSDuration = std::chrono::seconds(3600);

// Empty: 3600 s. Otherwise a base-10 integer from 900 to 43200 seconds; any
// other text is errDurationBeyondTokenExpiry.
Result<Duration> GetDefaultExpiration(std::string_view durationSeconds);

// The "exp" claim (a JSON value, or null when absent) as whole seconds: a
// float truncated toward zero, an integer as it is; absent or of another
// kind: errDurationBeyondTokenExpiry.
Result<int64_t> expToInt64(const nlohmann::json* exp);

class JWT final : public Validator {
public:
    struct Options {
        // Token time checks and the refetch interval.
        Clock* clock = &realClock();
        Duration refetchInterval = std::chrono::seconds(30);
        jwksFetchOptions fetch;
    };

    // Starts with the keys already in `args` (those the configuration
    // reader fetched).
    explicit JWT(const JWKSArgs& args);
    JWT(const JWKSArgs& args, Options opts);

    validator::ID ID() const override { return "jwt"; }
    // The claims of a token signed with RS256/384/512 or ES256/384/512 (or,
    // on the second check, PS256/384/512) by the key its "kid" names, whose
    // "exp", "iat" and "nbf" hold now, with an "exp" not before now (zero
    // included), for a durationSeconds that GetDefaultExpiration accepts. The
    // claims keep the token's own "exp". Errors: "Invalid kid value <v>", the
    // token parser's (errJWTExpired also for an "exp" of zero), a refetch's,
    // errDurationBeyondTokenExpiry.
    Result<nlohmann::json> Validate(std::string_view token, std::string_view durationSeconds) override;

private:
    // True (and the interval restarts) when a refetch may happen now.
    bool takeRefetch();

    const std::optional<net::URL> url_;
    const Options opts_;
    std::atomic<std::shared_ptr<const PublicKeyMap>> keys_;
    std::mutex refetchMu_;
    std::optional<Clock::Monotime> lastRefetch_;  // guarded by refetchMu_
};

}  // namespace vorex::validator
