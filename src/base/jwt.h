// JSON Web Tokens (compact form): signed with HMAC (HS256, HS384, HS512) by
// this system, and verified either with an HMAC secret or with an RSA or
// elliptic-curve public key of an outside issuer (RS256/384/512,
// PS256/384/512, ES256/384/512).
//
// SignJWT makes "header.payload.signature" from the standard claims,
// SignJWTPayload from any claims given as JSON text; ParseJWT checks the form,
// the algorithm (only those allowed), the signature, then the time claims
// against the given time: a token without an expiry is refused unless the
// caller allows it, an expired one or one that is not valid yet is refused.
// The claims are trusted only after the signature matched.
//
// The algorithm is bound to the kind of key the look-up returns: an HMAC
// secret verifies only HS*, an RSA key only RS* and PS*, an EC key only the
// ES* of its own curve (ES256 P-256, ES384 P-384, ES512 P-521). So a public
// key is never used as an HMAC secret, and "none" is never accepted.
//
// Thread safety: pure functions and immutable keys; safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex {

enum class JWTAlgorithm { HS256, HS384, HS512, RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512 };

// "HS256", "HS384", "HS512", "RS256", ... "ES512".
std::string_view JWTAlgorithmName(JWTAlgorithm alg);

// The registered claims this system uses. Times are Unix seconds; 0 is absent.
struct StandardClaims {
    std::string Subject;    // "sub": the access key the token was issued for
    std::string Issuer;     // "iss"
    std::string Audience;   // "aud"
    std::string ID;         // "jti"
    int64_t ExpiresAt = 0;  // "exp"
    int64_t IssuedAt = 0;   // "iat"
    int64_t NotBefore = 0;  // "nbf"
};

inline const Error errJWTMalformed = Error::New("token is malformed");
inline const Error errJWTSegments = Error::New("token contains an invalid number of segments");
inline const Error errJWTSignatureInvalid = Error::New("signature is invalid");
inline const Error errJWTUnexpectedAlgorithm = Error::New("unexpected signing method");
inline const Error errJWTExpired = Error::New("token is expired");
inline const Error errJWTNotValidYet = Error::New("token is not valid yet");
inline const Error errJWTNoExpiry = Error::New("token has no expiry");
inline const Error errJWTKeyMissing = Error::New("signing key is missing");
inline const Error errJWTIssuedInFuture = Error::New("token used before issued");

// An RSA or elliptic-curve public key that verifies token signatures. Made
// from its published components; a key OpenSSL does not accept (an EC point
// off its curve, a zero modulus) is kept, but verifies nothing.
// Immutable; copies share the key.
class JWTPublicKey {
public:
    enum class Type { RSA, EC };
    // Modulus and exponent as big-endian unsigned integers.
    static JWTPublicKey NewRSA(std::span<const uint8_t> n, uint32_t e);
    // `curve` is "P-224", "P-256", "P-384" or "P-521"; X and Y big-endian.
    static JWTPublicKey NewEC(std::string_view curve, std::span<const uint8_t> x, std::span<const uint8_t> y);

    Type type() const { return type_; }
    // The EC curve's name; empty for RSA.
    const std::string& curve() const { return curve_; }
    // Whether the key can verify anything.
    bool usable() const { return pkey_ != nullptr; }

    struct Key;

private:
    Type type_ = Type::RSA;
    std::string curve_;
    std::shared_ptr<const Key> pkey_;
    friend struct JWTPublicKeyAccess;
};

// What a key look-up gives: an HMAC secret or a public key.
using JWTVerificationKey = std::variant<std::string, JWTPublicKey>;

// The signed token. Fails only when the key is empty or the crypto library fails.
Result<std::string> SignJWT(JWTAlgorithm alg, const StandardClaims& claims, std::string_view key);
// The same for claims given as the payload's JSON text (an object; written as
// given, the caller fixes its member order). Same failures.
Result<std::string> SignJWTPayload(JWTAlgorithm alg, std::string_view payloadJSON, std::string_view key);

struct JWTVerifyOptions {
    // The time the claims are checked against.
    Time now;
    // Tolerated difference in the time claims.
    Duration leeway{0};
    // Refuse tokens without "exp".
    bool requireExpiry = true;
    // The algorithms accepted; empty: all three.
    std::vector<JWTAlgorithm> algorithms;
    // Skip the time claims (and requireExpiry): for callers whose key look-up
    // checks them by its own rules.
    bool skipClaimsValidation = false;
    // Also refuse an "iat" later than now (errJWTIssuedInFuture).
    bool checkIssuedAt = false;
};

struct ParsedJWT {
    JWTAlgorithm algorithm = JWTAlgorithm::HS256;
    StandardClaims claims;
    // The payload as JSON text, for callers that need claims beyond the standard ones.
    std::string payloadJSON;
};

// Gives the key that must have signed a token with these (not yet verified)
// claims, or the reason there is none.
using JWTKeyFunc = std::function<Result<std::string>(const StandardClaims& unverified)>;

// The same, also seeing the header's "alg" text. It is called for every
// algorithm name the token format defines (the HMAC, RSA, RSA-PSS and ECDSA
// ones), so it can refuse a foreign one in its own words; a key it returns
// for a non-HMAC token is still refused with errJWTUnexpectedAlgorithm.
using JWTHeaderKeyFunc =
    std::function<Result<std::string>(std::string_view alg, const StandardClaims& unverified)>;

// The most general look-up: sees the algorithm name, the decoded header (a
// JSON object) and the unverified claims, and gives an HMAC secret or a
// public key.
using JWTKeyLookup = std::function<Result<JWTVerificationKey>(std::string_view alg, const nlohmann::json& header,
                                                              const StandardClaims& unverified)>;

// Verifies `token`. Errors: errJWTSegments, errJWTMalformed, errJWTUnexpectedAlgorithm,
// the key function's error, errJWTSignatureInvalid, errJWTNoExpiry, errJWTExpired,
// errJWTNotValidYet.
Result<ParsedJWT> ParseJWT(std::string_view token, const JWTKeyFunc& key, const JWTVerifyOptions& opts);
// As above with a key function that sees the algorithm name. An "alg" that is
// missing or not a defined name fails with errJWTUnexpectedAlgorithm before
// the key function runs.
Result<ParsedJWT> ParseJWT(std::string_view token, const JWTHeaderKeyFunc& key, const JWTVerifyOptions& opts);
// As above with the general look-up. An algorithm outside opts.algorithms
// (when given) fails with errJWTUnexpectedAlgorithm before the look-up runs;
// so does a key of the wrong kind for the token's algorithm, after it.
Result<ParsedJWT> ParseJWTWithKey(std::string_view token, const JWTKeyLookup& key, const JWTVerifyOptions& opts);

}  // namespace vorex
