/*
 * Tests Credentials: the length rules for keys, expiry and validity at a given time, comparison,
 * the JSON and XML forms, and the making of new keys. The checks take the time as an argument and
 * get kNow, so their results do not depend on the day they run. GetNewCredentialsWithMetadata
 * joins several parts: the exp claim gives the expiry, and when one is set the result carries a
 * signed session token, which the test verifies through ParseJWT with the same secret.
 */
#include "pkg/auth/credentials.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/jwt.h"
#include "base/xml.h"

namespace vorex::auth {
namespace {

const Time kNow = Time::Date(2024, 5, 6, 10, 0, 0);

// The shortest keys that are allowed, 3 and 8 characters, with no expiry, token or status. Tests
// change one field of it at a time, so a different result comes from that field.
Credentials valid() {
    Credentials c;
    c.AccessKey = "abc";
    c.SecretKey = "12345678";
    return c;
}

TEST(Credentials, KeyLengths) {
    EXPECT_FALSE(IsAccessKeyValid("ab"));
    EXPECT_TRUE(IsAccessKeyValid("abc"));
    EXPECT_FALSE(IsSecretKeyValid("1234567"));
    EXPECT_TRUE(IsSecretKeyValid("12345678"));
    EXPECT_EQ(errAccessKeyTooShort.Message(), "access key must be minimum 3 or more characters long");
    EXPECT_EQ(errSecretKeyTooShort.Message(), "secret key must be minimum 8 or more characters long");
}

TEST(Credentials, Expiry) {
    struct Case {
        std::string name;
        Time expiration;
        bool expired;
    };
    // The limit itself still counts as valid: at kNow the credentials hold, one second later they
    // do not. epochNeverExpires is the start of 1970, long before kNow, so it needs its own
    // exemption or such keys would count as expired.
    const Case cases[] = {
        {"zero", Time{}, false},
        {"never", epochNeverExpires, false},
        {"one second ahead", kNow.Add(std::chrono::seconds(1)), false},
        {"exactly now", kNow, false},
        {"one second ago", kNow.Add(-std::chrono::seconds(1)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials cred = valid();
        cred.Expiration = c.expiration;
        EXPECT_EQ(cred.IsExpired(kNow), c.expired);
        EXPECT_EQ(cred.IsValid(kNow), !c.expired);
    }
}

TEST(Credentials, Validity) {
    struct Case {
        std::string name;
        std::string access, secret, status;
        bool valid;
    };
    // The status has to be empty or exactly "enabled". The comparison respects case, so "Enabled"
    // is refused like any other word.
    const Case cases[] = {
        {"enabled", "abc", "12345678", "enabled", true},
        {"empty status", "abc", "12345678", "", true},
        {"disabled", "abc", "12345678", "disabled", false},
        {"other status", "abc", "12345678", "Enabled", false},
        {"short access key", "ab", "12345678", "", false},
        {"short secret key", "abc", "1234567", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The values are given by position: access key, secret key, expiration, session token,
        // status. Reordering the members would shift them without a compile error where the types
        // agree.
        Credentials cred{c.access, c.secret, Time{}, "", c.status};
        EXPECT_EQ(cred.IsValid(kNow), c.valid);
    }
}

TEST(Credentials, Equal) {
    const Credentials a = valid();
    Credentials b = valid();
    EXPECT_TRUE(a.Equal(b, kNow));

    // The other side must be valid, even when every field matches.
    Credentials disabled = valid();
    disabled.Status = "disabled";
    // Compared with itself so that every field matches and only the status can make the result
    // false.
    EXPECT_FALSE(disabled.Equal(disabled, kNow));
    // The side Equal is called on is not checked.
    EXPECT_TRUE(disabled.Equal(valid(), kNow));

    struct Case {
        std::string name;
        void (*change)(Credentials&);
    };
    // Each change leaves the credentials valid, so a false result comes from the comparison and
    // not from the validity check. The loop compares both ways round because Equal checks the
    // validity of its argument only.
    const Case cases[] = {
        {"access key", [](Credentials& c) { c.AccessKey = "abd"; }},
        {"secret of same length", [](Credentials& c) { c.SecretKey = "12345679"; }},
        {"longer secret", [](Credentials& c) { c.SecretKey = "123456789"; }},
        {"session token", [](Credentials& c) { c.SessionToken = "t"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials other = valid();
        c.change(other);
        EXPECT_FALSE(a.Equal(other, kNow));
        EXPECT_FALSE(other.Equal(a, kNow));
    }
    Credentials withToken = valid(), sameToken = valid();
    withToken.SessionToken = sameToken.SessionToken = "token";
    EXPECT_TRUE(withToken.Equal(sameToken, kNow));
}

TEST(Credentials, Create) {
    // Both keys are too short here and the access key's error is returned, so that check comes
    // first.
    EXPECT_EQ(CreateCredentials("ab", "1234567").err(), errAccessKeyTooShort);
    EXPECT_EQ(CreateCredentials("abc", "1234567").err(), errSecretKeyTooShort);
    auto c = CreateCredentials("abc", "12345678");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Expiration, epochNeverExpires);
    EXPECT_EQ(c->Status, "enabled");
    EXPECT_TRUE(c->SessionToken.empty());
    EXPECT_FALSE(c->IsExpired(kNow));

    // ordered_json keeps the order in which keys are written, while plain json would sort them, so
    // the dump also fixes the field order. The empty session token is left out.
    nlohmann::ordered_json j = *c;
    EXPECT_EQ(j.dump(),
              R"({"accessKey":"abc","secretKey":"12345678","expiration":"1970-01-01T00:00:00Z","status":"enabled"})");
}

TEST(Credentials, JSONForm) {
    // A record whose expiry was never set still writes it, as the zero time.
    nlohmann::ordered_json zero = Credentials{};
    // Empty strings are left out, so the expiration is the only key that remains.
    EXPECT_EQ(zero.dump(), R"({"expiration":"0001-01-01T00:00:00Z"})");

    // The last argument is in nanoseconds: 500000000 is half a second and is written as .5,
    // without trailing zeros.
    Credentials t{"AKIA", "secretkey", Time::Date(2030, 1, 2, 3, 4, 5, 500000000), "tok", "enabled"};
    nlohmann::ordered_json j = t;
    EXPECT_EQ(j.dump(),
              R"({"accessKey":"AKIA","secretKey":"secretkey","expiration":"2030-01-02T03:04:05.5Z",)"
              R"("sessionToken":"tok","status":"enabled"})");
    auto back = nlohmann::ordered_json::parse(j.dump()).get<Credentials>();
    EXPECT_EQ(back.AccessKey, t.AccessKey);
    EXPECT_EQ(back.SecretKey, t.SecretKey);
    EXPECT_EQ(back.Expiration, t.Expiration);
    EXPECT_EQ(back.SessionToken, t.SessionToken);
    EXPECT_EQ(back.Status, t.Status);

    // Any subset of the keys reads; a numeric offset is understood.
    auto some = nlohmann::json::parse(R"({"accessKey":"k","expiration":"2030-01-02T05:04:05+02:00"})")
                    .get<Credentials>();
    EXPECT_EQ(some.AccessKey, "k");
    EXPECT_TRUE(some.SecretKey.empty());
    // 05:04:05 at an offset of +02:00 is 03:04:05 in UTC.
    EXPECT_EQ(some.Expiration, Time::Date(2030, 1, 2, 3, 4, 5));
    EXPECT_TRUE(nlohmann::json::object().get<Credentials>().Expiration.IsZero());

    // A wrong type, a text that is no time and a value that is no object must all throw an
    // nlohmann exception, so a caller can handle them through one base class.
    for (const char* bad : {R"({"accessKey":5})", R"({"expiration":"tomorrow"})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)nlohmann::json::parse(bad).get<Credentials>(), nlohmann::json::exception);
    }
}

TEST(Credentials, XMLForm) {
    // The "<" in the secret exercises the escaping. The status is set as well, to show that the
    // XML form leaves it out.
    Credentials t{"AKIA", "s<cret", Time::Date(2030, 1, 2, 3, 4, 5), "tok", "disabled"};
    XMLWriter x;
    x.Open("Credentials");
    EncodeXML(x, t);
    x.Close();
    EXPECT_EQ(x.str(),
              "<Credentials><AccessKeyId>AKIA</AccessKeyId><SecretAccessKey>s&lt;cret</SecretAccessKey>"
              "<Expiration>2030-01-02T03:04:05Z</Expiration><SessionToken>tok</SessionToken></Credentials>");
}

TEST(Credentials, Generated) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto c = GetNewCredentials();
        ASSERT_TRUE(c.ok()) << c.err().Message();
        ASSERT_EQ(c->AccessKey.size(), 20u);
        for (char ch : c->AccessKey) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) << ch;
        ASSERT_EQ(c->SecretKey.size(), 40u);
        // Both characters belong to padded standard Base64, but must not appear in a generated
        // secret.
        ASSERT_EQ(c->SecretKey.find_first_of("/="), std::string::npos) << c->SecretKey;
        EXPECT_EQ(c->Status, "enabled");
        EXPECT_EQ(c->Expiration, epochNeverExpires);
        EXPECT_TRUE(c->SessionToken.empty());
        // insert reports false for a key already in the set, so 200 rounds must give 200 different
        // access keys.
        EXPECT_TRUE(seen.insert(c->AccessKey).second);
    }
}

TEST(Credentials, GeneratedWithoutExpiry) {
    // No exp, an exp of 0 and one of 0.7, which is cut to 0, all mean the same: no expiry and no
    // session token.
    for (const char* claims : {R"({})", R"({"exp":0})", R"({"exp":0.7,"policy":"p"})"}) {
        SCOPED_TRACE(claims);
        auto m = nlohmann::json::parse(claims);
        // The function can write into the claims it is given, so a copy is kept to show that it
        // left these alone.
        const auto before = m;
        auto c = GetNewCredentialsWithMetadata(m, "tokensecret");
        ASSERT_TRUE(c.ok()) << c.err().Message();
        EXPECT_TRUE(c->SessionToken.empty());
        EXPECT_EQ(c->Expiration, epochNeverExpires);
        EXPECT_EQ(m, before);  // no "accessKey" added
    }
}

TEST(Credentials, GeneratedWithSessionToken) {
    const int64_t exp = kNow.Unix() + 3600;
    nlohmann::json m = {{"exp", exp}, {"policy", "readwrite"}};
    auto c = GetNewCredentialsWithMetadata(m, "tokensecret");
    ASSERT_TRUE(c.ok()) << c.err().Message();
    EXPECT_EQ(m["accessKey"], c->AccessKey);  // the caller's claims see the new key
    EXPECT_EQ(c->Expiration, Time::FromUnix(exp));
    ASSERT_FALSE(c->SessionToken.empty());

    JWTVerifyOptions o;
    // The token expires one hour after kNow, a fixed moment in 2024, so it has to be verified as
    // of kNow. Checked against the present time it would have expired.
    o.now = kNow;
    // The callback supplies the secret for the claims it is shown. Here it ignores them and
    // returns the secret the token was made with.
    auto p = ParseJWT(
        c->SessionToken, [](const StandardClaims&) -> Result<std::string> { return std::string("tokensecret"); },
        o);
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ(p->algorithm, JWTAlgorithm::HS512);
    EXPECT_EQ(p->claims.ExpiresAt, exp);
    // accessKey and policy are not registered JWT claims, so they are read from the raw payload.
    auto payload = nlohmann::json::parse(p->payloadJSON);
    EXPECT_EQ(payload["accessKey"], c->AccessKey);
    EXPECT_EQ(payload["policy"], "readwrite");
    // Another secret does not verify it.
    EXPECT_FALSE(ParseJWT(
                     c->SessionToken,
                     [](const StandardClaims&) -> Result<std::string> { return std::string("othersecret"); }, o)
                     .ok());
}

TEST(Credentials, BadExpiryClaims) {
    // Only a number will do: "3600" in quotes is refused like a boolean, an array or an object.
    for (const char* claims : {R"({"exp":"3600"})", R"({"exp":true})", R"({"exp":[1]})", R"({"exp":{}})"}) {
        SCOPED_TRACE(claims);
        auto m = nlohmann::json::parse(claims);
        EXPECT_EQ(GetNewCredentialsWithMetadata(m, "tokensecret").err(), errInvalidExpiry);
        // The expiry is checked before the claims are changed, so a failed call leaves no access
        // key behind in them.
        EXPECT_FALSE(m.contains("accessKey"));
    }
}

TEST(ExpToInt64, Forms) {
    // The table below holds pointers to big and integer, so these have to outlive it.
    const nlohmann::json big = 1.5e9, integer = 42, text = "42";
    struct Case {
        std::string name;
        ExpValue value;
        int64_t want;
    };
    // Fractions are cut toward zero: -12.9 gives -12, where rounding down would give -13. A
    // Duration is counted from the given time, so one hour becomes kNow plus 3600 seconds, while
    // the plain numbers are taken as they are.
    const Case cases[] = {
        {"absent", ExpAbsent{}, 0},
        {"float", 12.9, 12},
        {"negative float", -12.9, -12},
        {"int64", int64_t{77}, 77},
        {"number text", NumberText{"1700000000"}, 1700000000},
        {"duration", Duration(std::chrono::hours(1)), kNow.Unix() + 3600},
        {"json float", &big, 1500000000},
        {"json integer", &integer, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = expToInt64(c.value, kNow);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, c.want);
    }
    // A JSON string is refused even when it holds digits, whereas NumberText with digits is
    // parsed: the kind of value decides, not its content.
    EXPECT_EQ(expToInt64(&text, kNow).err(), errInvalidExpiry);
    EXPECT_EQ(errInvalidExpiry.Message(), "invalid expiry value");
    auto notDecimal = expToInt64(NumberText{"1.5"}, kNow);
    ASSERT_FALSE(notDecimal.ok());
    EXPECT_NE(notDecimal.err(), errInvalidExpiry);  // the parse error itself
}

}  // namespace
}  // namespace vorex::auth
