#include "base/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/encoding.h"
#include "base/hash.h"

namespace vorex {

namespace {

// The algorithm names the token format defines; only the first three are
// verified here.
constexpr std::array<std::string_view, 12> kDefinedAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"};

const EVP_MD* digestOf(JWTAlgorithm alg) {
    switch (alg) {
        case JWTAlgorithm::HS256: return EVP_sha256();
        case JWTAlgorithm::HS384: return EVP_sha384();
        case JWTAlgorithm::HS512: return EVP_sha512();
    }
    return nullptr;
}

Result<std::vector<uint8_t>> hmac(JWTAlgorithm alg, std::string_view key, std::string_view data) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (!HMAC(digestOf(alg), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len)) {
        return Error::New("jwt: HMAC failed");
    }
    return std::vector<uint8_t>(out.begin(), out.begin() + len);
}

std::string b64(std::string_view s) {
    return Base64RawURLEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

Result<nlohmann::json> decodeSegment(std::string_view seg) {
    auto raw = Base64RawURLDecode(seg);
    if (!raw.ok()) return errJWTMalformed;
    auto j = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errJWTMalformed;
    return j;
}

// A NumericDate: integer or floating-point seconds.
Result<int64_t> numericDate(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return int64_t{0};
    if (it->is_number_integer() || it->is_number_unsigned()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return errJWTMalformed;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return errJWTMalformed;
        return static_cast<int64_t>(d);
    }
    return errJWTMalformed;
}

Result<std::string> textClaim(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    // "aud" may be a list; the first entry is the one this system reads.
    if (it->is_array() && !it->empty() && (*it)[0].is_string()) return (*it)[0].get<std::string>();
    return errJWTMalformed;
}

Result<StandardClaims> claimsOf(const nlohmann::json& j) {
    StandardClaims c;
    struct Text {
        const char* key;
        std::string StandardClaims::*member;
    };
    for (const Text& t : {Text{"sub", &StandardClaims::Subject}, Text{"iss", &StandardClaims::Issuer},
                          Text{"aud", &StandardClaims::Audience}, Text{"jti", &StandardClaims::ID}}) {
        auto v = textClaim(j, t.key);
        if (!v.ok()) return v.err();
        c.*(t.member) = std::move(*v);
    }
    struct Date {
        const char* key;
        int64_t StandardClaims::*member;
    };
    for (const Date& d : {Date{"exp", &StandardClaims::ExpiresAt}, Date{"iat", &StandardClaims::IssuedAt},
                          Date{"nbf", &StandardClaims::NotBefore}}) {
        auto v = numericDate(j, d.key);
        if (!v.ok()) return v.err();
        c.*(d.member) = *v;
    }
    return c;
}

}  // namespace

std::string_view JWTAlgorithmName(JWTAlgorithm alg) {
    switch (alg) {
        case JWTAlgorithm::HS256: return "HS256";
        case JWTAlgorithm::HS384: return "HS384";
        case JWTAlgorithm::HS512: return "HS512";
    }
    return "";
}

Result<std::string> SignJWT(JWTAlgorithm alg, const StandardClaims& claims, std::string_view key) {
    if (key.empty()) return errJWTKeyMissing;
    nlohmann::ordered_json header = {{"alg", JWTAlgorithmName(alg)}, {"typ", "JWT"}};
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (!claims.Audience.empty()) payload["aud"] = claims.Audience;
    if (claims.ExpiresAt != 0) payload["exp"] = claims.ExpiresAt;
    if (!claims.ID.empty()) payload["jti"] = claims.ID;
    if (claims.IssuedAt != 0) payload["iat"] = claims.IssuedAt;
    if (!claims.Issuer.empty()) payload["iss"] = claims.Issuer;
    if (claims.NotBefore != 0) payload["nbf"] = claims.NotBefore;
    if (!claims.Subject.empty()) payload["sub"] = claims.Subject;
    return SignJWTPayload(alg, payload.dump(), key);
}

Result<std::string> SignJWTPayload(JWTAlgorithm alg, std::string_view payloadJSON, std::string_view key) {
    if (key.empty()) return errJWTKeyMissing;
    nlohmann::ordered_json header = {{"alg", JWTAlgorithmName(alg)}, {"typ", "JWT"}};
    std::string signingInput = b64(header.dump()) + "." + b64(payloadJSON);
    auto sig = hmac(alg, key, signingInput);
    if (!sig.ok()) return sig.err();
    return signingInput + "." + Base64RawURLEncode(*sig);
}

Result<ParsedJWT> ParseJWT(std::string_view token, const JWTHeaderKeyFunc& keyFn, const JWTVerifyOptions& opts) {
    size_t d1 = token.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return errJWTSegments;
    std::string_view headerSeg = token.substr(0, d1);
    std::string_view payloadSeg = token.substr(d1 + 1, d2 - d1 - 1);
    std::string_view sigSeg = token.substr(d2 + 1);

    auto header = decodeSegment(headerSeg);
    if (!header.ok()) return header.err();
    auto algIt = header->find("alg");
    if (algIt == header->end() || !algIt->is_string()) return errJWTUnexpectedAlgorithm;
    const std::string algName = algIt->get<std::string>();
    if (std::find(kDefinedAlgorithms.begin(), kDefinedAlgorithms.end(), algName) == kDefinedAlgorithms.end())
        return errJWTUnexpectedAlgorithm;
    std::optional<JWTAlgorithm> alg;
    for (JWTAlgorithm a : {JWTAlgorithm::HS256, JWTAlgorithm::HS384, JWTAlgorithm::HS512}) {
        if (algName == JWTAlgorithmName(a)) alg = a;
    }
    if (alg && !opts.algorithms.empty() &&
        std::find(opts.algorithms.begin(), opts.algorithms.end(), *alg) == opts.algorithms.end()) {
        return errJWTUnexpectedAlgorithm;
    }

    auto payload = decodeSegment(payloadSeg);
    if (!payload.ok()) return payload.err();
    auto claims = claimsOf(*payload);
    if (!claims.ok()) return claims.err();

    auto key = keyFn ? keyFn(algName, *claims) : Result<std::string>(errJWTKeyMissing);
    if (!key.ok()) return key.err();
    // Only HMAC signatures are verified here; any other kind is never taken unverified.
    if (!alg) return errJWTUnexpectedAlgorithm;
    if (key->empty()) return errJWTKeyMissing;
    auto sig = Base64RawURLDecode(sigSeg);
    if (!sig.ok()) return errJWTSignatureInvalid;
    auto want = hmac(*alg, *key, token.substr(0, d2));
    if (!want.ok()) return want.err();
    if (!ConstantTimeEqual(*sig, *want)) return errJWTSignatureInvalid;

    if (!opts.skipClaimsValidation) {
        const int64_t now = opts.now.Unix();
        const int64_t leeway = std::chrono::duration_cast<std::chrono::seconds>(opts.leeway).count();
        if (claims->ExpiresAt == 0) {
            if (opts.requireExpiry) return errJWTNoExpiry;
        } else if (now > claims->ExpiresAt + leeway) {
            return errJWTExpired;
        }
        if (claims->NotBefore != 0 && now + leeway < claims->NotBefore) return errJWTNotValidYet;
    }

    ParsedJWT out;
    out.algorithm = *alg;
    out.claims = std::move(*claims);
    out.payloadJSON = payload->dump();
    return out;
}

Result<ParsedJWT> ParseJWT(std::string_view token, const JWTKeyFunc& keyFn, const JWTVerifyOptions& opts) {
    // Callers of this form never see a foreign algorithm: it is refused before
    // their key function runs.
    return ParseJWT(
        token,
        [&](std::string_view alg, const StandardClaims& claims) -> Result<std::string> {
            if (alg.size() < 2 || alg.substr(0, 2) != "HS") return errJWTUnexpectedAlgorithm;
            if (!keyFn) return errJWTKeyMissing;
            return keyFn(claims);
        },
        opts);
}

}  // namespace vorex
