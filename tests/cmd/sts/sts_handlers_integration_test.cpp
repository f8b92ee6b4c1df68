// The STS endpoint as a client meets it: the server's router and middleware
// on a loopback HTTP server, real V4 signatures, an identity store on a
// four-drive erasure set, a published erasure set as the object layer, and a
// loopback identity provider whose key set is made of OpenSSL keys. The
// credentials handed out then sign S3 requests to the same server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/test_util.h"
#include "base/json.h"
#include "base/jwt.h"
#include "cmd/admin/admin_peer_fanout.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/api/request_auth.h"
#include "cmd/config/config_apply.h"
#include "cmd/config/config_load.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_rest_test_util.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/routers.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/sts/sts_handlers.h"
#include "pkg/iam/validator/jwks_test_server.h"
#include "pkg/iam/validator/jwt.h"

namespace vorex {
namespace {

using sigtest::kOwner;
using sigtest::kRegion;

const auth::Credentials kAlice = *auth::CreateCredentials("alicekey", "alice-secret-1234");
const auth::Credentials kBob = *auth::CreateCredentials("bobkey", "bob-secret-12345");
const auth::Credentials kCarol = *auth::CreateCredentials("carolkey", "carol-secret-1234");

struct answer {
    int status = 0;
    std::string body;
    http::Header header;
};

std::string between(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    auto b = body.find(open);
    if (b == std::string::npos) return "";
    auto e = body.find(close, b);
    return e == std::string::npos ? "" : body.substr(b + open.size(), e - b - open.size());
}

class STSServer : public ::testing::Test {
protected:
    void SetUp() override {
        ownerCredential.store(std::make_shared<const auth::Credentials>(kOwner));
        serverRegion.Store(kRegion);
        auto cfg = std::make_shared<serverConfigV33>(newServerConfig());
        cfg->Region = kRegion;
        cfg->Credential = kOwner;
        activeServerConfig.store(cfg);
        policyAgent.store(nullptr);

        // The identity store's clock starts now, so a test can move it past
        // a credential's expiry.
        IAMSys::Options o = fx.options();
        o.clock = &clock;
        iam = fx.store(o, true);
        setIdentityStore(iam);
        ASSERT_FALSE(iam->SetUser(kAlice.AccessKey, UserInfo{kAlice.SecretKey, "", "enabled"}));
        ASSERT_FALSE(iam->SetUserPolicy(kAlice.AccessKey, "readonly"));
        ASSERT_FALSE(iam->SetUser(kBob.AccessKey, UserInfo{kBob.SecretKey, "", "enabled"}));
        // A canned policy without statements, as a store may hold one.
        ASSERT_FALSE(fx.put(getPolicyDocPath("nothing"), R"({"Version":"2012-10-17","Statement":[]})"));
        ASSERT_FALSE(iam->LoadPolicy(fx.obj, "nothing"));
        ASSERT_FALSE(iam->SetUser(kCarol.AccessKey, UserInfo{kCarol.SecretKey, "", "enabled"}));
        ASSERT_FALSE(fx.put(getUserPolicyPath(kCarol.AccessKey, false), R"("nothing")"));
        ASSERT_FALSE(iam->LoadUser(fx.obj, kCarol.AccessKey, false));
        ASSERT_EQ(*iam->GetUserPolicy(kCarol.AccessKey), "nothing");

        bucketPolicyStore.store(std::make_shared<PolicySys>());
        sets = drives.make();
        ASSERT_TRUE(sets);
        setObjectLayer(sets);
        ASSERT_FALSE(sets->MakeBucketWithLocation(Context::Background(), "photos", ""));

        installValidator();
        auto h = configureServerHandler(EndpointList{});
        ASSERT_TRUE(h.ok());
        server = http::testing::startServer(criticalErrorHandler(*h));
        host = server->Addr();
    }
    void TearDown() override {
        if (server) server->Close();
        setObjectLayer(nullptr);
        tokenValidators.store(nullptr);
        activeServerConfig.store(nullptr);
        setIdentityStore(nullptr);
        bucketPolicyStore.store(nullptr);
        ownerCredential.store(std::make_shared<const auth::Credentials>());
        serverRegion.Store("");
    }

    void installValidator() {
        validator::JWKSArgs args;
        args.URL = idp.url();
        ASSERT_FALSE(args.PopulatePublicKey());
        idp.fetches = 0;
        auto v = validator::NewValidators();
        ASSERT_FALSE(v->Add(std::make_shared<validator::JWT>(args)));
        tokenValidators.store(v);
    }

    answer send(const std::string& method, const std::string& target, const http::Header& header,
                const std::string& body) {
        http::ClientRequest req;
        req.Method = method;
        req.URL = server->URL() + target;
        req.Header = header;
        io::BytesReader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        req.Body = &rd;
        req.ContentLength = static_cast<int64_t>(body.size());
        auto resp = client.Do(Context::Background(), std::move(req));
        EXPECT_TRUE(resp.ok()) << resp.err().Message();
        if (!resp.ok()) return {};
        answer a{resp->StatusCode, "", resp->Header};
        auto data = io::ReadAll(*resp->Body);
        if (data.ok()) a.body.assign(data->begin(), data->end());
        ignoreError(resp->Body->Close(), "read whole");
        return a;
    }

    // A V4 header-signed request as a client makes it: host, the date, the
    // payload hash, the content type and every "X-Amz-" header signed.
    answer signedSend(const std::string& method, const std::string& target, const auth::Credentials& cred,
                      serviceType service, const std::string& body, http::Header header = {},
                      const std::string& region = kRegion) {
        const Time now = UTCNow();
        const std::string payload = authtest::sha256Hex(body);
        header.Set("X-Amz-Date", FormatISO8601Basic(now));
        if (service == serviceS3) header.Set("X-Amz-Content-Sha256", payload);
        if (!cred.SessionToken.empty()) header.Set("X-Amz-Security-Token", cred.SessionToken);
        std::vector<std::pair<std::string, std::string>> hs;
        std::vector<std::string> names = {"host"};
        for (const auto& f : header) {
            for (const auto& v : f.Values) hs.push_back({f.Key, v});
            const std::string lower = ToLower(f.Key);
            if (HasPrefix(lower, "x-amz-") || lower == "content-type") names.push_back(lower);
        }
        std::sort(names.begin(), names.end());
        http::Request r = sigtest::makeRequest(method, target, host, hs, body);
        const std::string sig = sigtest::signV4(r, names, payload, now, cred, region, service);
        header.Set("Authorization",
                   sigtest::authorizationV4(cred.AccessKey, now, region, service, Join(names, ";"), sig));
        return send(method, target, header, body);
    }

    static http::Header formHeader() {
        http::Header h;
        h.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        return h;
    }
    answer assumeRole(const auth::Credentials& cred, Values form, const std::string& region = kRegion) {
        if (!form.Has("Action")) form.Set("Action", "AssumeRole");
        if (!form.Has("Version")) form.Set("Version", "2011-06-15");
        return signedSend("POST", "/", cred, serviceSTS, form.Encode(), formHeader(), region);
    }
    answer webIdentity(const std::string& token, Values form = {}) {
        if (!form.Has("Action")) form.Set("Action", "AssumeRoleWithWebIdentity");
        if (!form.Has("Version")) form.Set("Version", "2011-06-15");
        form.Set("WebIdentityToken", token);
        return send("POST", "/", formHeader(), form.Encode());
    }

    nlohmann::json idpClaims(int64_t expIn = 3600) const {
        const int64_t now = UTCNow().Unix();
        return {{"iss", "https://idp.example"}, {"sub", "alice@idp"}, {"aud", "vorex"},
                {"exp", now + expIn},           {"iat", now},         {"policy", "readwrite"},
                {"groups", {"staff"}}};
    }
    std::string rs256(const nlohmann::json& claims, const std::string& kid = "rsa1") const {
        return jwttest::sharedKeys().rsa.sign("RS256", kid, claims);
    }

    // The credential of a 200 answer.
    static auth::Credentials credentialsOf(const answer& a) {
        auth::Credentials c;
        c.AccessKey = between(a.body, "AccessKeyId");
        c.SecretKey = between(a.body, "SecretAccessKey");
        c.SessionToken = between(a.body, "SessionToken");
        return c;
    }
    // The session token's claims, verified under the owner's secret key.
    static nlohmann::json sessionClaims(const std::string& token) {
        JWTVerifyOptions o;
        o.now = UTCNow();
        o.algorithms = {JWTAlgorithm::HS512};
        auto p = ParseJWT(token, JWTKeyFunc([](const StandardClaims&) -> Result<std::string> {
                              return kOwner.SecretKey;
                          }),
                          o);
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.err().Message());
        return p.ok() ? nlohmann::json::parse(p->payloadJSON) : nlohmann::json();
    }

    static void expectSTSError(const answer& a, int status, const std::string& code) {
        EXPECT_EQ(a.status, status) << a.body;
        EXPECT_EQ(between(a.body, "Code"), code) << a.body;
        EXPECT_NE(a.body.find("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"),
                  std::string::npos)
            << a.body;
        EXPECT_EQ(a.header.Get("Content-Type"), "application/xml");
    }

    // Declared first, so it outlives the fixture's wait for the store's background task.
    ManualClock clock{UTCNow()};
    testing::IAMFixture fx;
    std::shared_ptr<IAMSys> iam;
    testing::SetsDrives drives{1, 4};
    std::shared_ptr<xlSets> sets;
    jwttest::jwksServer idp;
    std::unique_ptr<http::SimpleServer> server;
    std::string host;
    http::Client client;
};

TEST_F(STSServer, WebIdentityCredentialsWorkUntilTheyExpire) {
    const nlohmann::json claims = idpClaims();
    answer a = webIdentity(rs256(claims));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/xml");
    EXPECT_EQ(a.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AssumeRoleWithWebIdentityResponse "
                           "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleWithWebIdentityResult>"
                           "<AssumedRoleUser><Arn></Arn><AssumeRoleId></AssumeRoleId></AssumedRoleUser>"
                           "<Credentials><AccessKeyId>",
                           0),
              0u)
        << a.body;
    EXPECT_EQ(between(a.body, "SubjectFromWebIdentityToken"), "alice@idp");
    EXPECT_EQ(between(a.body, "RequestId"), a.header.Get("X-Amz-Request-Id"));
    EXPECT_FALSE(between(a.body, "RequestId").empty());
    const auth::Credentials cred = credentialsOf(a);
    ASSERT_EQ(cred.AccessKey.size(), 20u);
    ASSERT_EQ(cred.SecretKey.size(), 40u);
    EXPECT_EQ(between(a.body, "Expiration"), TimeJSONText(Time::FromUnix(claims["exp"].get<int64_t>())));

    // The session token verifies under the owner's secret and carries every
    // claim of the identity token, and the new access key.
    nlohmann::json session = sessionClaims(cred.SessionToken);
    EXPECT_EQ(session["accessKey"], cred.AccessKey);
    for (const char* k : {"iss", "sub", "aud", "exp", "iat", "policy", "groups"}) {
        EXPECT_EQ(session[k], claims[k]) << k;
    }
    EXPECT_FALSE(session.contains("sessionPolicy"));

    // The credential signs S3 requests the server accepts.
    answer put = signedSend("PUT", "/photos/hello.txt", cred, serviceS3, "hello");
    EXPECT_EQ(put.status, 200) << put.body;
    answer get = signedSend("GET", "/photos/hello.txt", cred, serviceS3, "");
    EXPECT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(get.body, "hello");
    // Without its token the same keys are refused.
    auth::Credentials noToken = cred;
    noToken.SessionToken.clear();
    EXPECT_EQ(signedSend("GET", "/photos/hello.txt", noToken, serviceS3, "").status, 403);

    // Past the token's expiry the identity store no longer knows the key.
    // The store's clock started with the fixture, before the token was made:
    // it goes to a second past the expiry the token names.
    const Time expiry = Time::FromUnix(claims["exp"].get<int64_t>());
    clock.Advance(expiry.Sub(clock.Now()) + std::chrono::seconds(1));
    answer late = signedSend("GET", "/photos/hello.txt", cred, serviceS3, "");
    EXPECT_EQ(late.status, 403) << late.body;
    EXPECT_EQ(between(late.body, "Code"), "InvalidAccessKeyId");
}

TEST_F(STSServer, ClientGrantsByQueryAndSessionPolicy) {
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})";
    Values q;
    q.Set("Action", "AssumeRoleWithClientGrants");
    q.Set("Version", "2011-06-15");
    q.Set("Token", rs256(idpClaims()));
    q.Set("Policy", policy);
    answer a = send("POST", "/?" + q.Encode(), {}, "");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("<AssumeRoleWithClientGrantsResponse "), std::string::npos);
    EXPECT_EQ(between(a.body, "SubjectFromToken"), "alice@idp");
    const auth::Credentials cred = credentialsOf(a);
    EXPECT_EQ(sessionClaims(cred.SessionToken)["sessionPolicy"], Base64Encode(policy));
    // The session policy narrows the canned one: reading is allowed, writing not.
    ASSERT_FALSE(testing::putText(*sets, "photos", "a.txt", "x").err());
    EXPECT_EQ(signedSend("GET", "/photos/a.txt", cred, serviceS3, "").status, 200);
    EXPECT_EQ(signedSend("PUT", "/photos/b.txt", cred, serviceS3, "y").status, 403);
}

TEST_F(STSServer, RefusedTokens) {
    const auto& k = jwttest::sharedKeys();
    const nlohmann::json claims = idpClaims();
    const std::string n = k.rsa.jwk("rsa1")["n"];
    struct Case {
        std::string name;
        std::string token;
    };
    const Case cases[] = {
        {"HS256 under the published modulus",
         jwttest::signHMAC({{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "rsa1"}}, claims, n)},
        {"HS256 under the owner's secret",
         jwttest::signHMAC({{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "rsa1"}}, claims, kOwner.SecretKey)},
        {"none", jwttest::unsignedToken(claims, "rsa1")},
        {"expired", rs256(idpClaims(-60))},
        // Zero reads as no expiry to the token facility: the credential would never expire.
        {"exp zero", rs256([&] {
             nlohmann::json c = claims;
             c["exp"] = 0;
             return c;
         }())},
        {"empty", ""},
        {"no kid", k.rsa.sign("RS256", "", claims)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSTSError(webIdentity(c.token), 400, "InvalidParameterValue");
    }
    expectSTSError(webIdentity(rs256(claims), Values{{"DurationSeconds", {"899"}}}), 400, "InvalidParameterValue");
    expectSTSError(webIdentity(rs256(claims), Values{{"Version", {"2012-10-17"}}}), 400, "MissingParameter");
    expectSTSError(webIdentity(rs256(claims), Values{{"Action", {"AssumeRole"}}}), 400, "InvalidParameterValue");
    // A token whose policy names nothing the store holds: nothing is stored.
    nlohmann::json unknown = claims;
    unknown["policy"] = "no-such-policy";
    expectSTSError(webIdentity(rs256(unknown)), 500, "InternalError");
    // A token whose policy grants nothing.
    nlohmann::json empty = claims;
    empty["policy"] = "nothing";
    expectSTSError(webIdentity(rs256(empty)), 400, "InvalidParameterValue");
    EXPECT_EQ(idp.fetches.load(), 0) << "no unknown key id came by";
}

TEST_F(STSServer, BadTokensCauseAtMostOneKeySetFetch) {
    const jwttest::keyPair stranger = jwttest::keyPair::EC("P-256");
    std::vector<std::thread> ts;
    std::atomic<int> refused{0};
    for (int i = 0; i < 50; i++) {
        ts.emplace_back([&, i] {
            answer a = webIdentity(stranger.sign("ES256", "kid-" + std::to_string(i), idpClaims()));
            if (a.status == 400) refused++;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(refused.load(), 50);
    EXPECT_LE(idp.fetches.load(), 1);
}

TEST_F(STSServer, TokenActionsBeforeStartUpEnds) {
    tokenValidators.store(nullptr);
    expectSTSError(webIdentity(rs256(idpClaims())), 503, "STSNotInitialized");
    // A configuration without a key-set URL registers no validator.
    tokenValidators.store(getAuthValidators(newServerConfig()));
    expectSTSError(webIdentity(rs256(idpClaims())), 400, "InvalidParameterValue");
}

TEST_F(STSServer, AssumeRole) {
    // The owner, a temporary credential and a request with a token are refused.
    answer owner = assumeRole(kOwner, {});
    expectSTSError(owner, 403, "AccessDenied");
    EXPECT_EQ(between(owner.body, "Message"), "Generating temporary credentials not allowed for this request.");
    EXPECT_NE(owner.body.find("<Type></Type>"), std::string::npos);
    EXPECT_FALSE(between(owner.body, "RequestId").empty());
    EXPECT_EQ(between(owner.body, "RequestId"), owner.header.Get("X-Amz-Request-Id"));

    const int64_t before = UTCNow().Unix();
    answer a = assumeRole(kAlice, {});
    const int64_t after = UTCNow().Unix();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                          "<AssumeRoleResult><AssumedRoleUser>"),
              std::string::npos);
    const auth::Credentials temp = credentialsOf(a);
    nlohmann::json session = sessionClaims(temp.SessionToken);
    EXPECT_EQ(session["policy"], "readonly");
    EXPECT_EQ(session["accessKey"], temp.AccessKey);
    const int64_t exp = session["exp"];
    // An hour from when the server answered, however long that took.
    EXPECT_GE(exp, before + 3600);
    EXPECT_LE(exp, after + 3600);
    // The temporary user may read, not write.
    ASSERT_FALSE(testing::putText(*sets, "photos", "a.txt", "x").err());
    EXPECT_EQ(signedSend("GET", "/photos/a.txt", temp, serviceS3, "").status, 200);
    EXPECT_EQ(signedSend("PUT", "/photos/b.txt", temp, serviceS3, "y").status, 403);
    // It cannot mint another, with or without its token.
    expectSTSError(assumeRole(temp, {}), 403, "AccessDenied");
    auth::Credentials bare = temp;
    bare.SessionToken.clear();
    expectSTSError(assumeRole(bare, {}), 403, "AccessDenied");

    expectSTSError(assumeRole(kAlice, Values{{"DurationSeconds", {"899"}}}), 400, "InvalidParameterValue");
    expectSTSError(assumeRole(kAlice, Values{{"Version", {"2012-10-17"}}}), 400, "MissingParameter");
    expectSTSError(assumeRole(kAlice, Values{{"Action", {"AssumeRoleWithWebIdentity"}}}), 400,
                   "InvalidParameterValue");
    // No policy mapped; a policy that grants nothing.
    expectSTSError(assumeRole(kBob, {}), 400, "InvalidParameterValue");
    expectSTSError(assumeRole(kCarol, {}), 400, "InvalidParameterValue");
    // A signature for another region than the configuration's.
    expectSTSError(assumeRole(kAlice, {}, "eu-west-1"), 400, "AuthorizationHeaderMalformed");
    // The configuration's region holds even where the process-wide value is unset.
    serverRegion.Store("");
    expectSTSError(assumeRole(kAlice, {}, "eu-west-1"), 400, "AuthorizationHeaderMalformed");
    EXPECT_EQ(assumeRole(kAlice, {}).status, 200);
}

// A temporary credential acts for its parent user as the user is now: it
// follows the user's policy changes, stops with the user's disabling or
// removal, presigned URLs included, and a restart changes none of that.
TEST_F(STSServer, AssumeRoleCredentialsFollowTheirParentUser) {
    ASSERT_FALSE(testing::putText(*sets, "photos", "a.txt", "x").err());
    answer a = assumeRole(kAlice, {});
    ASSERT_EQ(a.status, 200) << a.body;
    const auth::Credentials temp = credentialsOf(a);
    EXPECT_EQ(sessionClaims(temp.SessionToken)[std::string(stsParentUserClaim)], kAlice.AccessKey);
    auto presignedRead = [&] {
        http::Request r =
            authtest::presignedV4("GET", "/photos/a.txt", temp, {{"X-Amz-Security-Token", temp.SessionToken}});
        return checkRequestAuthType(Context::Background(), r, "s3:GetObject", "photos", "a.txt");
    };
    auto canRead = [&] { return signedSend("GET", "/photos/a.txt", temp, serviceS3, "").status == 200; };
    auto canWrite = [&] { return signedSend("PUT", "/photos/b.txt", temp, serviceS3, "y").status == 200; };
    EXPECT_TRUE(canRead());
    EXPECT_EQ(presignedRead(), ErrNone);
    EXPECT_FALSE(canWrite());

    ASSERT_FALSE(iam->SetUserPolicy(kAlice.AccessKey, "readwrite"));
    EXPECT_TRUE(canWrite());
    ASSERT_FALSE(iam->SetUserPolicy(kAlice.AccessKey, "readonly"));
    EXPECT_FALSE(canWrite());
    EXPECT_TRUE(canRead());

    ASSERT_FALSE(iam->SetUserStatus(kAlice.AccessKey, "disabled"));
    EXPECT_FALSE(canRead());
    EXPECT_EQ(presignedRead(), ErrAccessDenied);

    // A restarted server loads the same records: still disabled, still refused.
    IAMSys::Options o = fx.options();
    o.clock = &clock;
    std::shared_ptr<IAMSys> restarted = fx.store(o, true);
    setIdentityStore(restarted);
    EXPECT_FALSE(canRead());
    ASSERT_FALSE(restarted->SetUserStatus(kAlice.AccessKey, "enabled"));
    EXPECT_TRUE(canRead());
    EXPECT_EQ(presignedRead(), ErrNone);

    ASSERT_FALSE(restarted->DeleteUser(kAlice.AccessKey));
    EXPECT_FALSE(canRead());
    EXPECT_EQ(presignedRead(), ErrAccessDenied);
    setIdentityStore(iam);
}

TEST_F(STSServer, AssumeRoleSessionPolicy) {
    const std::string head = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/)";
    const std::string tail = R"("]}]})";
    auto policyOf = [&](size_t size) {
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    answer ok = assumeRole(kAlice, Values{{"Policy", {policyOf(2048)}}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(sessionClaims(credentialsOf(ok).SessionToken)["sessionPolicy"], Base64Encode(policyOf(2048)));
    expectSTSError(assumeRole(kAlice, Values{{"Policy", {policyOf(2049)}}}), 400, "InvalidParameterValue");
    expectSTSError(assumeRole(kAlice, Values{{"Policy", {R"({"Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})"}}}),
                   400, "InvalidParameterValue");
    expectSTSError(assumeRole(kAlice, Values{{"Policy", {"not json"}}}), 400, "InvalidParameterValue");
}

// The other nodes are told of each new temporary user, as one they load
// from the store; a refused request tells nobody.
TEST_F(STSServer, NewTemporaryUserIsAnnouncedToPeers) {
    testing::PeerNode node;
    auto peers = newAdminPeerNotifier(
        std::make_shared<peerFanOut>(std::vector<std::shared_ptr<peerRESTClient>>{node.client()}));
    std::mutex mu;
    std::vector<std::string> told;
    std::vector<adminPeerErr> errs;
    setSTSTempUserAnnouncer([&](const Context&, const std::string& accessKey) {
        auto e = peers->LoadUser(accessKey, true);
        std::lock_guard<std::mutex> l(mu);
        told.push_back(accessKey);
        errs.insert(errs.end(), e.begin(), e.end());
    });
    answer a = assumeRole(kAlice, {});
    expectSTSError(assumeRole(kBob, {}), 400, "InvalidParameterValue");
    setSTSTempUserAnnouncer(nullptr);
    ASSERT_EQ(a.status, 200) << a.body;
    const auth::Credentials temp = credentialsOf(a);

    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(told, std::vector<std::string>{temp.AccessKey});
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].Host, node.Addr());
    EXPECT_FALSE(errs[0].Err) << errs[0].Err.Message();
}

TEST_F(STSServer, Routing) {
    // The query form without its token is no STS request: the S3 routes answer.
    answer noToken = send("POST", "/?Action=AssumeRoleWithWebIdentity&Version=2011-06-15", {}, "");
    EXPECT_EQ(noToken.body.find("<ErrorResponse"), std::string::npos) << noToken.body;
    // With an empty token it reaches the action, whose validator refuses it.
    expectSTSError(send("POST", "/?Action=AssumeRoleWithWebIdentity&Version=2011-06-15&WebIdentityToken=", {}, ""),
                   400, "InvalidParameterValue");
    // A form POST to a bucket path is STS too.
    Values f;
    f.Set("Action", "AssumeRoleWithWebIdentity");
    f.Set("Version", "2011-06-15");
    f.Set("WebIdentityToken", rs256(idpClaims()));
    EXPECT_EQ(send("POST", "/photos", formHeader(), f.Encode()).status, 200);
    // A form body past 1 MiB is refused unread.
    f.Set("Padding", std::string(maxSTSFormSize, 'x'));
    expectSTSError(send("POST", "/", formHeader(), f.Encode()), 400, "InvalidParameterValue");
}

}  // namespace
}  // namespace vorex
