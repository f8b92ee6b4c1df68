/*
 * Runs the token validator against a loopback provider and a manual clock, so the test controls
 * both the key set and the time. The provider tests sign a token, pass it to Validate and check
 * the claims or the error, and several then read the fetch counter to see whether the key set was
 * asked for again. Claims are built from the clock the validator is given, so advancing it moves
 * token expiry and the refetch window together. The tests of the "exp" forms and of the registry
 * need no provider.
 */
#include "pkg/iam/validator/jwt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "pkg/iam/validator/jwks_test_server.h"
#include "pkg/iam/validator/validators.h"

namespace vorex::validator {
namespace {

using jwttest::jwksServer;

// A validator over the loopback provider, its keys fetched as the
// configuration reader does, on a manual clock.
struct validatorFixture {
    // The order matters: the keys are fetched first and the counter is reset after that, so it
    // counts only fetches made by the validator itself.
    validatorFixture() {
        JWKSArgs args;
        args.URL = idp.url();
        EXPECT_FALSE(args.PopulatePublicKey());
        idp.fetches = 0;
        JWT::Options o;
        o.clock = &clock;
        jwt = std::make_shared<JWT>(args, o);
    }
    int64_t now() const { return clock.Now().Unix(); }
    // Times are taken from the clock at the moment of the call, so claims made after an Advance
    // are fresh. A negative expIn gives a token that has already expired.
    nlohmann::json claims(int64_t expIn = 3600) const {
        return {{"iss", "https://idp.example"}, {"sub", "alice"}, {"aud", "vorex"}, {"exp", now() + expIn},
                {"iat", now()}, {"policy", "readwrite"}};
    }

    // Members are destroyed in reverse order: jwt was given a pointer to clock, so it is declared
    // after it, and idp goes last.
    jwksServer idp;
    ManualClock clock;
    std::shared_ptr<JWT> jwt;
};

TEST(TokenValidator, AcceptsTokensOfTheProvidersKeys) {
    validatorFixture f;
    const auto& k = jwttest::sharedKeys();
    struct Case {
        std::string alg, kid;
        const jwttest::keyPair* key;
    };
    // One RSA key serves several algorithms, as the token's header names the algorithm while the
    // kid picks the key.
    const Case cases[] = {
        {"RS256", "rsa1", &k.rsa}, {"RS512", "rsa1", &k.rsa}, {"ES256", "ec256", &k.p256},
        {"ES384", "ec384", &k.p384},
        // Outside the first check's list: it passes the second one, with the
        // key its kid names and without a fetch.
        {"PS256", "rsa1", &k.rsa},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        auto claims = f.jwt->Validate(c.key->sign(c.alg, c.kid, f.claims()), "");
        ASSERT_TRUE(claims.ok()) << claims.err().Message();
        EXPECT_EQ((*claims)["sub"], "alice");
        EXPECT_EQ((*claims)["policy"], "readwrite");
        EXPECT_EQ((*claims)["exp"], f.now() + 3600) << "the token's own expiry";
    }
    // The kids used above were all in the set the fixture installed, so none of these tokens is a
    // reason to fetch.
    EXPECT_EQ(f.idp.fetches.load(), 0);
    EXPECT_EQ(f.jwt->ID(), "jwt");
}

TEST(TokenValidator, RefusesForgedAndBrokenTokens) {
    validatorFixture f;
    const auto& k = jwttest::sharedKeys();
    const nlohmann::json c = f.claims();
    // The modulus as the key set publishes it, in base64url text. It is the HMAC secret of the
    // first case: everyone can read it, so a token signed with it proves nothing and must be
    // refused.
    const std::string n = k.rsa.jwk("rsa1")["n"];
    struct Case {
        std::string name;
        std::string token;
        std::string want;  // the error's text; empty: any
    };
    // Most rows break one thing only. The stranger's key has the right curve and a known kid, so
    // key lookup succeeds and the signature check has to refuse it. The token issued at now + 60
    // expires at now + 600, which leaves "iat" as the sole reason. The numeric kid needs a
    // hand-made header because the usual argument is a string.
    const Case cases[] = {
        {"HS256 under the RSA key's published modulus",
         jwttest::signHMAC({{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "rsa1"}}, c, n), ""},
        {"unsigned", jwttest::unsignedToken(c, "rsa1"), ""},
        {"signed by a stranger's key under a known kid", jwttest::keyPair::EC("P-256").sign("ES256", "ec256", c),
         "signature is invalid"},
        {"ES256 under the RSA kid", k.p256.sign("ES256", "rsa1", c), ""},
        {"no kid", k.rsa.sign("RS256", "", c), "Invalid kid value <nil>"},
        {"numeric kid", k.rsa.sign(nlohmann::json{{"alg", "RS256"}, {"kid", 5}}, c), "Invalid kid value 5"},
        {"expired", k.rsa.sign("RS256", "rsa1", f.claims(-10)), "token is expired"},
        {"issued in the future", k.rsa.sign("RS256", "rsa1", {{"exp", f.now() + 600}, {"iat", f.now() + 60}}),
         "token used before issued"},
        {"no exp", k.rsa.sign("RS256", "rsa1", {{"sub", "alice"}}), "duration higher than token expiry"},
        // Zero is no expiry to the token facility, and a credential that never expires to STS.
        {"exp zero", k.rsa.sign("RS256", "rsa1", {{"sub", "alice"}, {"exp", 0}}), "token is expired"},
        {"exp zero as a float", k.rsa.sign("RS256", "rsa1", {{"sub", "alice"}, {"exp", 0.5}}), "token is expired"},
        {"not a token", "abc", ""},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto r = f.jwt->Validate(cs.token, "");
        ASSERT_FALSE(r.ok());
        if (!cs.want.empty()) {
            EXPECT_EQ(r.err().Message(), cs.want);
        }
    }
    // None of these names an unknown key: the provider was never asked.
    EXPECT_EQ(f.idp.fetches.load(), 0);
    // The same refusal as the "no exp" row, compared here with the named error value instead of
    // its text.
    auto noExp = f.jwt->Validate(k.rsa.sign("RS256", "rsa1", {{"sub", "a"}}), "");
    EXPECT_EQ(noExp.err(), errDurationBeyondTokenExpiry);
}

TEST(TokenValidator, AnUnknownKidRefetchesTheKeySetAtMostOncePerWindow) {
    validatorFixture f;
    const jwttest::keyPair rotated = jwttest::keyPair::EC("P-256");
    const std::string token = rotated.sign("ES256", "new", f.claims());
    // The unknown kid causes the first fetch and opens the window. The manual clock then stands
    // still, so everything up to the first Advance falls inside it.
    EXPECT_FALSE(f.jwt->Validate(token, "").ok()) << "not published yet";
    EXPECT_EQ(f.idp.fetches.load(), 1);

    // 50 bad tokens with unknown kids, from many tasks at once, within the
    // window: no further fetch.
    std::vector<std::thread> ts;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 50; i++) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the rest is shared by reference and outlives them, as they are joined below. Each
        // thread signs under its own kid, so a limit kept per kid would let 50 fetches through.
        ts.emplace_back([&, i] {
            if (f.jwt->Validate(rotated.sign("ES256", "bad" + std::to_string(i), f.claims()), "").ok()) accepted++;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_EQ(f.idp.fetches.load(), 1);

    // The provider publishes the key; once the window has passed, the next
    // token with that kid fetches it and passes.
    nlohmann::json doc = f.idp.document();
    // Appends to a copy of the current document, so the provider's first three keys stay
    // published.
    doc["keys"].push_back(rotated.jwk("new"));
    f.idp.setDocument(doc);
    // The window is 30 seconds from the fetch at 0. At 29 the token is still refused without a
    // fetch although its key is now published; one second later, at exactly 30, a fetch is
    // allowed.
    f.clock.Advance(std::chrono::seconds(29));
    EXPECT_FALSE(f.jwt->Validate(token, "").ok());
    EXPECT_EQ(f.idp.fetches.load(), 1);
    f.clock.Advance(std::chrono::seconds(1));
    auto ok = f.jwt->Validate(rotated.sign("ES256", "new", f.claims()), "");
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    EXPECT_EQ(f.idp.fetches.load(), 2);
    // Known now: no fetch.
    EXPECT_TRUE(f.jwt->Validate(rotated.sign("ES256", "new", f.claims()), "").ok());
    EXPECT_EQ(f.idp.fetches.load(), 2);
}

TEST(TokenValidator, AFailedRefetchIsReportedAndKeepsTheKeys) {
    validatorFixture f;
    const auto& k = jwttest::sharedKeys();
    f.idp.setMode(jwksServer::Mode::NotFound);
    auto r = f.jwt->Validate(k.rsa.sign("RS256", "gone", f.claims()), "");
    // The caller sees the fetch error itself, not a message about an unknown key.
    EXPECT_EQ(r.err().Message(), "404 Not Found");
    // A 404 brings no key map, so the installed keys stay, and this known kid needs no fetch.
    EXPECT_TRUE(f.jwt->Validate(k.rsa.sign("RS256", "rsa1", f.claims()), "").ok());

    // A set with a symmetric key installs only what came before it.
    f.clock.Advance(std::chrono::seconds(30));
    f.idp.setMode(jwksServer::Mode::Serve);
    f.idp.setDocument({{"keys", {k.p256.jwk("ec256"), {{"kty", "oct"}, {"kid", "s"}, {"k", "c2VjcmV0"}},
                                 k.rsa.jwk("rsa1")}}});
    r = f.jwt->Validate(k.rsa.sign("RS256", "unknown", f.claims()), "");
    EXPECT_EQ(r.err().Message(), "Unknown JWK key type oct");
    EXPECT_TRUE(f.jwt->Validate(k.p256.sign("ES256", "ec256", f.claims()), "").ok());
    // A partial set replaces the old one and is not merged into it: rsa1 was accepted a moment ago
    // and is refused now.
    EXPECT_FALSE(f.jwt->Validate(k.rsa.sign("RS256", "rsa1", f.claims()), "").ok()) << "listed after the oct key";
}

TEST(TokenValidator, SessionDuration) {
    struct Case {
        std::string in;
        int64_t want;  // seconds; 0: refused
    };
    // The range is 900 to 43200 seconds with both ends included, and an empty string means 3600.
    // The whole text must be a plain number, so an exponent or a leading space is refused. Zero
    // can mark a refusal because it lies outside the range.
    const Case cases[] = {{"", 3600},   {"900", 900}, {"43200", 43200}, {"899", 0}, {"43201", 0},
                          {"-1", 0},    {"1e3", 0},   {"abc", 0},       {" 900", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto d = GetDefaultExpiration(c.in);
        if (c.want == 0) {
            EXPECT_EQ(d.err(), errDurationBeyondTokenExpiry);
        } else {
            ASSERT_TRUE(d.ok());
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*d).count(), c.want);
        }
    }
    validatorFixture f;
    const auto& k = jwttest::sharedKeys();
    const std::string token = k.rsa.sign("RS256", "rsa1", f.claims(3600));
    // The token itself is good, so this shows that the requested duration is checked as well.
    EXPECT_EQ(f.jwt->Validate(token, "899").err(), errDurationBeyondTokenExpiry);
    // A duration beyond the token's life is allowed; the claims keep the token's "exp".
    auto r = f.jwt->Validate(token, "43200");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["exp"], f.now() + 3600);
}

TEST(TokenValidator, ExpClaimForms) {
    // A fraction is cut off, not rounded: 1700000000.9 gives 1700000000. Digits in a string are
    // not taken as a number. The object is const, so [] cannot add a member and must be given
    // names that exist.
    const nlohmann::json forms = {{"f", 1700000000.9}, {"i", 1700000000}, {"s", "1700000000"}, {"n", nullptr}};
    EXPECT_EQ(*expToInt64(&forms["f"]), 1700000000);
    EXPECT_EQ(*expToInt64(&forms["i"]), 1700000000);
    EXPECT_EQ(expToInt64(&forms["s"]).err(), errDurationBeyondTokenExpiry);
    EXPECT_EQ(expToInt64(&forms["n"]).err(), errDurationBeyondTokenExpiry);
    // A null pointer stands for a claim the token does not have, and gets the same error as one of
    // the wrong kind.
    EXPECT_EQ(expToInt64(nullptr).err(), errDurationBeyondTokenExpiry);
}

TEST(TokenValidators, Registry) {
    auto v = NewValidators();
    EXPECT_TRUE(v->List().empty());
    EXPECT_EQ(v->Get("jwt").err().Message(), "provider jwt doesn't exist");
    // No URL and no keys: the registry tests need only the validator's ID.
    JWKSArgs none;
    ASSERT_FALSE(v->Add(std::make_shared<JWT>(none)));
    // A different object with the same ID is refused, so the ID is the key and an earlier entry is
    // not replaced. List() below still holds one.
    EXPECT_EQ(v->Add(std::make_shared<JWT>(none)).Message(), "provider jwt already exists");
    auto got = v->Get("jwt");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->ID(), "jwt");
    EXPECT_EQ(v->List(), std::vector<ID>{"jwt"});
    EXPECT_EQ(v->Get("ldap").err().Message(), "provider ldap doesn't exist");
}

}  // namespace
}  // namespace vorex::validator
