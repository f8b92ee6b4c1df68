/*
 * Judges, compares, creates and converts credential records. IsValid builds on the two key length
 * checks and IsExpired, and Equal begins with IsValid of the presented side. Generation draws both
 * keys first; the exp claim, turned into Unix seconds by expToInt64, then decides between a
 * permanent credential and one with a signed session token. One template for writing and one for
 * reading serve both JSON types, so the two forms cannot drift apart.
 */
#include "pkg/auth/credentials.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/jwt.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/xml.h"

namespace vorex::auth {

bool IsAccessKeyValid(std::string_view accessKey) {
    return accessKey.size() >= accessKeyMinLen;
}

bool IsSecretKeyValid(std::string_view secretKey) {
    return secretKey.size() >= secretKeyMinLen;
}

bool Credentials::IsExpired(Time now) const {
    // Unix second 0 lies before any current time, so without this test a never-expiring credential
    // would count as expired.
    if (Expiration.IsZero() || Expiration == epochNeverExpires) return false;
    return Expiration.Before(now);
}

bool Credentials::IsValid(Time now) const {
    if (!Status.empty() && Status != statusEnabled) return false;
    return IsAccessKeyValid(AccessKey) && IsSecretKeyValid(SecretKey) && !IsExpired(now);
}

bool Credentials::Equal(const Credentials& other, Time now) const {
    if (!other.IsValid(now)) return false;
    if (AccessKey != other.AccessKey) return false;
    // Both comparisons always run, so the time does not tell which differed.
    const bool secretSame = ConstantTimeEqual(SecretKey, other.SecretKey);
    const bool tokenSame = ConstantTimeEqual(SessionToken, other.SessionToken);
    return secretSame && tokenSame;
}

Result<Credentials> CreateCredentials(std::string_view accessKey, std::string_view secretKey) {
    if (!IsAccessKeyValid(accessKey)) return errAccessKeyTooShort;
    if (!IsSecretKeyValid(secretKey)) return errSecretKeyTooShort;
    Credentials c;
    c.AccessKey = std::string(accessKey);
    c.SecretKey = std::string(secretKey);
    c.Expiration = epochNeverExpires;
    c.Status = std::string(statusEnabled);
    return c;
}

Result<Credentials> GetNewCredentials() {
    nlohmann::json none = nlohmann::json::object();
    return GetNewCredentialsWithMetadata(none, "");
}

Result<Credentials> GetNewCredentialsWithMetadata(nlohmann::json& claims, std::string_view tokenSecret) {
    Credentials c;
    std::array<uint8_t, accessKeyMaxLen> keyBytes{};
    if (Error err = CryptoRandom(keyBytes)) return err;
    c.AccessKey.resize(accessKeyMaxLen);
    for (size_t i = 0; i < keyBytes.size(); ++i) {
        // The remainder maps a random byte onto the 36 characters: 200 % 36 = 20 picks K.
        c.AccessKey[i] = alphaNumericTable[keyBytes[i] % alphaNumericTable.size()];
    }

    std::array<uint8_t, secretKeyMaxLen> secretBytes{};
    if (Error err = CryptoRandom(secretBytes)) return err;
    // 40 bytes encode to more than 40 Base64 characters, so the cut gives the full length and
    // drops any padding. The characters kept come from the first 30 bytes.
    c.SecretKey = Base64Encode(secretBytes).substr(0, secretKeyMaxLen);
    for (char& ch : c.SecretKey) {
        if (ch == '/') ch = '+';
    }
    c.Status = std::string(statusEnabled);

    const nlohmann::json* expClaim = nullptr;
    if (claims.is_object()) {
        if (auto it = claims.find("exp"); it != claims.end()) expClaim = &*it;
    }
    auto exp = expClaim ? expToInt64(expClaim) : expToInt64(ExpAbsent{});
    if (!exp.ok()) return exp.err();
    // An absent exp, a 0 and a fraction such as 0.5, truncated to 0, all end here: the claims stay
    // untouched and nothing is signed.
    if (*exp == 0) {
        c.Expiration = epochNeverExpires;
        return c;
    }

    // The access key must enter the claims before dump(), because the token signs that text and is
    // thereby bound to this key. The entry stays in the caller's claims even when signing fails.
    claims["accessKey"] = c.AccessKey;
    c.Expiration = Time::FromUnix(*exp);
    auto token = SignJWTPayload(JWTAlgorithm::HS512, claims.dump(), tokenSecret);
    if (!token.ok()) return token.err();
    c.SessionToken = std::move(*token);
    return c;
}

namespace {

Result<int64_t> fromJSONValue(const nlohmann::json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is tested before the cast, since converting a double that int64_t cannot hold
        // is undefined; 9.2e18 lies just below 2^63. In range, 1700000000.9 becomes 1700000000.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return errInvalidExpiry;
        return static_cast<int64_t>(d);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return errInvalidExpiry;
        return static_cast<int64_t>(u);
    }
    // Strings, booleans, null, arrays and objects end here, so a quoted number is refused, not
    // parsed.
    return errInvalidExpiry;
}

}  // namespace

Result<int64_t> expToInt64(const ExpValue& exp, Time now) {
    struct Visitor {
        Time now;
        Result<int64_t> operator()(ExpAbsent) const { return int64_t{0}; }
        Result<int64_t> operator()(double d) const {
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return errInvalidExpiry;
            return static_cast<int64_t>(d);
        }
        Result<int64_t> operator()(int64_t i) const { return i; }
        Result<int64_t> operator()(const NumberText& n) const { return ParseInt(n.text, 10, 64); }
        // The one form that depends on now: 90 seconds at Unix second 1000 give 1090.
        Result<int64_t> operator()(Duration d) const { return now.Add(d).Unix(); }
        Result<int64_t> operator()(const nlohmann::json* v) const {
            // A null pointer counts as an absent claim, whereas a pointer to a JSON null fails in
            // fromJSONValue.
            if (v == nullptr) return int64_t{0};
            return fromJSONValue(*v);
        }
    };
    return std::visit(Visitor{now}, exp);
}

namespace {

template <class J>
void toJSON(J& j, const Credentials& c) {
    // The order of the assignments below is the key order of ordered_json, which keeps insertion
    // order; plain nlohmann::json sorts its keys.
    j = J::object();
    if (!c.AccessKey.empty()) j["accessKey"] = c.AccessKey;
    if (!c.SecretKey.empty()) j["secretKey"] = c.SecretKey;
    j["expiration"] = TimeJSONText(c.Expiration);
    if (!c.SessionToken.empty()) j["sessionToken"] = c.SessionToken;
    if (!c.Status.empty()) j["status"] = c.Status;
}

template <class J>
void fromJSON(const J& j, Credentials& c) {
    // Starting from an empty record keeps old values of c from surviving under keys the input
    // lacks. A JSON null therefore reads as an empty record.
    c = Credentials{};
    if (j.is_null()) return;
    if (!j.is_object()) {
        throw nlohmann::json::type_error::create(302, "credentials must be an object", &j);
    }
    auto text = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it != j.end() && !it->is_null()) out = it->template get<std::string>();
    };
    text("accessKey", c.AccessKey);
    text("secretKey", c.SecretKey);
    // Unlike the texts, a null here is not skipped but handed to the reader of Time.
    if (auto it = j.find("expiration"); it != j.end()) c.Expiration = it->template get<Time>();
    text("sessionToken", c.SessionToken);
    text("status", c.Status);
}

}  // namespace

void to_json(nlohmann::json& j, const Credentials& c) {
    toJSON(j, c);
}
void to_json(nlohmann::ordered_json& j, const Credentials& c) {
    toJSON(j, c);
}
void from_json(const nlohmann::json& j, Credentials& c) {
    fromJSON(j, c);
}
void from_json(const nlohmann::ordered_json& j, Credentials& c) {
    fromJSON(j, c);
}

void EncodeXML(XMLWriter& x, const Credentials& c) {
    // Unlike in the JSON form, empty texts are handed to the writer too.
    x.Element("AccessKeyId", c.AccessKey);
    x.Element("SecretAccessKey", c.SecretKey);
    x.Element("Expiration", TimeJSONText(c.Expiration));
    x.Element("SessionToken", c.SessionToken);
}

}  // namespace vorex::auth
