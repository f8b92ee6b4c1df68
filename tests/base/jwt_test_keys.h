// Key pairs made by OpenSSL for the token tests, their published (JWK)
// components, and a signer for every algorithm of the token format, so the
// tests mint the identity tokens an outside issuer would.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/jwt.h"

namespace vorex::jwttest {

// EVP_PKEY_free accepts null, so an empty pointer needs no check.
struct pkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

inline std::string b64url(std::string_view s) {
    return Base64RawURLEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Returns one number of the key as big-endian bytes without leading zeros. As bn is null on entry,
// OpenSSL allocates the number and it has to be freed here.
inline std::vector<uint8_t> bnParam(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// One key pair. `curve` is empty for RSA.
class keyPair {
public:
    static keyPair RSA(int bits = 2048) {
        keyPair k;
        // The deleter must be given again at each reset: reset() replaces the one set at the
        // declaration, and a plain delete is wrong for an OpenSSL object.
        k.pkey_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)), pkeyDeleter{});
        EXPECT_TRUE(k.pkey_);
        return k;
    }
    static keyPair EC(const std::string& curve) {
        keyPair k;
        // A non-empty name marks the pair as EC, and rawECDSA() derives the size of R and S from
        // it.
        k.curve_ = curve;
        k.pkey_.reset(EVP_EC_gen(curve.c_str()), pkeyDeleter{});
        EXPECT_TRUE(k.pkey_);
        return k;
    }

    bool isRSA() const { return curve_.empty(); }
    // The public half as the facility takes it.
    JWTPublicKey publicKey() const {
        if (isRSA()) {
            auto e = bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_E);
            uint32_t ev = 0;
            // Folds big-endian bytes into one integer: 01 00 01 runs through 1 and 256 to 65537.
            // Up to four bytes fit.
            for (uint8_t b : e) ev = (ev << 8) | b;
            return JWTPublicKey::NewRSA(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_N), ev);
        }
        return JWTPublicKey::NewEC(curve_, bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X),
                                   bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
    }
    // The public half as a key-set entry.
    nlohmann::json jwk(const std::string& kid) const {
        auto enc = [](const std::vector<uint8_t>& b) { return Base64RawURLEncode(b); };
        if (isRSA()) {
            // The entry says RS256 even though the same pair can also sign the other RS and PS
            // algorithms. The EC entry carries neither use nor alg.
            return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", "RS256"},
                    {"n", enc(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_N))},
                    {"e", enc(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_E))}};
        }
        return {{"kty", "EC"}, {"kid", kid}, {"crv", curve_},
                {"x", enc(bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X))},
                {"y", enc(bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y))}};
    }

    // A token over `header` (its "alg" names the algorithm) and `claims`.
    std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const {
        const std::string alg = header.value("alg", "");
        const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
        // The digest follows the last digits of the name, so RS256, PS256 and ES256 share SHA-256;
        // a name ending in neither 256 nor 384, or a missing one, gets SHA-512. The name is not
        // compared with the key, which lets tests mint mismatched tokens.
        const EVP_MD* md = alg.ends_with("256") ? EVP_sha256() : alg.ends_with("384") ? EVP_sha384() : EVP_sha512();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey_.get()), 1);
        // RSA signing defaults to PKCS #1 v1.5, as the RS names need. PS names need PSS with a
        // salt as long as the digest, 32 bytes for PS256. The pctx belongs to ctx and is freed
        // with it.
        if (alg.starts_with("PS")) {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        }
        size_t len = 0;
        const auto* in = reinterpret_cast<const unsigned char*>(input.data());
        // With a null buffer this call only reports the largest possible size. The second call
        // signs and sets the real length, which can be shorter for ECDSA, hence the resize.
        EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, in, input.size()), 1);
        std::vector<uint8_t> sig(len);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, in, input.size()), 1);
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        if (!isRSA()) sig = rawECDSA(sig);
        return input + "." + Base64RawURLEncode(sig);
    }
    std::string sign(const std::string& alg, const std::string& kid, const nlohmann::json& claims) const {
        nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
        // An empty kid leaves the member out altogether.
        if (!kid.empty()) header["kid"] = kid;
        return sign(header, claims);
    }

private:
    // DER (r, s) to the fixed-size R || S of the token format.
    std::vector<uint8_t> rawECDSA(const std::vector<uint8_t>& der) const {
        // P-521 needs 66 bytes, as 65 hold only 520 bits.
        const size_t size = curve_ == "P-256" ? 32 : curve_ == "P-384" ? 48 : 66;
        // d2i moves the pointer it is given, so it gets this separate one.
        const unsigned char* p = der.data();
        ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_TRUE(s);
        std::vector<uint8_t> out(2 * size);
        // Padding on the left keeps a short number at full width, so for P-256 R always fills
        // bytes 0 to 31 and S bytes 32 to 63. Both numbers are borrowed from s, which alone is
        // freed.
        BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), static_cast<int>(size));
        BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + size, static_cast<int>(size));
        ECDSA_SIG_free(s);
        return out;
    }

    std::string curve_;
    // Shared, so copies of a pair refer to one OpenSSL key.
    std::shared_ptr<EVP_PKEY> pkey_{nullptr, pkeyDeleter{}};
};

// An HMAC-signed token over any header (for forged-algorithm tests).
inline std::string signHMAC(const nlohmann::json& header, const nlohmann::json& claims, const std::string& key) {
    auto t = SignJWTPayload(JWTAlgorithm::HS256, claims.dump(), key);
    EXPECT_TRUE(t.ok());
    const std::string& tok = *t;
    // Only a header of exactly alg and typ can use the token as minted; a further member such as
    // kid has to be part of the signed text.
    if (header.value("alg", "") == "HS256" && header.size() == 2 && header.contains("typ")) return tok;
    // Re-sign the same payload under the given header.
    const std::string input = b64url(header.dump()) + "." + tok.substr(tok.find('.') + 1, tok.rfind('.') - tok.find('.') - 1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = sizeof(mac);
    // The MAC is HMAC-SHA256 whatever the header claims. It fills 32 bytes of the larger buffer,
    // and macLen limits the encoding to those.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof(mac), &macLen);
    return input + "." + Base64RawURLEncode(std::span<const uint8_t>(mac, macLen));
}

// An unsigned token ("alg": "none", empty signature).
inline std::string unsignedToken(const nlohmann::json& claims, const std::string& kid = "") {
    nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
    if (!kid.empty()) header["kid"] = kid;
    // The closing dot keeps the count at three segments, the last one empty.
    return b64url(header.dump()) + "." + b64url(claims.dump()) + ".";
}

}  // namespace vorex::jwttest
