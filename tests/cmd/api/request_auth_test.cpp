/*
 * Tests how a request's credentials, digests and object name become an API error code, for general
 * calls, uploads and admin calls, and how session token claims are read. Each test starts with its
 * own authEnv, then sends anonymous, signed or presigned requests through one of the check
 * functions, with bucket policies set through env.policies. Body digests are compared only while
 * the body is read, so some tests pass the check first and look for the error in a later read. The
 * owner credential, the policy agent and the trusted proxies are reached outside env, so a test
 * that changes them affects the calls after it.
 */
#include "cmd/api/request_auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/jwt.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/auth/web_token.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/logger/logger_test_peer.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {
namespace {

using authtest::anonymous;
using authtest::authEnv;
using authtest::kAlice;
using authtest::readBody;
using authtest::signedV4;
using authtest::signOpts;
using sigtest::kOwner;

// A policy that does not parse is recorded as a failure and replaced by a default one, so the test
// goes on.
policy::Policy parse(const std::string& text, const std::string& bucket) {
    policy::ParsedPolicy p = policy::ParseConfig(text, bucket);
    EXPECT_FALSE(p.err) << p.err.Message();
    return p.policy.value_or(policy::Policy{});
}

// The request is taken by value and ends with this call. A test that reads the body after the
// check has to keep a named request and call checkRequestAuthType itself.
APIErrorCode check(http::Request r, std::string_view action, const std::string& bucket = "photos",
                   const std::string& object = "") {
    return checkRequestAuthType(Context::Background(), r, action, bucket, object);
}

TEST(CheckRequestAuthType, AnonymousRequestsAreDecidedByTheBucketPolicy) {
    authEnv env;
    // No policy: the owner flag, false for anyone without credentials.
    EXPECT_EQ(check(anonymous("GET", "/photos/a.txt"), "s3:GetObject", "photos", "a.txt"), ErrAccessDenied);

    // Only s3:GetObject on the bucket's objects is granted, so the upload and the policy read
    // below still end in ErrAccessDenied.
    env.policies->Set("photos", parse(R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
        "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/*"}]})",
                                      "photos"));
    EXPECT_EQ(check(anonymous("GET", "/photos/a.txt"), "s3:GetObject", "photos", "a.txt"), ErrNone);
    EXPECT_EQ(check(anonymous("PUT", "/photos/a.txt"), "s3:PutObject", "photos", "a.txt"), ErrAccessDenied);
    EXPECT_EQ(check(anonymous("GET", "/photos?policy"), "s3:GetBucketPolicy"), ErrAccessDenied);
    // A token without any credential.
    EXPECT_EQ(check(anonymous("GET", "/photos/a.txt", {{"X-Amz-Security-Token", "abc"}}), "s3:GetObject", "photos",
                    "a.txt"),
              ErrNoAccessKey);
    // The token is looked for in the query as well as in the headers. The policy would allow this
    // read to anyone, but a token without an access key is refused before that counts.
    EXPECT_EQ(check(anonymous("GET", "/photos/a.txt?X-Amz-Security-Token=abc"), "s3:GetObject", "photos", "a.txt"),
              ErrNoAccessKey);
}

TEST(CheckRequestAuthType, RequestValuesNeverStandInForTheServersOwn) {
    authEnv env;
    // Each statement grants the read only if its condition key has the right value. The requests
    // below offer that value themselves, as a query parameter or a header, and must gain nothing
    // by it.
    env.policies->Set("photos", parse(R"({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/alice/*",
         "Condition": {"StringEquals": {"aws:username": "alice"}}},
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/office/*",
         "Condition": {"IpAddress": {"aws:SourceIp": "203.0.113.0/24"}}}]})",
                                      "photos"));
    // The user name of an anonymous request is empty, whatever it carries.
    EXPECT_EQ(check(anonymous("GET", "/photos/alice/a?username=alice"), "s3:GetObject", "photos", "alice/a"),
              ErrAccessDenied);
    EXPECT_EQ(check(anonymous("GET", "/photos/alice/a", {{"Username", "alice"}}), "s3:GetObject", "photos", "alice/a"),
              ErrAccessDenied);

    // The client's own forwarding headers do not choose its address...
    const std::vector<std::pair<std::string, std::string>> spoofed = {{"X-Forwarded-For", "203.0.113.7"}};
    EXPECT_EQ(check(anonymous("GET", "/photos/office/a?SourceIp=203.0.113.7", spoofed), "s3:GetObject", "photos",
                    "office/a"),
              ErrAccessDenied);
    // ...those of a trusted proxy do.
    handlers::SetTrustedProxies({"192.0.2.10"});
    // The header is the same as before; only the list of proxies has changed, and now its address
    // satisfies the condition.
    const APIErrorCode viaProxy = check(anonymous("GET", "/photos/office/a", spoofed), "s3:GetObject", "photos", "office/a");
    // The list is not part of env, so it is emptied here to keep later requests from being judged
    // with it.
    handlers::SetTrustedProxies({});
    EXPECT_EQ(viaProxy, ErrNone);
}

TEST(CheckRequestAuthType, SignedRequestsAreDecidedByTheIdentityStore) {
    authEnv env;
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", kOwner), "s3:GetObject", "photos", "a.txt"), ErrNone);
    EXPECT_EQ(check(signedV4("PUT", "/photos?policy", kOwner), "s3:PutBucketPolicy"), ErrNone);
    // "readonly" reads but does not write.
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", kAlice), "s3:GetObject", "photos", "a.txt"), ErrNone);
    // The same user and a good signature as in the read above, so the refusal comes from the
    // permission alone.
    EXPECT_EQ(check(signedV4("PUT", "/photos?policy", kAlice), "s3:PutBucketPolicy"), ErrAccessDenied);
    // A bucket policy does not widen a user's rights.
    env.policies->Set("photos", parse(R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
        "Principal": "*", "Action": "s3:PutBucketPolicy", "Resource": "arn:aws:s3:::photos"}]})",
                                      "photos"));
    EXPECT_EQ(check(signedV4("PUT", "/photos?policy", kAlice), "s3:PutBucketPolicy"), ErrAccessDenied);

    // Putting a "0" in front makes the signature 65 characters instead of the 64 of a hex SHA-256.
    // The test asks only for a refusal, not for a certain code.
    http::Request forged = signedV4("GET", "/photos/a.txt", kAlice);
    forged.Header.Set("Authorization", ReplaceAll(forged.Header.Get("Authorization"), "Signature=", "Signature=0"));
    EXPECT_NE(check(std::move(forged), "s3:GetObject", "photos", "a.txt"), ErrNone);
    // Here the signature is well formed but made with the wrong key, so the exact code is
    // expected.
    auth::Credentials wrongSecret = kAlice;
    wrongSecret.SecretKey = "not-alices-secret";
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", wrongSecret), "s3:GetObject", "photos", "a.txt"),
              ErrSignatureDoesNotMatch);

    // Another region's scope: refused, except for the two region-free actions.
    signOpts eu;
    // The region is part of what is signed, so these signatures agree with their own scope and
    // only the region is foreign.
    eu.region = "eu-west-1";
    EXPECT_NE(check(signedV4("GET", "/photos/a.txt", kOwner, eu), "s3:GetObject", "photos", "a.txt"), ErrNone);
    EXPECT_EQ(check(signedV4("GET", "/", kOwner, eu), "s3:ListAllMyBuckets", ""), ErrNone);
    EXPECT_EQ(check(signedV4("GET", "/photos?location", kOwner, eu), "s3:GetBucketLocation"), ErrNone);

    // Streaming-signed requests belong to the upload handlers.
    signOpts streaming;
    // The marker in place of a payload hash makes this a different kind of request, and even the
    // owner is refused here. checkPutRequestAuth accepts the same kind, as its own test shows.
    streaming.payload = std::string(streamingContentSHA256);
    EXPECT_EQ(check(signedV4("PUT", "/photos/a.txt", kOwner, streaming), "s3:GetObject", "photos", "a.txt"),
              ErrAccessDenied);
    EXPECT_EQ(check(anonymous("GET", "/photos/a.txt", {{"Authorization", "Bearer x"}}), "s3:GetObject", "photos",
                    "a.txt"),
              ErrAccessDenied);
}

TEST(CheckRequestAuthType, SessionTokens) {
    authEnv env;
    const auth::Credentials temp = env.tempUser("readwrite");
    signOpts withToken;
    // The signature is made with the temporary secret and the token travels beside it in a header.
    // Both have to belong to the same access key.
    withToken.headers = {{"X-Amz-Security-Token", temp.SessionToken}};
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", temp, withToken), "s3:GetObject", "photos", "a.txt"), ErrNone);
    // A temporary credential without its token, or with another one.
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", temp), "s3:GetObject", "photos", "a.txt"), ErrInvalidTokenId);
    signOpts otherToken;
    // This token is genuine but was issued to another temporary user, so being valid is not
    // enough.
    otherToken.headers = {{"X-Amz-Security-Token", env.tempUser().SessionToken}};
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", temp, otherToken), "s3:GetObject", "photos", "a.txt"),
              ErrInvalidTokenId);
    // A long-lived user presenting a token.
    signOpts aliceToken;
    // A user without a session token has none to match, so the token is refused and not just
    // ignored.
    aliceToken.headers = {{"X-Amz-Security-Token", temp.SessionToken}};
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", kAlice, aliceToken), "s3:GetObject", "photos", "a.txt"),
              ErrInvalidTokenId);

    // After the owner's secret changed the token no longer verifies: refused
    // as a bad token, not as a server failure.
    logger::LoggerTestPeer::Scope logScope;
    // Session tokens are verified with the owner's secret, so replacing it breaks the tokens
    // issued before, though the access key is unchanged. This comes last because the same request
    // succeeded at the start of the test.
    ownerCredential.store(std::make_shared<const auth::Credentials>(
        *auth::CreateCredentials(kOwner.AccessKey, "a-new-owner-secret")));
    EXPECT_EQ(check(signedV4("GET", "/photos/a.txt", temp, withToken), "s3:GetObject", "photos", "a.txt"),
              ErrInvalidTokenId);
}

TEST(GetClaimsFromToken, VerifiedClaimsAndTheirRules) {
    authEnv env;
    const TokenContext tc = currentTokenContext();
    auto withToken = [](const std::string& token) { return anonymous("GET", "/?X-Amz-Security-Token=" + token); };
    // The defaults are the algorithm and key that verify, so a case overrides only the part it
    // means to break.
    auto sign = [](const nlohmann::json& claims, JWTAlgorithm alg = JWTAlgorithm::HS512,
                   const std::string& key = kOwner.SecretKey) {
        return *SignJWTPayload(alg, claims.dump(), key);
    };
    // Ten minutes ahead. The "expired" case takes off an hour, which puts it fifty minutes in the
    // past.
    const int64_t exp = UTCNow().Unix() + 600;

    // A request without a token is no error: the call succeeds with empty claims.
    auto none = getClaimsFromToken(anonymous("GET", "/"), tc);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE((*none)->empty());

    // The session policy travels as base64 inside the token and is returned decoded under the same
    // claim name.
    const std::string session = Base64Encode(std::string_view(R"({"Version":"2012-10-17"})"));
    auto good = getClaimsFromToken(
        withToken(sign({{"exp", exp}, {"accessKey", "AK"}, {"policy", "readonly"}, {"sessionPolicy", session}})), tc);
    ASSERT_TRUE(good.ok()) << good.err().Message();
    EXPECT_EQ((**good)["sessionPolicy"], R"({"Version":"2012-10-17"})");
    EXPECT_TRUE(getClaimsFromToken(withToken(sign({{"exp", exp}, {"accessKey", "AK"}, {"policy", "p"}},
                                                  JWTAlgorithm::HS256)),
                                   tc)
                    .ok());

    // The first three tokens fail to verify, so any error will do. The other five verify and then
    // break one claim rule each, so their exact error is compared.
    struct Case {
        const char* name;
        std::string token;
        Error want;  // empty: any parser error
    } cases[] = {
        {"HS384 is not accepted", sign({{"exp", exp}, {"accessKey", "AK"}, {"policy", "p"}}, JWTAlgorithm::HS384), {}},
        {"another key", sign({{"exp", exp}, {"accessKey", "AK"}, {"policy", "p"}}, JWTAlgorithm::HS512, "other-key"), {}},
        {"expired", sign({{"exp", exp - 3600}, {"accessKey", "AK"}, {"policy", "p"}}), {}},
        {"no access key", sign({{"exp", exp}, {"policy", "p"}}), errAccessKeyNotInRecords},
        {"access key not text", sign({{"exp", exp}, {"accessKey", 1}, {"policy", "p"}}), errAccessKeyNotInRecords},
        {"no policy", sign({{"exp", exp}, {"accessKey", "AK"}}), errAuthenticationFailed},
        {"session policy not text", sign({{"exp", exp}, {"accessKey", "AK"}, {"policy", "p"}, {"sessionPolicy", 1}}),
         errAuthenticationFailed},
        {"session policy not base64",
         sign({{"exp", exp}, {"accessKey", "AK"}, {"policy", "p"}, {"sessionPolicy", "%%%"}}), errAuthenticationFailed},
    };
    logger::LoggerTestPeer::Scope logScope;
    for (const Case& c : cases) {
        auto got = getClaimsFromToken(withToken(c.token), tc);
        ASSERT_FALSE(got.ok()) << c.name;
        if (c.want) {
            EXPECT_EQ(got.err(), c.want) << c.name << ": " << got.err().Message();
        }
        // The same failures give empty claims here, the value getClaimsFromToken returns for a
        // request without a token. A caller that has to tell the two apart needs the other
        // function.
        EXPECT_TRUE(mustGetClaimsFromToken(withToken(c.token))->empty()) << c.name;
    }

    // With a policy agent the "policy" claim is not required.
    policyAgent.store(Opa::New(OpaArgs{*net::ParseURL("http://127.0.0.1:1/"), "", nullptr, nullptr}));
    // tc was taken before the agent was stored, yet the missing claim is now accepted, so the
    // agent set at the time of the call decides.
    auto agent = getClaimsFromToken(withToken(sign({{"exp", exp}, {"accessKey", "AK"}})), tc);
    // Cleared before the expectation, so the agent serves this one call only.
    policyAgent.store(nullptr);
    EXPECT_TRUE(agent.ok());
}

TEST(IsReqAuthenticated, DigestsAreCheckedBeforeAndWhileTheBodyIsRead) {
    authEnv env;
    logger::LoggerTestPeer::Scope logScope;
    // A header that is present but empty is refused like a broken one. "YR==" has bits set after
    // its last full byte and "YQ" lacks its padding, so a lenient base64 decoder would let both
    // through.
    for (const std::string md5 : {"", "not base64!", "YR==", "YQ"}) {
        signOpts o;
        o.headers = {{"Content-Md5", md5}};
        EXPECT_EQ(check(signedV4("GET", "/photos/a", kOwner, o), "s3:GetObject", "photos", "a"), ErrInvalidDigest)
            << md5;
    }
    signOpts notHex;
    // The payload option is the hash the request declares. It is not hexadecimal, so the check can
    // refuse it without reading a body.
    notHex.payload = "zz";
    EXPECT_EQ(check(signedV4("GET", "/photos/a", kOwner, notHex), "s3:GetObject", "photos", "a"),
              ErrXAmzContentSHA256Mismatch);

    // The digests of the body are checked at its end, by whoever reads it.
    signOpts lying;
    lying.body = "the body";
    // The signature covers the declared hash, not the body. The two disagree, but the signature is
    // right and the check returns ErrNone; the mismatch appears when the body has been read.
    lying.payload = authtest::sha256Hex("another body");
    http::Request r = signedV4("PUT", "/photos?policy", kOwner, lying);
    ASSERT_EQ(checkRequestAuthType(Context::Background(), r, "s3:PutBucketPolicy", "photos", ""), ErrNone);
    Error err;
    readBody(r, &err);
    EXPECT_TRUE(err.As<hash::SHA256Mismatch>()) << err.Message();

    signOpts md5;
    md5.body = "the body";
    // Sixteen characters, the length of an MD5 digest, so the header is well formed and merely
    // wrong for this body.
    md5.headers = {{"Content-Md5", Base64Encode(std::string_view("0123456789abcdef"))}};
    http::Request m = signedV4("PUT", "/photos?policy", kOwner, md5);
    ASSERT_EQ(checkRequestAuthType(Context::Background(), m, "s3:PutBucketPolicy", "photos", ""), ErrNone);
    readBody(m, &err);
    EXPECT_TRUE(err.As<hash::BadDigest>()) << err.Message();

    signOpts honest;
    honest.body = "the body";
    http::Request h = signedV4("PUT", "/photos?policy", kOwner, honest);
    ASSERT_EQ(checkRequestAuthType(Context::Background(), h, "s3:PutBucketPolicy", "photos", ""), ErrNone);
    EXPECT_EQ(readBody(h, &err), "the body");
    // err still held the MD5 failure of the read before, so this also needs a good read to clear
    // it.
    EXPECT_FALSE(err);
}

TEST(IsReqAuthenticated, PresignedRequestsTakeTheirHashFromTheQuery) {
    authEnv env;
    Error err;
    // Returns the body and leaves the outcome of the read in err, which each call overwrites. The
    // expectations on err therefore have to follow their own call directly.
    auto readAfterCheck = [&](http::Request r) {
        EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:PutBucketPolicy", "photos", ""), ErrNone)
            << r.RequestURI << " " << r.Header.Get("X-Amz-Content-Sha256");
        return readBody(r, &err);
    };
    // One wrong hash used in two places: in the query it must fail the read, in a header it must
    // change nothing.
    const std::string other = authtest::sha256Hex("another body");
    // A signed hash in the query is checked against the body.
    readAfterCheck(authtest::presignedV4("PUT", "/photos", kOwner, {{"policy", ""}, {"X-Amz-Content-Sha256", other}},
                                         {}, "the body"));
    EXPECT_TRUE(err.As<hash::SHA256Mismatch>()) << err.Message();
    readAfterCheck(authtest::presignedV4("PUT", "/photos", kOwner,
                                         {{"policy", ""}, {"X-Amz-Content-Sha256", authtest::sha256Hex("the body")}},
                                         {}, "the body"));
    EXPECT_FALSE(err) << err.Message();
    // An empty value, or a hash sent only as a header: no check.
    EXPECT_EQ(readAfterCheck(authtest::presignedV4("PUT", "/photos", kOwner,
                                                   {{"policy", ""}, {"X-Amz-Content-Sha256", ""}}, {}, "the body")),
              "the body");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(readAfterCheck(authtest::presignedV4("PUT", "/photos", kOwner, {{"policy", ""}},
                                                   {{"X-Amz-Content-Sha256", other}}, "the body")),
              "the body");
    EXPECT_FALSE(err) << err.Message();
    // A query value that is not hexadecimal.
    http::Request bad = authtest::presignedV4("PUT", "/photos", kOwner, {{"policy", ""}, {"X-Amz-Content-Sha256", "zz"}});
    EXPECT_EQ(checkRequestAuthType(Context::Background(), bad, "s3:PutBucketPolicy", "photos", ""),
              ErrXAmzContentSHA256Mismatch);
}

// For s3:CreateBucket the check reads the body itself, to see that it is a bucket configuration.
// It then has to put the bytes back, or the handler would find the body already consumed.
TEST(CheckRequestAuthType, CreateBucketBody) {
    authEnv env;
    logger::LoggerTestPeer::Scope logScope;
    const std::string config =
        "<CreateBucketConfiguration><LocationConstraint>us-east-1</LocationConstraint></CreateBucketConfiguration>";
    signOpts o;
    o.body = config;
    http::Request r = signedV4("PUT", "/photos", kOwner, o);
    ASSERT_EQ(checkRequestAuthType(Context::Background(), r, "s3:CreateBucket", "photos", ""), ErrNone);
    EXPECT_EQ(readBody(r), config);  // from its start again

    signOpts bad;
    bad.body = "<NotAConfiguration/>";
    EXPECT_EQ(check(signedV4("PUT", "/photos", kOwner, bad), "s3:CreateBucket"), ErrMalformedXML);

    // Longer than 3 MiB: refused, not cut.
    signOpts big;
    // Trailing spaces are legal after an XML document, so a body cut at the limit would still
    // parse. Only a check that notices the extra bytes, here as many as the configuration is long,
    // can refuse it.
    big.body = config + std::string(createBucketBodyMax, ' ');
    // Without a signed hash no digest mismatch can be the cause of the refusal.
    big.payload = std::string(unsignedPayload);
    EXPECT_EQ(check(signedV4("PUT", "/photos", kOwner, big), "s3:CreateBucket"), ErrMalformedXML);
    signOpts limit;
    // Padded to exactly createBucketBodyMax bytes: the limit itself is still accepted.
    limit.body = config + std::string(createBucketBodyMax - config.size(), ' ');
    limit.payload = std::string(unsignedPayload);
    EXPECT_EQ(check(signedV4("PUT", "/photos", kOwner, limit), "s3:CreateBucket"), ErrNone);

    // A digest mismatch shows in the body read.
    signOpts lying;
    lying.body = config;
    lying.payload = authtest::sha256Hex("something else");
    // The read fails inside the check, so the mismatch comes out as ErrMalformedXML. For
    // s3:PutBucketPolicy the same kind of request passes the check, because there the body is not
    // read yet.
    EXPECT_EQ(check(signedV4("PUT", "/photos", kOwner, lying), "s3:CreateBucket"), ErrMalformedXML);
}

TEST(CheckRequestAuthType, ObjectNamesThatPoliciesAndDrivesWouldReadDifferently) {
    authEnv env;
    // The two prefixes make a name ambiguous on purpose: "public/../secret/key" matches the Allow
    // statement as text, but resolved as a path it is "secret/key", which is denied.
    env.policies->Set("photos", parse(R"({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/public/*"},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/secret*"}]})",
                                      "photos"));
    policy::Args raw;
    // These arguments go straight to the policy store, without the check on names that comes
    // before it in a request.
    raw.Action = policy::GetObjectAction;
    raw.BucketName = "photos";
    // A name is refused if one of its parts between slashes is empty, "." or "..", even with
    // spaces around the dots. Dots inside a part are fine, as in "a..b", and so is one slash at
    // the end, but "public/a//" has an empty part.
    struct Case {
        std::string object;
        APIErrorCode want;
    } cases[] = {
        {"public/a", ErrNone},
        {"public/dir/", ErrNone},
        {"public/a..b", ErrNone},
        {"secret/key", ErrAccessDenied},
        {"public/../secret/key", ErrXVorexInvalidObjectName},
        {"public/./a", ErrXVorexInvalidObjectName},
        {"public/ .. /secret", ErrXVorexInvalidObjectName},
        {"public//a", ErrXVorexInvalidObjectName},
        {"/public/a", ErrXVorexInvalidObjectName},
        {"public/a//", ErrXVorexInvalidObjectName},
        {"/", ErrXVorexInvalidObjectName},
    };
    for (const Case& c : cases) {
        // The URL stays the same in every row; the object argument is what gets judged.
        EXPECT_EQ(check(anonymous("GET", "/photos/x"), "s3:GetObject", "photos", c.object), c.want) << c.object;
        http::Request put = anonymous("PUT", "/photos/x");
        if (c.want == ErrXVorexInvalidObjectName) {
            // The policy grants no s3:PutObject, so its answer would be ErrAccessDenied. Getting
            // the name error instead shows that the name is judged first.
            EXPECT_EQ(checkPutRequestAuth(Context::Background(), put, "photos", c.object), c.want) << c.object;
            // The policy's own matchers alone would have let it through.
            raw.ObjectName = c.object;
            // "/public/a" and "/" do not start with "public/", so no Allow statement matches them
            // and there is nothing to show.
            if (HasPrefix(c.object, "public/")) {
                EXPECT_TRUE(env.policies->IsAllowed(raw)) << c.object;
            }
        }
    }

    // On the drives "public//a" is the object "public/a": one stored object
    // that a policy would have judged as two names.
    testing::XLSet& set = env.fx.set;
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(Context::Background(), "photos", ""));
    ASSERT_TRUE(set.put("photos", "public/a", "data").ok());
    // Written as "public/a" and found as "public//a".
    auto folded = set.get("photos", "public//a");
    ASSERT_TRUE(folded.ok()) << folded.err().Message();
    EXPECT_EQ(*folded, "data");
}

TEST(CheckPutRequestAuth, SignatureAndPermissionInOneCall) {
    authEnv env;
    auto put = [](http::Request r, const std::string& object = "a.txt") {
        return checkPutRequestAuth(Context::Background(), r, "photos", object);
    };
    signOpts body;
    body.body = "content";
    EXPECT_EQ(put(signedV4("PUT", "/photos/a.txt", kOwner, body)), ErrNone);
    // The permission alone, as the upload handlers asked it before, would not see a forgery.
    auth::Credentials forger = kOwner;
    // The access key stays the owner's, so a test of permissions alone sees the owner.
    forger.SecretKey = "not-the-owner-secret";
    http::Request forged = signedV4("PUT", "/photos/a.txt", forger, body);
    // isPutAllowed goes by the access key in the request and does not verify the signature, so it
    // has to be paired with a signature check.
    EXPECT_EQ(isPutAllowed(getRequestAuthType(forged), "photos", "a.txt", forged), ErrNone);
    EXPECT_EQ(put(signedV4("PUT", "/photos/a.txt", forger, body)), ErrSignatureDoesNotMatch);
    // A readonly user with a good signature is refused the write.
    EXPECT_EQ(put(signedV4("PUT", "/photos/a.txt", kAlice, body)), ErrAccessDenied);
    signOpts streaming;
    streaming.payload = std::string(streamingContentSHA256);
    // The signature in the header is verified up front although the body is signed in chunks, so a
    // wrong secret is caught before any data is read.
    EXPECT_EQ(put(signedV4("PUT", "/photos/a.txt", forger, streaming)), ErrSignatureDoesNotMatch);
    EXPECT_EQ(put(signedV4("PUT", "/photos/a.txt", kOwner, streaming)), ErrNone);
    EXPECT_EQ(put(anonymous("PUT", "/photos/a.txt", {{"Authorization", "Bearer x"}})), ErrAccessDenied);

    // The body is left for the handler, whole.
    http::Request r = signedV4("PUT", "/photos/a.txt", kOwner, body);
    // Called on a named request, because the put lambda works on a copy that is gone when it
    // returns.
    ASSERT_EQ(checkPutRequestAuth(Context::Background(), r, "photos", "a.txt"), ErrNone);
    EXPECT_EQ(readBody(r), "content");

    // Anonymous uploads follow the bucket policy.
    EXPECT_EQ(put(anonymous("PUT", "/photos/a.txt")), ErrAccessDenied);
    env.policies->Set("photos", parse(R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
        "Principal": "*", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::photos/*"}]})",
                                      "photos"));
    EXPECT_EQ(put(anonymous("PUT", "/photos/a.txt")), ErrNone);

    // A temporary credential needs its token here too.
    const auth::Credentials temp = env.tempUser();
    // The bucket policy set above allows this upload to anyone, but a credential that fails is not
    // treated as anonymous.
    EXPECT_EQ(put(signedV4("PUT", "/photos/a.txt", temp, body)), ErrInvalidTokenId);
}

TEST(CheckAdminRequestAuthType, OnlyTheOwnerWithASignedPayload) {
    authEnv env;
    logger::LoggerTestPeer::Scope logScope;
    auto target = std::make_shared<logger::CaptureTarget>();
    // The target is in place before the first call, so an empty list of entries means that nothing
    // was logged.
    logger::AddTarget(target);
    auto admin = [](http::Request r) { return checkAdminRequestAuthType(Context::Background(), r, sigtest::kRegion); };

    signOpts body;
    body.body = "{}";
    EXPECT_EQ(admin(signedV4("POST", "/vorex/admin/v1/info", kOwner, body)), ErrNone);
    EXPECT_TRUE(target->Entries().empty());

    // An IAM user: refused, not logged.
    EXPECT_EQ(admin(signedV4("POST", "/vorex/admin/v1/info", kAlice, body)), ErrAccessDenied);
    EXPECT_TRUE(target->Entries().empty());

    // Unsigned payload, V2, anonymous: refused and logged, secrets left out.
    const std::string internal = "X-Vorex-Internal-Server-Side-Encryption-Sealed-Key";
    signOpts unsignedPayloadOpts;
    // The owner's signature is right here; the payload left out of it is the only ground for the
    // refusal.
    unsignedPayloadOpts.payload = std::string(unsignedPayload);
    // These header values, together with the signature, are searched for in the log entry below.
    unsignedPayloadOpts.headers = {{"X-Amz-Security-Token", "token-secret-value"},
                                   {"X-Amz-Server-Side-Encryption-Customer-Key", "customer-key-secret"},
                                   {internal, "sealed-key-secret"}};
    http::Request refused = signedV4("POST", "/vorex/admin/v1/info", kOwner, unsignedPayloadOpts);
    // Taken before the request is moved into the call. The signature is the last part of the
    // header, and 10 is the length of "Signature=".
    const std::string signature = refused.Header.Get("Authorization").substr(
        refused.Header.Get("Authorization").find("Signature=") + 10);
    EXPECT_EQ(admin(std::move(refused)), ErrAccessDenied);
    EXPECT_EQ(admin(anonymous("POST", "/vorex/admin/v1/info", {{"Authorization", "AWS AK:c2lnbmF0dXJl"}})),
              ErrAccessDenied);
    EXPECT_EQ(admin(anonymous("POST", "/vorex/admin/v1/info")), ErrAccessDenied);
    const auto logged = target->JSON();
    // One entry for each of the three refusals, in order, so logged[0] belongs to the request that
    // carries the secrets. ASSERT, because the lines below index the list.
    ASSERT_EQ(logged.size(), 3u);
    // Shows that the headers were logged at all; otherwise the search for the secrets would
    // succeed on an entry without any.
    EXPECT_NE(logged[0].find("requestHeaders"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("Access Denied."), std::string::npos) << logged[0];
    for (const std::string& secret : {signature, std::string("token-secret-value"), std::string("customer-key-secret"),
                                      std::string("sealed-key-secret")}) {
        EXPECT_EQ(logged[0].find(secret), std::string::npos) << secret << " in " << logged[0];
    }
}

}  // namespace
}  // namespace vorex
