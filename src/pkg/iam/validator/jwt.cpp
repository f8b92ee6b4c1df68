/*
 * Turns an identity token into its claims after checking its signature, its times and the
 * requested session length. Validate parses the token against the current key map; when that fails
 * it may refetch the key set, then parses once more through the same lookup. Tasks share the key
 * map, swapped atomically, and the time of the last refetch, kept under a mutex. The duration is
 * checked last, so a bad token is reported before a bad duration.
 */
#include "pkg/iam/validator/jwt.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_detail.h"
#include "base/jwt.h"
#include "base/strings.h"

namespace vorex::validator {

namespace {

// How a header member prints in an error: absent and null as "<nil>", text
// as it is, anything else as its JSON text.
std::string kidText(const nlohmann::json& header) {
    auto it = header.find("kid");
    if (it == header.end() || it->is_null()) return "<nil>";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

Result<Duration> GetDefaultExpiration(std::string_view durationSeconds) {
    if (durationSeconds.empty()) return defaultSTSDuration;
    auto n = ParseInt(durationSeconds, 10, 64);
    if (!n.ok() || *n < minSTSDurationSeconds || *n > maxSTSDurationSeconds) return errDurationBeyondTokenExpiry;
    return Duration(std::chrono::seconds(*n));
}

Result<int64_t> expToInt64(const nlohmann::json* exp) {
    if (exp == nullptr || !exp->is_number()) return errDurationBeyondTokenExpiry;
    if (exp->is_number_float()) {
        const double d = exp->get<double>();
        // The bound lies just under 2^63, about 9.22e18, because casting a double outside the
        // int64_t range is undefined. 1700000000.9 passes and becomes 1700000000.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return errDurationBeyondTokenExpiry;
        return static_cast<int64_t>(d);
    }
    // The JSON library stores non-negative integers as unsigned, so a value above INT64_MAX would
    // otherwise turn negative in the conversion below.
    if (exp->is_number_unsigned() && exp->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return errDurationBeyondTokenExpiry;
    }
    return exp->get<int64_t>();
}

JWT::JWT(const JWKSArgs& args) : JWT(args, Options{}) {}

// A null key map becomes an empty one, so the lookup in Validate can dereference the loaded
// pointer without a check.
JWT::JWT(const JWKSArgs& args, Options opts)
    : url_(args.URL),
      opts_(opts),
      keys_(args.publicKeys ? args.publicKeys : std::make_shared<const PublicKeyMap>()) {}

bool JWT::takeRefetch() {
    std::lock_guard l(refetchMu_);
    const auto now = opts_.clock->Monotonic();
    if (lastRefetch_ && now - *lastRefetch_ < opts_.refetchInterval) return false;
    // The interval starts before the fetch does, so a fetch that fails uses up the slot as well.
    lastRefetch_ = now;
    return true;
}

Result<nlohmann::json> JWT::Validate(std::string_view token, std::string_view durationSeconds) {
    bool unknownKid = false;
    const JWTKeyLookup lookup = [&](std::string_view, const nlohmann::json& header,
                                    const StandardClaims&) -> Result<JWTVerificationKey> {
        auto kid = header.find("kid");
        if (kid == header.end() || !kid->is_string()) return Error::New("Invalid kid value " + kidText(header));
        // The loaded shared pointer keeps this map alive while the iterator is in use, even if
        // another task installs a new one. Loading on each call lets the second parse see
        // refetched keys.
        auto keys = keys_.load();
        auto it = keys->find(kid->get_ref<const std::string&>());
        if (it == keys->end()) {
            unknownKid = true;
            return errJWTKeyMissing;
        }
        return JWTVerificationKey(it->second.key);
    };
    JWTVerifyOptions vo;
    vo.now = opts_.clock->Now();
    // A missing "exp" is left to expToInt64 below, which rejects it with
    // errDurationBeyondTokenExpiry.
    vo.requireExpiry = false;
    vo.checkIssuedAt = true;
    vo.algorithms = {JWTAlgorithm::RS256, JWTAlgorithm::RS384, JWTAlgorithm::RS512,
                     JWTAlgorithm::ES256, JWTAlgorithm::ES384, JWTAlgorithm::ES512};
    auto parsed = ParseJWTWithKey(token, lookup, vo);
    if (!parsed.ok()) {
        // Only a key id the set does not hold may be news from the provider;
        // anything else would fail against a fresh set just the same.
        if (unknownKid && url_ && !url_->String().empty() && takeRefetch()) {
            jwksResult r = fetchJWKS(*url_, opts_.fetch);
            // Keys are stored before the error is looked at, so a result carrying both still
            // updates the map although this call fails.
            if (r.keys) keys_.store(std::move(r.keys));
            if (r.err) return r.err;
        }
        vo.algorithms.clear();
        parsed = ParseJWTWithKey(token, lookup, vo);
        if (!parsed.ok()) return parsed.err();
    }
    auto claims = ParseJSON(parsed->payloadJSON);
    if (claims.is_discarded() || !claims.is_object()) return errJWTMalformed;
    auto exp = claims.find("exp");
    auto seconds = expToInt64(exp == claims.end() ? nullptr : &*exp);
    if (!seconds.ok()) return seconds.err();
    // The facility reads "exp": 0 as no expiry at all; credentials made from
    // such a token would never expire.
    if (*seconds < vo.now.Unix()) return errJWTExpired;
    auto duration = GetDefaultExpiration(durationSeconds);
    if (!duration.ok()) return duration.err();
    return claims;
}

}  // namespace vorex::validator
