// The identity provider's key set: JWKSArgs, where it is published, as the
// configuration's "openid" / "jwks" section holds it; the key-set document
// (JWKS) and the decoding of its RSA and EC keys; and the fetch that reads
// the document from its URL.
//
// A fetch is bounded: 10 s for the whole exchange and 1 MiB of document, so
// an identity provider that stalls or answers without end cannot hold or
// swell the request that caused it.
//
// Thread safety: JWKSArgs and JWKS are plain records; the decoded key maps
// are immutable once made and shared by pointer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jwt.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::validator {

inline constexpr std::string_view envIAMJWKSURL = "VOREX_IAM_JWKS_URL";

inline const Error errMalformedJWKRSAKey = Error::New("malformed JWK RSA key");
inline const Error errMalformedJWKECKey = Error::New("malformed JWK EC key");
// The key-set document was longer than jwksMaxBytes.
inline const Error errJWKSTooLarge = Error::New("key set document is larger than 1 MiB");

// The bounds of one key-set fetch.
inline constexpr Duration jwksFetchTimeout = std::chrono::seconds(10);
inline constexpr int64_t jwksMaxBytes = 1 << 20;

// One decoded key: what verifies signatures, and its published components.
struct PublicKey {
    JWTPublicKey key;
    // RSA: modulus and exponent.
    std::vector<uint8_t> N;
    uint32_t E = 0;
    // EC: "P-224", "P-256", "P-384" or "P-521", and the point.
    std::string Curve;
    std::vector<uint8_t> X, Y;
};

// Key id to key.
using PublicKeyMap = std::map<std::string, PublicKey, std::less<>>;

// The document and each key in it share one record; every member but
// "keys" is text.
struct JWKS {
    std::vector<JWKS> Keys;
    std::string Kty, Use, Kid, Alg, Crv, X, Y, D, N, E, K;

    // One key. Errors: errMalformedJWKECKey, errMalformedJWKRSAKey,
    // "Unknown curve type: <crv>", "Unknown JWK key type <kty>".
    Result<PublicKey> DecodePublicKey() const;
};

// One base64url member, padded or not ("+" and "/" are refused).
Result<std::vector<uint8_t>> safeDecode(std::string_view s);

// The document's text as a record: members of the wrong type and text that
// is not one JSON object are decoding errors; unknown members are ignored.
Result<JWKS> parseJWKS(std::string_view doc);

// What a fetch or a decoding gives: the keys to install (null: keep the
// keys in use) and the error to report. A key that fails to decode stops the
// walk; the keys decoded before it are installed all the same.
struct jwksResult {
    std::shared_ptr<const PublicKeyMap> keys;
    Error err;
};

// The keys of a document, in document order (a repeated kid: the later
// key wins).
jwksResult decodeJWKS(std::string_view doc);

struct jwksFetchOptions {
    Duration timeout = jwksFetchTimeout;
    int64_t maxBytes = jwksMaxBytes;
};

// GET of `url`: a failed exchange is returned as it is; a status other than
// 200 is the error "<code> <reason>"; a longer document than maxBytes is
// errJWKSTooLarge. Nothing to install in these cases.
jwksResult fetchJWKS(const net::URL& url, const jwksFetchOptions& opts = {});

struct JWKSArgs {
    std::optional<net::URL> URL;  // none: no identity provider
    // The keys fetched when the settings were read; never written or read.
    std::shared_ptr<const PublicKeyMap> publicKeys;

    // Fetches the key set from URL and replaces publicKeys (see jwksResult).
    Error PopulatePublicKey();
    // Every record is accepted.
    Error Validate() const { return {}; }
};

}  // namespace vorex::validator

namespace vorex::quick {

// {"url": text or null}. Reading: when VOREX_IAM_JWKS_URL is set its value
// (a URL, or the parse error) replaces the document's; a resulting URL with a
// non-empty text has its key set fetched, whose error fails the reading.
template <>
struct Codec<validator::JWKSArgs> {
    static void Encode(const validator::JWKSArgs& a, Value& out, Naming n);
    static Error Decode(const Value& v, validator::JWKSArgs& out, Naming n, std::string_view where);
    static bool Equal(const validator::JWKSArgs& a, const validator::JWKSArgs& b) {
        return Codec<std::optional<net::URL>>::Equal(a.URL, b.URL);
    }
    static std::string TypeName() { return "validator.JWKSArgs"; }
};

}  // namespace vorex::quick
