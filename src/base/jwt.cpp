/*
 * Builds and checks compact signed tokens on top of OpenSSL. Signing turns claims into JSON,
 * encodes header and payload, and appends an HMAC over that text. Parsing runs one fixed sequence:
 * split, decode header, settle the algorithm, decode claims, ask the caller for a key, match the
 * key's kind, verify the signature, then check times. The simpler parse entry points are adapters
 * that wrap the caller's function and end in ParseJWTWithKey. Nothing here keeps state between
 * calls; OpenSSL objects are held by the small deleter types or handed over explicitly.
 */
#include "base/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/json_detail.h"

namespace vorex {

namespace {

// The algorithm names the token format defines, in the order of JWTAlgorithm.
constexpr std::array<std::string_view, 12> kDefinedAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"};

// RSA with PKCS#1 v1.5 and RSA with PSS are separate kinds because they take the same key type but
// need different padding settings in jwtVerifyPublic.
enum class jwtKeyKind { hmac, rsa, rsaPSS, ecdsa };

jwtKeyKind jwtKindOf(JWTAlgorithm alg) {
    switch (alg) {
        case JWTAlgorithm::HS256:
        case JWTAlgorithm::HS384:
        case JWTAlgorithm::HS512: return jwtKeyKind::hmac;
        case JWTAlgorithm::RS256:
        case JWTAlgorithm::RS384:
        case JWTAlgorithm::RS512: return jwtKeyKind::rsa;
        case JWTAlgorithm::PS256:
        case JWTAlgorithm::PS384:
        case JWTAlgorithm::PS512: return jwtKeyKind::rsaPSS;
        case JWTAlgorithm::ES256:
        case JWTAlgorithm::ES384:
        case JWTAlgorithm::ES512: return jwtKeyKind::ecdsa;
    }
    return jwtKeyKind::hmac;
}

// Shared by HMAC and public-key verification; PSS also uses the result for its mask function, so a
// single mapping keeps both digests equal.
const EVP_MD* digestOf(JWTAlgorithm alg) {
    switch (alg) {
        case JWTAlgorithm::HS256:
        case JWTAlgorithm::RS256:
        case JWTAlgorithm::PS256:
        case JWTAlgorithm::ES256: return EVP_sha256();
        case JWTAlgorithm::HS384:
        case JWTAlgorithm::RS384:
        case JWTAlgorithm::PS384:
        case JWTAlgorithm::ES384: return EVP_sha384();
        case JWTAlgorithm::HS512:
        case JWTAlgorithm::RS512:
        case JWTAlgorithm::PS512:
        case JWTAlgorithm::ES512: return EVP_sha512();
    }
    return nullptr;
}

// The one curve each ECDSA algorithm is defined over, and its coordinate size.
std::string_view jwtCurveOf(JWTAlgorithm alg) {
    // Other algorithms give an empty name. P-224 is absent here although jwtCoordinateSize knows
    // it, so a P-224 key can be built but matches no algorithm in jwtCheckKeyKind.
    switch (alg) {
        case JWTAlgorithm::ES256: return "P-256";
        case JWTAlgorithm::ES384: return "P-384";
        case JWTAlgorithm::ES512: return "P-521";
        default: return "";
    }
}

// Bytes needed for one coordinate, rounded up: 521 bits do not fit in 65 bytes (520 bits), hence
// 66. Zero marks an unknown curve, which NewEC and jwtECDSADER both refuse.
size_t jwtCoordinateSize(std::string_view curve) {
    if (curve == "P-224") return 28;
    if (curve == "P-256") return 32;
    if (curve == "P-384") return 48;
    if (curve == "P-521") return 66;
    return 0;
}

// This and the following deleters let std::unique_ptr release OpenSSL objects, so the early
// returns below need no cleanup code.
struct jwtPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct jwtPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct jwtMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct jwtBnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct jwtParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct jwtParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct jwtEcdsaSigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The key OpenSSL builds from the parameters, or null when it refuses them.
EVP_PKEY* jwtPkeyFromParams(const char* type, OSSL_PARAM* params) {
    // The returned key belongs to the caller, who passes it to JWTPublicKeyAccess::set; the
    // context is only needed while building and is freed here.
    std::unique_ptr<EVP_PKEY_CTX, jwtPkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return pkey;
}

// Leading zero bytes dropped: the integer's minimal big-endian form.
std::span<const uint8_t> jwtMinimal(std::span<const uint8_t> b) {
    // The result is a view into the caller's bytes, not a copy. Input of only zeros gives an empty
    // span, which NewRSA refuses as a modulus and NewEC pads back to a zero coordinate.
    size_t i = 0;
    while (i < b.size() && b[i] == 0) i++;
    return b.subspan(i);
}

// Used for both signing and verifying, so the two sides compute the same bytes. The buffer fits
// the largest digest OpenSSL has, and `len` cuts it to the real size, for example 32 bytes for
// HS256.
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

// Decodes a header or payload segment. Valid JSON that is not an object, such as [1], is malformed
// too, so callers can look up members without checking the type again.
Result<nlohmann::json> decodeSegment(std::string_view seg) {
    auto raw = Base64RawURLDecode(seg);
    if (!raw.ok()) return errJWTMalformed;
    auto j = ParseJSON(*raw);
    if (j.is_discarded() || !j.is_object()) return errJWTMalformed;
    return j;
}

// A NumericDate: integer or floating-point seconds.
Result<int64_t> numericDate(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // Absent and null both become 0, the value StandardClaims uses for a missing time. An explicit
    // 0 therefore reads the same as no claim.
    if (it == j.end() || it->is_null()) return int64_t{0};
    if (it->is_number_integer() || it->is_number_unsigned()) {
        // An unsigned value above INT64_MAX would turn negative in the conversion below, so a
        // far-future time would read as one long past.
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return errJWTMalformed;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // The bound lies just under 2^63 (about 9.223e18), because casting a double outside the
        // int64_t range is undefined. The cast then drops the fraction: 1700000000.9 becomes
        // 1700000000.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return errJWTMalformed;
        return static_cast<int64_t>(d);
    }
    return errJWTMalformed;
}

Result<std::string> textClaim(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // A missing or null claim reads as empty text, while an empty list or a list starting with a
    // non-string falls through to the malformed error.
    if (it == j.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    // "aud" may be a list; the first entry is the one this system reads.
    if (it->is_array() && !it->empty() && (*it)[0].is_string()) return (*it)[0].get<std::string>();
    return errJWTMalformed;
}

// Fills the claims from tables that pair a JSON name with a member pointer, so a new claim of
// either type needs one more entry. The first claim of a wrong type fails the whole token; names
// outside the tables are ignored here and stay reachable through ParsedJWT::payloadJSON.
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

// Defined here rather than in the header, so users of the header need no OpenSSL types.
struct JWTPublicKey::Key {
    std::unique_ptr<EVP_PKEY, jwtPkeyFree> pkey;
};

struct JWTPublicKeyAccess {
    static EVP_PKEY* pkey(const JWTPublicKey& k) { return k.pkey_ ? k.pkey_->pkey.get() : nullptr; }
    // Takes ownership of `p`. A null `p` leaves the key without a handle, which is how a refused
    // key ends up with usable() false.
    static void set(JWTPublicKey& k, EVP_PKEY* p) {
        if (!p) return;
        auto key = std::make_shared<JWTPublicKey::Key>();
        key->pkey.reset(p);
        k.pkey_ = std::move(key);
    }
};

// Reports no error: each failed step returns the RSA-typed key without a handle, and
// jwtVerifyPublic then rejects any signature checked with it.
JWTPublicKey JWTPublicKey::NewRSA(std::span<const uint8_t> n, uint32_t e) {
    JWTPublicKey out;
    out.type_ = Type::RSA;
    // Stripping comes before the size test, so a 2048-bit modulus sent as 257 bytes with a leading
    // zero counts as 256.
    n = jwtMinimal(n);
    if (n.empty() || e == 0 || n.size() > 2048) return out;  // at most a 16384-bit modulus
    std::unique_ptr<BIGNUM, jwtBnFree> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    std::unique_ptr<BIGNUM, jwtBnFree> be(BN_new());
    if (!bn || !be || BN_set_word(be.get(), e) != 1) return out;
    std::unique_ptr<OSSL_PARAM_BLD, jwtParamBldFree> bld(OSSL_PARAM_BLD_new());
    // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so `bn`
    // and `be` must stay alive until then.
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
        return out;
    }
    std::unique_ptr<OSSL_PARAM, jwtParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return out;
    JWTPublicKeyAccess::set(out, jwtPkeyFromParams("RSA", params.get()));
    return out;
}

JWTPublicKey JWTPublicKey::NewEC(std::string_view curve, std::span<const uint8_t> x, std::span<const uint8_t> y) {
    JWTPublicKey out;
    out.type_ = Type::EC;
    out.curve_ = std::string(curve);
    const size_t size = jwtCoordinateSize(curve);
    // Stripped first so that coordinates with extra leading zeros still pass the size test; the
    // padding below restores the exact width.
    x = jwtMinimal(x);
    y = jwtMinimal(y);
    if (size == 0 || x.size() > size || y.size() > size) return out;
    // The uncompressed point: 0x04, then X and Y each padded to the field size.
    std::vector<uint8_t> point(1 + 2 * size, 0);
    point[0] = 0x04;
    // Right-aligns each coordinate in its field. For P-256 the point has 65 bytes: X fills offsets
    // 1 to 32 and Y 33 to 64, so an X of 31 bytes starts at offset 2, leaving offset 1 zero.
    std::copy(x.begin(), x.end(), point.begin() + 1 + (size - x.size()));
    std::copy(y.begin(), y.end(), point.begin() + 1 + size + (size - y.size()));
    const std::string group(curve);
    std::unique_ptr<OSSL_PARAM_BLD, jwtParamBldFree> bld(OSSL_PARAM_BLD_new());
    // Length 0 makes OpenSSL measure the string itself, so it must be null-terminated; `curve` is
    // a view without that promise, hence the copy in `group`. Both `group` and `point` must
    // outlive the to_param call.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return out;
    }
    std::unique_ptr<OSSL_PARAM, jwtParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return out;
    JWTPublicKeyAccess::set(out, jwtPkeyFromParams("EC", params.get()));
    return out;
}

namespace {

// The JWS ECDSA signature is R and S of the curve's size each; OpenSSL wants DER.
std::optional<std::vector<uint8_t>> jwtECDSADER(std::span<const uint8_t> raw, size_t size) {
    // The length must match exactly: 64 bytes for P-256, 132 for P-521. The test for zero stops an
    // empty signature from matching an unknown curve's size.
    if (size == 0 || raw.size() != 2 * size) return std::nullopt;
    std::unique_ptr<ECDSA_SIG, jwtEcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(size), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + size, static_cast<int>(size), nullptr);
    // On success ECDSA_SIG_set0 hands `r` and `s` to `sig`, which frees them later. On failure
    // they are still owned here and must be freed by hand; BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::nullopt;
    std::vector<uint8_t> der(static_cast<size_t>(len));
    // The first call only measured the length. This one writes and moves `p` past the output, so
    // it needs a pointer of its own.
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) return std::nullopt;
    return der;
}

// Whether `sig` is `key`'s signature over `data` with `alg`; the caller has
// checked that the key's kind fits the algorithm.
bool jwtVerifyPublic(JWTAlgorithm alg, const JWTPublicKey& key, std::string_view data, std::span<const uint8_t> sig) {
    EVP_PKEY* pkey = JWTPublicKeyAccess::pkey(key);
    if (!pkey) return false;
    // Declared outside the branch because `signature` may point into it until the final verify
    // call.
    std::vector<uint8_t> der;
    std::span<const uint8_t> signature = sig;
    if (jwtKindOf(alg) == jwtKeyKind::ecdsa) {
        auto d = jwtECDSADER(sig, jwtCoordinateSize(key.curve()));
        if (!d) return false;
        der = std::move(*d);
        signature = der;
    }
    std::unique_ptr<EVP_MD_CTX, jwtMdCtxFree> ctx(EVP_MD_CTX_new());
    // Set by EVP_DigestVerifyInit and owned by `ctx`, so it must not be freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digestOf(alg), nullptr, pkey) != 1) return false;
    if (jwtKindOf(alg) == jwtKeyKind::rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    if (jwtKindOf(alg) == jwtKeyKind::rsaPSS) {
        // The salt is as long as the digest, with MGF1 over the same digest.
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digestOf(alg)) != 1) {
            return false;
        }
    }
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
    // with 1 makes both a failed verification.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// errJWTUnexpectedAlgorithm unless `key` is of the kind `alg` is verified with.
Error jwtCheckKeyKind(JWTAlgorithm alg, const JWTVerificationKey& key) {
    // An empty Error means success, which is why ParseJWTWithKey can test the result directly as a
    // condition.
    const jwtKeyKind kind = jwtKindOf(alg);
    if (const auto* secret = std::get_if<std::string>(&key)) {
        (void)secret;
        return kind == jwtKeyKind::hmac ? Error{} : errJWTUnexpectedAlgorithm;
    }
    const auto& pub = std::get<JWTPublicKey>(key);
    switch (kind) {
        case jwtKeyKind::hmac: return errJWTUnexpectedAlgorithm;
        case jwtKeyKind::rsa:
        case jwtKeyKind::rsaPSS: return pub.type() == JWTPublicKey::Type::RSA ? Error{} : errJWTUnexpectedAlgorithm;
        case jwtKeyKind::ecdsa:
            // The curve must match as well as the type: a P-384 key is refused for ES256 here,
            // before its coordinate size is used to split the signature.
            return pub.type() == JWTPublicKey::Type::EC && pub.curve() == jwtCurveOf(alg) ? Error{}
                                                                                      : errJWTUnexpectedAlgorithm;
    }
    return errJWTUnexpectedAlgorithm;
}

}  // namespace

std::string_view JWTAlgorithmName(JWTAlgorithm alg) {
    // The enum value is the index into the name table, so both lists must keep the same order. A
    // value past the end gives an empty name.
    const auto i = static_cast<size_t>(alg);
    return i < kDefinedAlgorithms.size() ? kDefinedAlgorithms[i] : std::string_view();
}

Result<std::string> SignJWT(JWTAlgorithm alg, const StandardClaims& claims, std::string_view key) {
    if (key.empty()) return errJWTKeyMissing;
    // The ordered JSON type keeps insertion order, so equal claims always give the same text.
    // Empty or zero claims are left out, matching how parsing reads absent ones: Subject "a" with
    // ExpiresAt 100 gives {"exp":100,"sub":"a"}.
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
    // Signing works only with HMAC; RS*, PS* and ES* are refused because this code holds public
    // keys for those, not private ones.
    if (jwtKindOf(alg) != jwtKeyKind::hmac) return errJWTUnexpectedAlgorithm;
    if (key.empty()) return errJWTKeyMissing;
    nlohmann::ordered_json header = {{"alg", JWTAlgorithmName(alg)}, {"typ", "JWT"}};
    // The payload text is encoded as given, without being parsed. The HMAC covers the encoded
    // segments and the dot between them, not the raw JSON.
    std::string signingInput = b64(header.dump()) + "." + b64(payloadJSON);
    auto sig = hmac(alg, key, signingInput);
    if (!sig.ok()) return sig.err();
    return signingInput + "." + Base64RawURLEncode(*sig);
}

Result<ParsedJWT> ParseJWTWithKey(std::string_view token, const JWTKeyLookup& keyFn, const JWTVerifyOptions& opts) {
    size_t d1 = token.find('.');
    // Without a first dot the second search is skipped and `d2` also becomes npos. Both "a.b" and
    // "a.b.c.d" are refused, since exactly two dots are required.
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return errJWTSegments;
    std::string_view headerSeg = token.substr(0, d1);
    // For "aa.bbb.c", d1 is 2 and d2 is 6, so the payload is 3 characters from offset 3 and the
    // signature starts at offset 7.
    std::string_view payloadSeg = token.substr(d1 + 1, d2 - d1 - 1);
    std::string_view sigSeg = token.substr(d2 + 1);

    auto header = decodeSegment(headerSeg);
    if (!header.ok()) return header.err();
    auto algIt = header->find("alg");
    if (algIt == header->end() || !algIt->is_string()) return errJWTUnexpectedAlgorithm;
    const std::string algName = algIt->get<std::string>();
    auto defined = std::find(kDefinedAlgorithms.begin(), kDefinedAlgorithms.end(), algName);
    if (defined == kDefinedAlgorithms.end()) return errJWTUnexpectedAlgorithm;
    // The position in the table becomes the enum value: "RS256" is at index 3, which is
    // JWTAlgorithm::RS256. Reordering only one of the lists would verify with the wrong algorithm.
    const auto alg = static_cast<JWTAlgorithm>(defined - kDefinedAlgorithms.begin());
    // An empty list applies no restriction, so all twelve defined algorithms pass.
    if (!opts.algorithms.empty() &&
        std::find(opts.algorithms.begin(), opts.algorithms.end(), alg) == opts.algorithms.end()) {
        return errJWTUnexpectedAlgorithm;
    }

    // Decoded before the signature is checked because the key look-up may choose a key by claims
    // such as the issuer. Until the check below succeeds these values are unverified.
    auto payload = decodeSegment(payloadSeg);
    if (!payload.ok()) return payload.err();
    auto claims = claimsOf(*payload);
    if (!claims.ok()) return claims.err();

    auto key = keyFn ? keyFn(algName, *header, *claims) : Result<JWTVerificationKey>(errJWTKeyMissing);
    if (!key.ok()) return key.err();
    // Also guarantees that in the branches below a secret meets only HMAC algorithms and a public
    // key only the others.
    if (Error err = jwtCheckKeyKind(alg, *key)) return err;
    auto sig = Base64RawURLDecode(sigSeg);
    // Undecodable signature text is reported as an invalid signature, not as a malformed token.
    if (!sig.ok()) return errJWTSignatureInvalid;
    // Verifies the token's own characters up to the second dot. Encoding the parsed JSON again
    // could change spacing or member order and break the match.
    const std::string_view signingInput = token.substr(0, d2);
    if (const auto* secret = std::get_if<std::string>(&*key)) {
        // Anyone can compute an HMAC with an empty key, so an empty secret from the look-up counts
        // as no key at all.
        if (secret->empty()) return errJWTKeyMissing;
        auto want = hmac(alg, *secret, signingInput);
        if (!want.ok()) return want.err();
        if (!ConstantTimeEqual(*sig, *want)) return errJWTSignatureInvalid;
    } else if (!jwtVerifyPublic(alg, std::get<JWTPublicKey>(*key), signingInput, *sig)) {
        return errJWTSignatureInvalid;
    }

    // Runs after the signature check, so a time error is returned only for a token whose signature
    // matched.
    if (!opts.skipClaimsValidation) {
        const int64_t now = opts.now.Unix();
        // Cut to whole seconds: a leeway of 1.5 seconds counts as 1.
        const int64_t leeway = std::chrono::duration_cast<std::chrono::seconds>(opts.leeway).count();
        if (claims->ExpiresAt == 0) {
            if (opts.requireExpiry) return errJWTNoExpiry;
        } else if (now > claims->ExpiresAt + leeway) {
            return errJWTExpired;
        }
        if (opts.checkIssuedAt && claims->IssuedAt != 0 && now + leeway < claims->IssuedAt) {
            return errJWTIssuedInFuture;
        }
        // With NotBefore 100 and a leeway of 5, the token is accepted from second 95 and refused
        // at 94.
        if (claims->NotBefore != 0 && now + leeway < claims->NotBefore) return errJWTNotValidYet;
    }

    ParsedJWT out;
    out.algorithm = alg;
    out.claims = std::move(*claims);
    // Written anew from the parsed object, whose members are sorted by name, so the text can
    // differ from the bytes that were signed.
    out.payloadJSON = payload->dump();
    return out;
}

Result<ParsedJWT> ParseJWT(std::string_view token, const JWTHeaderKeyFunc& keyFn, const JWTVerifyOptions& opts) {
    // Adapts a function returning a secret to the general look-up, dropping the header argument.
    // Capturing by reference is enough because the look-up runs only during this call.
    return ParseJWTWithKey(
        token,
        [&](std::string_view alg, const nlohmann::json&, const StandardClaims& claims) -> Result<JWTVerificationKey> {
            // Needed here because the lambda itself is never empty, so the check in
            // ParseJWTWithKey cannot notice a missing `keyFn`.
            if (!keyFn) return errJWTKeyMissing;
            auto k = keyFn(alg, claims);
            if (!k.ok()) return k.err();
            return JWTVerificationKey(std::move(*k));
        },
        opts);
}

Result<ParsedJWT> ParseJWT(std::string_view token, const JWTKeyFunc& keyFn, const JWTVerifyOptions& opts) {
    // Callers of this form never see a foreign algorithm: it is refused before
    // their key function runs.
    return ParseJWT(
        token,
        [&](std::string_view alg, const StandardClaims& claims) -> Result<std::string> {
            // The name has already matched a defined algorithm, so this prefix admits exactly
            // HS256, HS384 and HS512. The lambda takes two arguments, which selects the overload
            // with the algorithm name rather than this one again.
            if (alg.size() < 2 || alg.substr(0, 2) != "HS") return errJWTUnexpectedAlgorithm;
            if (!keyFn) return errJWTKeyMissing;
            return keyFn(claims);
        },
        opts);
}

}  // namespace vorex
