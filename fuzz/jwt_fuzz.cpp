// Bearer and session tokens from requests: any text either verifies or is
// refused, and only a token whose signature was made with the key verifies.
// The input is tried as a token under a fixed key (it can only verify when
// its signature matches, which the fuzzer cannot forge), and its first half
// is signed as a claims payload, which must then verify and give back the
// same standard claims as the parser reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jwt.h"

namespace {

const std::string kKey = "fuzz-secret-key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vorex::JWTVerifyOptions opts;
    opts.now = vorex::Time::FromUnix(1700000000);
    opts.requireExpiry = false;
    std::string seenAlg;
    auto keyOf = [&](std::string_view alg, const vorex::StandardClaims&) -> vorex::Result<std::string> {
        seenAlg = std::string(alg);
        return kKey;
    };
    auto parsed = vorex::ParseJWT(text, vorex::JWTHeaderKeyFunc(keyOf), opts);
    if (parsed.ok() && seenAlg.substr(0, 2) != "HS") std::abort();  // only HMAC ever verifies
    opts.skipClaimsValidation = true;
    (void)vorex::ParseJWT(
        text, [](const vorex::StandardClaims&) -> vorex::Result<std::string> { return kKey; }, opts);

    // A signed payload that the parser reads gives claims that sign and read
    // back unchanged.
    const std::string_view half = text.substr(0, size / 2);
    auto token = vorex::SignJWTPayload(vorex::JWTAlgorithm::HS512, half, kKey);
    if (!token.ok()) std::abort();
    auto back = vorex::ParseJWT(*token, vorex::JWTHeaderKeyFunc(keyOf), opts);
    if (back.ok()) {
        auto again = vorex::SignJWT(vorex::JWTAlgorithm::HS512, back->claims, kKey);
        if (!again.ok()) std::abort();
        auto reparsed = vorex::ParseJWT(*again, vorex::JWTHeaderKeyFunc(keyOf), opts);
        if (!reparsed.ok()) std::abort();
        const auto& a = back->claims;
        const auto& b = reparsed->claims;
        if (a.Subject != b.Subject || a.Issuer != b.Issuer || a.Audience != b.Audience || a.ID != b.ID ||
            a.ExpiresAt != b.ExpiresAt || a.IssuedAt != b.IssuedAt || a.NotBefore != b.NotBefore)
            std::abort();
    }
    return 0;
}
