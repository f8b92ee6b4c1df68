// The credential record of every account: the owner, IAM users and temporary
// users. Its validity and expiry rules, the comparison that authenticates a
// presented credential, its JSON and XML forms, and the generator of fresh
// random credentials (with the signed session token of a temporary one).
//
// Thread safety: Credentials is a plain value; the functions keep no state
// and are safe from any task. GetNewCredentialsWithMetadata writes into the
// claims it is given, which the caller must not share during the call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex {
class XMLWriter;
}

namespace vorex::auth {

// Shortest valid access and secret keys, in bytes.
inline constexpr size_t accessKeyMinLen = 3;
inline constexpr size_t secretKeyMinLen = 8;
// Lengths of generated keys.
inline constexpr size_t accessKeyMaxLen = 20;
inline constexpr size_t secretKeyMaxLen = 40;
// The characters of a generated access key.
inline constexpr std::string_view alphaNumericTable = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

inline const Error errAccessKeyTooShort = Error::New("access key must be minimum 3 or more characters long");
inline const Error errSecretKeyTooShort = Error::New("secret key must be minimum 8 or more characters long");
inline const Error errInvalidExpiry = Error::New("invalid expiry value");

// Unix second 0: a credential expiring then never expires (as does one whose
// expiry is the zero time).
inline constexpr Time epochNeverExpires = Time::FromUnix(0);

// The status text that enables a credential; an empty one counts the same.
inline constexpr std::string_view statusEnabled = "enabled";

struct Credentials {
    std::string AccessKey;
    std::string SecretKey;
    Time Expiration;
    std::string SessionToken;  // only temporary credentials have one
    std::string Status;        // "enabled" or empty; anything else disables

    // True when Expiration is set (neither the zero time nor
    // epochNeverExpires) and lies strictly before `now`.
    bool IsExpired(Time now = UTCNow()) const;
    // Enabled, both keys long enough, not expired.
    bool IsValid(Time now = UTCNow()) const;
    // True when `other` is valid and has the same access key, secret key and
    // session token (the last two compared in constant time). The validity of
    // *this is not tested.
    bool Equal(const Credentials& other, Time now = UTCNow()) const;
};

bool IsAccessKeyValid(std::string_view accessKey);
bool IsSecretKeyValid(std::string_view secretKey);

// A never-expiring, enabled credential of these keys. Errors:
// errAccessKeyTooShort (checked first), errSecretKeyTooShort.
Result<Credentials> CreateCredentials(std::string_view accessKey, std::string_view secretKey);

// A fresh random credential that never expires. Error: the random source's.
Result<Credentials> GetNewCredentials();

// A fresh random credential; when `claims` (a JSON object) has a non-zero
// "exp", the credential expires then and carries a session token: the claims,
// with "accessKey" set to the new access key (visible to the caller), signed
// with HS512 under `tokenSecret`. Errors: the random source's, expToInt64's,
// the signer's.
Result<Credentials> GetNewCredentialsWithMetadata(nlohmann::json& claims, std::string_view tokenSecret);

// The forms an "exp" claim may take. NumberText is a decimal integer kept as
// the text of a JSON number; a Duration counts from the current time. A JSON
// value is read by its own kind (number or not).
struct NumberText {
    std::string text;
};
struct ExpAbsent {};
using ExpValue = std::variant<ExpAbsent, double, int64_t, NumberText, Duration, const nlohmann::json*>;

// The claim as Unix seconds: absent 0, a float truncated toward zero, an
// integer itself, number text parsed base 10 (its parse error otherwise), a
// duration added to `now`. Anything else: errInvalidExpiry.
Result<int64_t> expToInt64(const ExpValue& exp, Time now = UTCNow());

// JSON form: "accessKey", "secretKey", "expiration" (always), "sessionToken",
// "status" in this order, empty texts left out. Reading accepts any subset;
// from_json throws the library's exception for a value of the wrong kind.
void to_json(nlohmann::json& j, const Credentials& c);
void to_json(nlohmann::ordered_json& j, const Credentials& c);
void from_json(const nlohmann::json& j, Credentials& c);
void from_json(const nlohmann::ordered_json& j, Credentials& c);

// XML form: the elements "AccessKeyId", "SecretAccessKey", "Expiration" and
// "SessionToken" inside the current element; the status is never written.
void EncodeXML(XMLWriter& x, const Credentials& c);

}  // namespace vorex::auth
