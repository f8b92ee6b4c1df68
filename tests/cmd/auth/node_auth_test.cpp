/*
 * Tests the bearer tokens that show a request comes from a holder of the owner credentials, and
 * the cache that remembers tokens already verified. Tokens made by newAuthToken go through
 * authenticateNodeRequest, which judges the token alone, or through storageServerRequestValidate,
 * which also wants a clock header close to the server's time. The current time is passed in as an
 * argument, so expiry and skew are tested to the second without waiting. Since verified tokens are
 * remembered between requests, the order of calls matters in several tests.
 */
#include "cmd/auth/node_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "base/jwt.h"

namespace vorex {
namespace {

const OwnerCredentials kOwner{"ownerkey", "ownersecret1"};
const Time kNow = Time::Date(2024, 5, 6, 10, 0, 0);

// got is the very error value `want` (both empty counts too).
::testing::AssertionResult IsErr(const Error& got, const Error& want) {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got \"" << got.Message() << "\", want \"" << want.Message() << "\"";
}

http::Request nodeRequest(const std::string& token, const std::string& timeHeader) {
    // An empty argument leaves its header out, which is how the cases of a missing token or clock
    // are made.
    http::Request r;
    if (!token.empty()) r.Header.Set("Authorization", "Bearer " + token);
    if (!timeHeader.empty()) r.Header.Set("X-Vorex-Time", timeHeader);
    return r;
}

TEST(NodeAuth, TokenIsShortLivedAndNamesTheOwner) {
    std::string token = newAuthToken(kOwner, kNow);
    JWTVerifyOptions o;
    o.now = kNow;
    auto p = ParseJWT(
        token, [](const StandardClaims&) -> Result<std::string> { return kOwner.SecretKey; }, o);
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ(p->claims.Subject, kOwner.AccessKey);
    EXPECT_EQ(p->claims.IssuedAt, 0);  // "exp" and "sub" only
    EXPECT_EQ(p->claims.ExpiresAt, kNow.Add(nodeTokenLifetime).Unix());
    EXPECT_EQ(nodeTokenLifetime, std::chrono::minutes(20));

    // A token seen on the wire stops working once its lifetime is over.
    http::Request r = nodeRequest(token, FormatRFC3339(kNow.Add(std::chrono::minutes(21))));
    EXPECT_TRUE(IsErr(authenticateNodeRequest(r, kOwner, kNow.Add(std::chrono::minutes(19))), {}));
    EXPECT_TRUE(IsErr(authenticateNodeRequest(r, kOwner, kNow.Add(std::chrono::minutes(21))), errJWTExpired));
    // A token whose expiry lies beyond what a clock within the skew could
    // make is refused, however good its signature.
    struct Case {
        Duration madeAhead;
        Error want;
    } cases[] = {
        {std::chrono::minutes(15), {}},
        {std::chrono::minutes(16), errAuthenticationFailed},
        {std::chrono::hours(24 * 365), errAuthenticationFailed},
    };
    for (const Case& c : cases) {
        http::Request ahead;
        ahead.Header.Set("Authorization", "Bearer " + newAuthToken(kOwner, kNow.Add(c.madeAhead)));
        EXPECT_TRUE(IsErr(authenticateNodeRequest(ahead, kOwner, kNow), c.want))
            << std::chrono::duration_cast<std::chrono::minutes>(c.madeAhead).count();
    }
}

TEST(NodeAuth, RequestCheck) {
    const std::string good = newAuthToken(kOwner, kNow);
    // This token and the next have one wrong part each: here the secret is right and the subject
    // is not, there the other way round. They must fail with different errors.
    const std::string otherSubject = newAuthToken({"someone", kOwner.SecretKey}, kNow);
    const std::string otherSecret = newAuthToken({kOwner.AccessKey, "differentsecret"}, kNow);
    const std::string now = FormatRFC3339(kNow);
    auto shifted = [](Duration d) { return FormatRFC3339(kNow.Add(d)); };
    struct Case {
        std::string name;
        std::string token;
        std::string time;
        Error want;  // empty: no error; else compared by value
    };
    // Exactly 15 minutes either way still passes; the checks after the loop go one second further.
    const Case cases[] = {
        {"valid", good, now, {}},
        {"no token", "", now, errJWTTokenMissing},
        {"other subject", otherSubject, now, errAuthenticationFailed},
        {"other secret", otherSecret, now, errJWTSignatureInvalid},
        {"garbage token", "abc", now, errJWTSegments},
        {"15:00 behind", good, shifted(-std::chrono::minutes(15)), {}},
        {"15:00 ahead", good, shifted(std::chrono::minutes(15)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsErr(storageServerRequestValidate(nodeRequest(c.token, c.time), kOwner, kNow), c.want));
    }

    // 15:01 apart either way: the skew text with both times.
    Error behind = storageServerRequestValidate(
        nodeRequest(good, shifted(-std::chrono::minutes(15) - std::chrono::seconds(1))), kOwner, kNow);
    EXPECT_EQ(behind.Message(),
              "client time 2024-05-06 09:44:59 +0000 UTC is too apart with server time 2024-05-06 10:00:00 "
              "+0000 UTC");
    EXPECT_TRUE(storageServerRequestValidate(
        nodeRequest(good, shifted(std::chrono::minutes(15) + std::chrono::seconds(1))), kOwner, kNow));

    // A missing or malformed clock header: the time parser's own error.
    for (const std::string& t : {std::string(), std::string("yesterday")}) {
        Error err = storageServerRequestValidate(nodeRequest(good, t), kOwner, kNow);
        Error parseErr = ParseRFC3339(t).err();
        // Without this, two empty errors would have equal messages and the comparison below would
        // pass.
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), parseErr.Message());
    }
}

// A token verified once passes on from memory, but only for the credentials
// that verified it: a changed secret or access key refuses it at once.
TEST(NodeAuth, RememberedTokensFollowTheCredentials) {
    // The claims hold only expiry and subject, so a token made at kNow would match the one other
    // tests use and might already be remembered. Three hours on, the first use really is the
    // first.
    const Time at = kNow.Add(std::chrono::hours(3));  // a token of its own
    const std::string token = newAuthToken(kOwner, at);
    const std::string now = FormatRFC3339(at);
    struct Case {
        std::string name;
        OwnerCredentials cred;
        Error want;
    };
    // The rows run in order on one token. The second may be served from memory, the next two must
    // be refused although the token is remembered, and the last shows that those refusals did not
    // spoil it for the right credentials.
    const Case cases[] = {
        {"first use", kOwner, {}},
        {"again", kOwner, {}},
        {"secret changed", {kOwner.AccessKey, "newsecret123"}, errJWTSignatureInvalid},
        {"access key changed", {"newowner", kOwner.SecretKey}, errAuthenticationFailed},
        {"back to the old ones", kOwner, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsErr(storageServerRequestValidate(nodeRequest(token, now), c.cred, at), c.want));
    }
}

TEST(NodeTokenCache, HitsNeedTheSecretAndALiveToken) {
    nodeTokenCache cache;
    StandardClaims claims;
    claims.Subject = "ownerkey";
    claims.ExpiresAt = kNow.Add(std::chrono::minutes(20)).Unix();
    cache.Add("tok", "secret1", claims, kNow);
    // The order of the rows matters. Looking the token up 20 minutes and 1 second on removes it,
    // so the last row misses although it asks for a time when the token was still valid.
    struct Case {
        std::string token, secret;
        Duration later;
        bool hit;
    } cases[] = {
        {"tok", "secret1", Duration{0}, true},
        {"tok", "secret2", Duration{0}, false},
        {"tok", "", Duration{0}, false},
        {"tok2", "secret1", Duration{0}, false},
        {"to", "secret1", Duration{0}, false},
        {"tok", "secret1", std::chrono::minutes(20), true},  // the expiry's own second still counts
        {"tok", "secret1", std::chrono::minutes(20) + std::chrono::seconds(1), false},
        {"tok", "secret1", Duration{0}, false},  // an expired entry is gone for good
    };
    for (const auto& c : cases) {
        auto got = cache.Find(c.token, c.secret, kNow.Add(c.later));
        EXPECT_EQ(got.has_value(), c.hit) << c.token << " " << c.secret;
        if (got) {
            EXPECT_EQ(got->Subject, "ownerkey");
        }
    }
    // The expired entry was removed, not just hidden from lookups.
    EXPECT_EQ(cache.Len(), 0u);
}

TEST(NodeTokenCache, StaysWithinItsBound) {
    nodeTokenCache cache(3);
    auto claimsUntil = [](Duration d) {
        StandardClaims c;
        c.ExpiresAt = kNow.Add(d).Unix();
        return c;
    };
    // Full of live tokens: the oldest goes.
    for (int i = 0; i < 5; ++i)
        cache.Add("t" + std::to_string(i), "s", claimsUntil(std::chrono::hours(1)), kNow);
    // With room for three, t0 and t1 have made way and t2 to t4 remain.
    EXPECT_EQ(cache.Len(), 3u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(cache.Find("t" + std::to_string(i), "s", kNow).has_value(), i >= 2) << i;

    // An expired token goes before any live one, however old they are.
    nodeTokenCache c2(3);
    // The expiring token sits between two live ones, so dropping by age alone would take old-live
    // instead. Two minutes on, it is one minute past its expiry while the others have 58 left.
    c2.Add("old-live", "s", claimsUntil(std::chrono::hours(1)), kNow);
    c2.Add("expiring", "s", claimsUntil(std::chrono::minutes(1)), kNow);
    c2.Add("live", "s", claimsUntil(std::chrono::hours(1)), kNow);
    const Time later = kNow.Add(std::chrono::minutes(2));
    c2.Add("new", "s", claimsUntil(std::chrono::hours(1)), later);
    // Counted before any Find, since a lookup drops expired entries itself.
    EXPECT_EQ(c2.Len(), 3u);
    for (const char* t : {"old-live", "live", "new"}) EXPECT_TRUE(c2.Find(t, "s", later).has_value()) << t;
    EXPECT_FALSE(c2.Find("expiring", "s", later).has_value());

    // Adding a token again refreshes it in place.
    c2.Add("live", "s2", claimsUntil(std::chrono::hours(1)), later);
    // The cache was full, yet replacing an entry pushes no other out, and the new secret takes the
    // place of the old.
    EXPECT_EQ(c2.Len(), 3u);
    EXPECT_FALSE(c2.Find("live", "s", later).has_value());
    EXPECT_TRUE(c2.Find("live", "s2", later).has_value());
}

TEST(NodeAuth, BearerForm) {
    const std::string good = newAuthToken(kOwner, kNow);
    http::Request r;
    r.Header.Set("X-Vorex-Time", FormatRFC3339(kNow));
    // The scheme name is matched without regard to case; another scheme, or a bearer with nothing
    // after it, counts as no token at all.
    r.Header.Set("Authorization", "bearer " + good);
    EXPECT_TRUE(IsErr(storageServerRequestValidate(r, kOwner, kNow), {}));
    r.Header.Set("Authorization", "Basic " + good);
    EXPECT_TRUE(IsErr(storageServerRequestValidate(r, kOwner, kNow), errJWTTokenMissing));
    r.Header.Set("Authorization", "Bearer ");
    EXPECT_TRUE(IsErr(storageServerRequestValidate(r, kOwner, kNow), errJWTTokenMissing));
}

TEST(NodeAuth, TimeText) {
    // Half a second, 500000000 nanoseconds, prints as .5 without trailing zeros, and a whole
    // second prints no fraction.
    EXPECT_EQ(timeText(Time::Date(2020, 1, 1, 10, 0, 0, 500000000)), "2020-01-01 10:00:00.5 +0000 UTC");
    EXPECT_EQ(timeText(Time::Date(2020, 1, 1)), "2020-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace vorex
