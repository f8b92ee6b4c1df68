// JWKSArgs: where the identity provider publishes its key set, as the
// configuration's "openid" / "jwks" section holds it.
//
// Only the settings are here so far: the key-set fetch and the token
// validators that use the keys are not built yet, so PopulatePublicKey fails
// and says so (a configuration that names a key-set URL cannot be loaded
// rather than loading without the validator it asks for).
//
// Thread safety: a plain record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::validator {

inline constexpr std::string_view envIAMJWKSURL = "VOREX_IAM_JWKS_URL";

struct JWKSArgs {
    std::optional<net::URL> URL;  // none: no identity provider

    // Fetches the key set from URL. Not available yet: always an error.
    Error PopulatePublicKey();
    // Every record is accepted.
    Error Validate() const { return {}; }
};

inline const Error errJWKSNotAvailable =
    Error::New("fetching the key set of an identity provider is not available in this build");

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
