/*
 * Issues web, download, admin and node tokens from an access key and secret, then verifies them
 * through webTokenAuthenticate and compares the exact error or claims. Most tests pass a
 * TokenContext with the owner credential, an identity store and a chosen time, so expiry is tested
 * by changing that time instead of waiting. Tokens that the issuers would not produce are signed
 * by hand or spliced together from the segments of a good one. The process-wide owner test is
 * different: it sets shared credentials and uses the current clock, so a guard object has to put
 * those accounts back afterwards.
 */
#include "cmd/auth/web_token.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "base/io.h"
#include "base/jwt.h"
#include "cmd/auth/node_auth.h"

namespace vorex {
namespace {

// Tokens are issued and dated relative to this fixed instant, which keeps each expected expiry an
// exact number.
const Time kNow = Time::Date(2024, 5, 6, 10, 0, 0);
// The fields are access key, secret, expiry, session token and status. The zero time means no
// expiry, and the owner is accepted below although its status is empty.
const auth::Credentials kOwner{"ownerkey", "ownersecret1", Time{}, "", ""};

// An identity store of fixed users.
class fakeUsers final : public CredentialStore {
public:
    // Public so that a test can change or remove an account after a token was issued for it.
    std::map<std::string, auth::Credentials> users;
    // A known but invalid account comes back with its credentials and false, while an unknown one
    // comes back with empty credentials and false. Callers have to look at the flag, not at the
    // credentials alone.
    std::pair<auth::Credentials, bool> GetUser(const std::string& accessKey) const override {
        auto it = users.find(accessKey);
        if (it == users.end()) return {auth::Credentials{}, false};
        // Validity is judged at kNow even when the context carries a later time. Moving a test's
        // clock therefore ages the token but not the account behind it.
        return {it->second, it->second.IsValid(kNow)};
    }
};

// Builds a new store on each call, so a test that edits its accounts can't disturb another one.
std::shared_ptr<fakeUsers> someUsers() {
    auto u = std::make_shared<fakeUsers>();
    u->users["alice"] = auth::Credentials{"alice", "alicesecret", Time{}, "", "enabled"};
    u->users["bob"] = auth::Credentials{"bob", "bobsecret1", Time{}, "", "disabled"};
    // The expiry lies one hour after kNow, so this account is still valid when the tests use it.
    // Its refusal below comes from being temporary, not from having expired.
    u->users["temp"] =
        auth::Credentials{"temp", "tempsecret", kNow.Add(std::chrono::hours(1)), "session-token", "enabled"};
    return u;
}

// The default argument is evaluated at each call, so contexts don't share a store unless the
// caller passes one. Passing nullptr stands for a server without an identity store.
TokenContext at(Time now, std::shared_ptr<const CredentialStore> users = someUsers()) {
    return TokenContext{kOwner, std::move(users), now};
}

// JWT segments use the URL-safe alphabet without padding; a padded encoding would not make a
// proper header segment.
std::string b64(std::string_view s) {
    return Base64RawURLEncode(io::AsBytes(s));
}

// The error of a result, empty on success.
template <class T>
Error errOf(const Result<T>& r) {
    // Reduces results of different value types to one Error, so a table can hold {} for success
    // and EXPECT_FALSE can mean that no error came back.
    return r.ok() ? Error() : r.err();
}

http::Request withAuthorization(const std::string& value) {
    http::Request r;
    r.Header.Set("Authorization", value);
    return r;
}

// Decodes the segments directly instead of calling the verifier, so that an extra claim or header
// field would show up.
TEST(WebToken, LoginTokenHasOnlyExpiryAndSubject) {
    auto t = authenticateWeb("ownerkey", "ownersecret1", at(kNow));
    ASSERT_TRUE(t.ok()) << t.err().Message();
    // The first and last dots enclose the payload. Its length is d2 - d1 - 1, which leaves out
    // both dots.
    const size_t d1 = t->find('.'), d2 = t->rfind('.');
    auto header = Base64RawURLDecode(t->substr(0, d1));
    auto payload = Base64RawURLDecode(t->substr(d1 + 1, d2 - d1 - 1));
    ASSERT_TRUE(header.ok() && payload.ok());
    // Comparing parsed JSON ignores key order but still fails on a missing or additional key.
    EXPECT_EQ(nlohmann::json::parse(*header), nlohmann::json::parse(R"({"alg":"HS512","typ":"JWT"})"));
    // 86400 seconds are the 24 hours of a login token, counted from the context's time.
    EXPECT_EQ(nlohmann::json::parse(*payload),
              nlohmann::json({{"exp", kNow.Unix() + 86400}, {"sub", "ownerkey"}}));
}

// The expiry second itself still counts as valid. A download token issued at 10:00:00 passes at
// 10:00:59 and at 10:01:00, and fails at 10:01:01.
TEST(WebToken, LifetimesEndOnTheSecond) {
    struct Case {
        std::string name;
        // Both issuers fit this signature, so one loop can run them with the same account and
        // clock.
        Result<std::string> (*issue)(std::string_view, std::string_view, const TokenContext&);
        Duration lifetime;
    };
    const Case cases[] = {
        {"login", authenticateWeb, std::chrono::hours(24)},
        {"download URL", authenticateURL, std::chrono::seconds(60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = c.issue("alice", "alicesecret", at(kNow));
        ASSERT_TRUE(t.ok()) << t.err().Message();
        EXPECT_FALSE(errOf(webTokenAuthenticate(*t, at(kNow.Add(c.lifetime - std::chrono::seconds(1))))));
        EXPECT_FALSE(errOf(webTokenAuthenticate(*t, at(kNow.Add(c.lifetime)))));
        EXPECT_EQ(errOf(webTokenAuthenticate(*t, at(kNow.Add(c.lifetime + std::chrono::seconds(1))))),
                  errAuthenticationFailed);
    }
}

// Fixes which error each refusal gives. An unknown key, a disabled user and a user without a store
// all give errAccessKeyNotInRecords, while a wrong secret gives errAuthenticationFailed. The owner
// is accepted without a store, so its login must not depend on one.
TEST(WebToken, Issue) {
    auto noStore = [](Time now) { return at(now, nullptr); };
    struct Case {
        std::string name;
        std::string access, secret;
        TokenContext ctx;
        Error want;
    };
    const Case cases[] = {
        {"owner", "ownerkey", "ownersecret1", at(kNow), {}},
        {"owner without identity store", "ownerkey", "ownersecret1", noStore(kNow), {}},
        {"user", "alice", "alicesecret", at(kNow), {}},
        {"owner, wrong secret", "ownerkey", "ownersecret2", at(kNow), errAuthenticationFailed},
        {"user, wrong secret", "alice", "alicesecret2", at(kNow), errAuthenticationFailed},
        {"unknown access key", "carol", "carolsecret", at(kNow), errAccessKeyNotInRecords},
        {"disabled user", "bob", "bobsecret1", at(kNow), errAccessKeyNotInRecords},
        {"user without identity store", "alice", "alicesecret", noStore(kNow), errAccessKeyNotInRecords},
        {"temporary user", "temp", "tempsecret", at(kNow), errAuthenticationFailed},
        {"access key too short", "al", "alicesecret", at(kNow), auth::errAccessKeyTooShort},
        {"secret key too short", "alice", "short", at(kNow), auth::errSecretKeyTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errOf(authenticateWeb(c.access, c.secret, c.ctx)), c.want);
    }
}

// Alice's secret is right, yet she is refused as an unknown key because stored users have no part
// in admin tokens. For the owner, a secret that is too short reports its length error and not a
// mismatch, so the length check has to come before the comparison.
TEST(WebToken, AdminTokensAreForTheOwnerOnly) {
    EXPECT_FALSE(errOf(authenticateJWTAdmin("ownerkey", "ownersecret1", std::chrono::hours(1), at(kNow))));
    EXPECT_EQ(errOf(authenticateJWTAdmin("alice", "alicesecret", std::chrono::hours(1), at(kNow))),
              errAccessKeyNotInRecords);
    EXPECT_EQ(errOf(authenticateJWTAdmin("ownerkey", "wrongsecret", std::chrono::hours(1), at(kNow))),
              errAuthenticationFailed);
    EXPECT_EQ(errOf(authenticateJWTAdmin("ownerkey", "short", std::chrono::hours(1), at(kNow))),
              auth::errSecretKeyTooShort);
}

// Both tokens verify and carry the access key as subject; the owner flag is what tells the two
// kinds of account apart.
TEST(WebToken, OwnerFlag) {
    auto owner = webTokenAuthenticate(*authenticateWeb("ownerkey", "ownersecret1", at(kNow)), at(kNow));
    ASSERT_TRUE(owner.ok()) << owner.err().Message();
    EXPECT_TRUE(owner->owner);
    EXPECT_EQ(owner->claims.Subject, "ownerkey");
    auto user = webTokenAuthenticate(*authenticateWeb("alice", "alicesecret", at(kNow)), at(kNow));
    ASSERT_TRUE(user.ok()) << user.err().Message();
    EXPECT_FALSE(user->owner);
    EXPECT_EQ(user->claims.Subject, "alice");
}

// A token signed by hand with any algorithm and claims.
std::string handMade(JWTAlgorithm alg, const StandardClaims& c, const std::string& key) {
    // A fatal assertion can't be used in a function that returns a value, so a signing failure is
    // recorded here and the caller goes on with an empty token.
    auto t = SignJWT(alg, c, key);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
}

// Covers claims and token shapes that the issuers don't produce. Each variant below starts from a
// valid owner token and changes one thing, so the expected error can be tied to that change.
TEST(WebToken, Verify) {
    StandardClaims owner;
    owner.Subject = "ownerkey";
    owner.ExpiresAt = kNow.Unix() + 60;
    const std::string good = handMade(JWTAlgorithm::HS512, owner, "ownersecret1");
    // Starts at the dot before the payload, so putting another header in front gives a token whose
    // payload and signature are unchanged.
    const std::string rest = good.substr(good.find('.'));
    // Includes the leading dot, which is why the malformed case can append it directly after its
    // broken payload.
    const std::string sig = good.substr(good.rfind('.'));

    StandardClaims noExpiry;
    noExpiry.Subject = "ownerkey";
    StandardClaims future = owner;
    // One second ahead is already too early: there is no allowance for clock differences here.
    future.IssuedAt = kNow.Unix() + 1;
    StandardClaims notYet = owner;
    notYet.NotBefore = kNow.Unix() + 1;
    StandardClaims nowIssued = owner;
    // Both times equal to the current second must pass, which fixes the boundary as inclusive.
    nowIssued.IssuedAt = nowIssued.NotBefore = kNow.Unix();
    StandardClaims carol = owner;
    // Signed with the owner's secret but naming carol. The key is looked up by subject, so this
    // fails as an unknown account, not as a bad signature.
    carol.Subject = "carol";
    StandardClaims temp = owner;
    temp.Subject = "temp";
    StandardClaims bob = owner;
    // Signed with bob's correct secret, so only his disabled status can be the reason for refusal.
    bob.Subject = "bob";
    StandardClaims alice = owner;
    alice.Subject = "alice";

    struct Case {
        std::string name;
        std::string token;
        Error want;  // empty: verifies
    };
    // The issuer uses HS512, but the verifier has to accept HS256 and HS384 as well. A bad
    // signature, a malformed segment and a wrong number of segments have separate expected errors,
    // so the order of the checks matters to this table.
    const Case cases[] = {
        {"owner HS512", good, {}},
        {"owner HS256", handMade(JWTAlgorithm::HS256, owner, "ownersecret1"), {}},
        {"owner HS384", handMade(JWTAlgorithm::HS384, owner, "ownersecret1"), {}},
        {"user", handMade(JWTAlgorithm::HS512, alice, "alicesecret"), {}},
        {"no expiry never expires", handMade(JWTAlgorithm::HS512, noExpiry, "ownersecret1"), {}},
        {"issued and valid from this second", handMade(JWTAlgorithm::HS512, nowIssued, "ownersecret1"), {}},
        {"issued in the future", handMade(JWTAlgorithm::HS512, future, "ownersecret1"), errAuthenticationFailed},
        {"not valid yet", handMade(JWTAlgorithm::HS512, notYet, "ownersecret1"), errAuthenticationFailed},
        {"signed with another secret", handMade(JWTAlgorithm::HS512, owner, "ownersecret2"),
         errJWTSignatureInvalid},
        {"unknown account", handMade(JWTAlgorithm::HS512, carol, "ownersecret1"), errAccessKeyNotInRecords},
        {"disabled user", handMade(JWTAlgorithm::HS512, bob, "bobsecret1"), errAccessKeyNotInRecords},
        // Accepting it would skip the session token and its policy.
        {"temporary user's secret", handMade(JWTAlgorithm::HS512, temp, "tempsecret"), errAuthenticationFailed},
        {"two segments", good.substr(0, good.rfind('.')), errAuthenticationFailed},
        {"four segments", good + ".x", errAuthenticationFailed},
        {"alg none", b64(R"({"alg":"none","typ":"JWT"})") + rest, errAuthenticationFailed},
        {"payload not base64", good.substr(0, good.find('.')) + ".@@" + sig, errJWTMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errOf(webTokenAuthenticate(c.token, at(kNow))), c.want)
            << errOf(webTokenAuthenticate(c.token, at(kNow))).Message();
    }
    // An empty token is reported as missing, unlike a token with the wrong number of segments.
    EXPECT_EQ(errOf(webTokenAuthenticate("", at(kNow))), errJWTTokenMissing);

    // These headers are well formed but name algorithms outside the HMAC family. The signature no
    // longer fits the changed header either, so the expected message shows that the algorithm is
    // checked first.
    for (const char* alg : {"RS256", "ES512", "PS384"}) {
        SCOPED_TRACE(alg);
        const std::string foreign = b64(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})") + rest;
        Error err = errOf(webTokenAuthenticate(foreign, at(kNow)));
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), std::string("Unexpected signing method: ") + alg);
    }
}

// A token holds no copy of the account. Verification reads the secret and status current at that
// moment, so changing either ends tokens issued earlier, long before their expiry.
TEST(WebToken, AccountChangesEndTokens) {
    const std::string owner = *authenticateWeb("ownerkey", "ownersecret1", at(kNow));
    const std::string user = *authenticateWeb("alice", "alicesecret", at(kNow));

    TokenContext rekeyed = at(kNow);
    rekeyed.owner.SecretKey = "newownersecret";
    EXPECT_EQ(errOf(webTokenAuthenticate(owner, rekeyed)), errJWTSignatureInvalid);

    auto changed = someUsers();
    // The edits to this store add up, and their order matters. After this one the account is found
    // but its secret no longer matches. Once it is also disabled the error changes to
    // errAccessKeyNotInRecords, which shows that the account is looked up before the signature is
    // checked.
    changed->users["alice"].SecretKey = "newalicesecret";
    EXPECT_EQ(errOf(webTokenAuthenticate(user, at(kNow, changed))), errJWTSignatureInvalid);
    changed->users["alice"].Status = "disabled";
    EXPECT_EQ(errOf(webTokenAuthenticate(user, at(kNow, changed))), errAccessKeyNotInRecords);
    changed->users.erase("alice");
    EXPECT_EQ(errOf(webTokenAuthenticate(user, at(kNow, changed))), errAccessKeyNotInRecords);
    EXPECT_EQ(errOf(webTokenAuthenticate(user, at(kNow, nullptr))), errAccessKeyNotInRecords);

    // Before any owner credential is known, a token naming nobody finds no key.
    StandardClaims nobody;
    nobody.ExpiresAt = kNow.Unix() + 60;
    // Any error will do for this token, so the check below doesn't name one.
    const std::string anonymous = handMade(JWTAlgorithm::HS512, nobody, "guessed");
    EXPECT_TRUE(errOf(webTokenAuthenticate(anonymous, TokenContext{auth::Credentials{}, nullptr, kNow})));
    EXPECT_EQ(errOf(authenticateWeb("ownerkey", "ownersecret1", TokenContext{auth::Credentials{}, nullptr, kNow})),
              errAccessKeyNotInRecords);
}

TEST(WebToken, FromRequest) {
    const std::string token = *authenticateWeb("ownerkey", "ownersecret1", at(kNow));
    struct Case {
        std::string name;
        std::string header;
        Error want;
    };
    // The scheme is matched without regard to case, and a value without a scheme is taken as the
    // token itself. "Bearer" with nothing after it counts as a failed login, not as a missing
    // token; only an empty header counts as missing.
    const Case cases[] = {
        {"Bearer", "Bearer " + token, {}},
        {"any case", "bEaReR " + token, {}},
        {"bare token", token, {}},
        {"Bearer and nothing", "Bearer", errAuthenticationFailed},
        {"Bearer and a space", "Bearer ", errAuthenticationFailed},
        {"another scheme", "Basic " + token, errJWTMalformed},
        {"empty", "", errJWTTokenMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errOf(webRequestAuthenticate(withAuthorization(c.header), at(kNow))), c.want);
    }
    // A request without the header gives the same error as one with an empty header.
    EXPECT_EQ(errOf(webRequestAuthenticate(http::Request{}, at(kNow))), errJWTTokenMissing);
    auto owner = webRequestAuthenticate(withAuthorization("Bearer " + token), at(kNow));
    ASSERT_TRUE(owner.ok());
    EXPECT_TRUE(owner->owner);
}

// Node tokens pass the same verifier as web tokens but are issued to the owner alone, so even
// alice's correct secret is refused.
TEST(NodeToken, ShortLivedAndForTheOwnerOnly) {
    auto t = authenticateNode("ownerkey", "ownersecret1", at(kNow));
    ASSERT_TRUE(t.ok()) << t.err().Message();
    auto v = webTokenAuthenticate(*t, at(kNow));
    ASSERT_TRUE(v.ok()) << v.err().Message();
    EXPECT_TRUE(v->owner);
    // Valid for minutes, not for the century a bearer token of the owner
    // would otherwise be: one seen on the wire soon stops working.
    EXPECT_EQ(v->claims.ExpiresAt, kNow.Add(nodeTokenLifetime).Unix());
    EXPECT_EQ(errOf(webTokenAuthenticate(*t, at(kNow.Add(nodeTokenLifetime + std::chrono::seconds(1))))),
              errAuthenticationFailed);

    EXPECT_EQ(errOf(authenticateNode("alice", "alicesecret", at(kNow))), errAccessKeyNotInRecords);
    EXPECT_EQ(errOf(authenticateNode("ownerkey", "ownersecret2", at(kNow))), errAuthenticationFailed);
}

// Puts the process-wide accounts back after a test.
class processAccounts {
public:
    // Runs on an early return from a failed ASSERT too, so later tests don't inherit these
    // accounts. The credentials go back to empty objects, and the store goes back to null, meaning
    // no identity store.
    ~processAccounts() {
        ownerCredential.store(std::make_shared<const auth::Credentials>());
        activeConfigCredential.store(std::make_shared<const auth::Credentials>());
        credentialStore.store(nullptr);
    }
};

TEST(NodeToken, ProcessOwnerCredential) {
    // Must be declared before the first store call, so that its destructor covers each exit from
    // the test.
    processAccounts restore;
    // Before any credential is known nothing names an owner.
    EXPECT_TRUE(GetCredential().AccessKey.empty());

    // The configured credential is used while no valid one comes from the environment.
    const auth::Credentials fromConfig{"configkey", "configsecret", Time{}, "", "enabled"};
    activeConfigCredential.store(std::make_shared<const auth::Credentials>(fromConfig));
    EXPECT_EQ(GetCredential().AccessKey, "configkey");
    // The environment's credential wins only while it is valid.
    ownerCredential.store(std::make_shared<const auth::Credentials>(auth::Credentials{"ek", "envsecret1", Time{}, "", ""}));
    // "ek" has only two characters and is too short to be valid, so the configured key still wins.
    // The next credential keeps the same secret but has a key of six characters, and then takes
    // over.
    EXPECT_EQ(GetCredential().AccessKey, "configkey");
    ownerCredential.store(std::make_shared<const auth::Credentials>(auth::Credentials{"envkey", "envsecret1", Time{}, "", ""}));
    EXPECT_EQ(GetCredential().AccessKey, "envkey");

    // newAuthToken takes no arguments and signs with the credential that is current at the call,
    // here envkey. It has to come after the store calls above.
    http::Request r = withAuthorization("Bearer " + newAuthToken());
    // A false result means no error. The current clock is passed because the token was not issued
    // at kNow. Checking the same request against the configured credential must fail, since that
    // one did not sign it.
    EXPECT_FALSE(authenticateNodeRequest(r, OwnerCredentials{"envkey", "envsecret1"}, UTCNow()));
    EXPECT_TRUE(authenticateNodeRequest(r, OwnerCredentials{"configkey", "configsecret"}, UTCNow()));

    // Without a context argument, issuing and verifying use the process-wide store, so alice is
    // known only after this call.
    credentialStore.store(someUsers());
    auto web = authenticateWeb("alice", "alicesecret");
    ASSERT_TRUE(web.ok()) << web.err().Message();
    EXPECT_TRUE(webTokenAuthenticate(*web).ok());
}

}  // namespace
}  // namespace vorex
