// Key-set documents from an identity provider, and tokens checked against
// them: any document decodes or is refused without harm, every key it yields
// can be asked to verify, and only a key of the token's own kind is ever
// used. The input is the document, a NUL, then a token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/jwt.h"
#include "fuzz_parts.h"
#include "pkg/iam/validator/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    auto in = vorex::fuzz::parts(std::string_view(reinterpret_cast<const char*>(data), size), 2);
    vorex::validator::jwksResult r = vorex::validator::decodeJWKS(in[0]);
    if (!r.err && !r.keys) std::abort();  // success always has a map, maybe empty
    if (!r.keys) return 0;

    vorex::JWTVerifyOptions opts;
    opts.now = vorex::Time::FromUnix(1700000000);
    opts.requireExpiry = false;
    for (const auto& [kid, key] : *r.keys) {
        if (key.key.type() == vorex::JWTPublicKey::Type::EC && key.Curve.empty()) std::abort();
        auto parsed = vorex::ParseJWTWithKey(
            in[1],
            [&](std::string_view, const nlohmann::json&, const vorex::StandardClaims&)
                -> vorex::Result<vorex::JWTVerificationKey> { return vorex::JWTVerificationKey(key.key); },
            opts);
        if (parsed.ok()) {
            // A verified token's algorithm fits the key: never HMAC, ES only on EC keys.
            const std::string_view alg = vorex::JWTAlgorithmName(parsed->algorithm);
            if (alg.substr(0, 2) == "HS") std::abort();
            if ((alg.substr(0, 2) == "ES") != (key.key.type() == vorex::JWTPublicKey::Type::EC)) std::abort();
        }
    }
    return 0;
}
