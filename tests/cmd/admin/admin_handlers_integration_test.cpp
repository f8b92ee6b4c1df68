// The admin API over loopback: the version route and the request checks, the
// configuration routes with sealed documents and values, the user and
// canned-policy routes, and an IAM user made through them using the S3 API.
#include <gtest/gtest.h>

#include <mutex>

#include "base/encoding.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/admin/admin_peers.h"
#include "cmd/admin/admin_test_client.h"
#include "cmd/config/config_settings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex::admintest {
namespace {

// Records what peers were told; each call answers one failing peer.
struct recordingPeers : adminPeerNotifier {
    // Guards calls. note appends under it and peerCalls copies under it, because a handler may
    // notify on another thread than the one the test reads from.
    std::mutex mu;
    // Kept in order of arrival, duplicates included; tests compare the whole list, so one
    // notification too many or too few fails them.
    std::vector<std::string> calls;
    // Shared by the overrides: stores the text, then reports a failed peer. The routes are still
    // expected to answer 200, so a peer's failure must not turn a finished change into an error.
    std::vector<adminPeerErr> note(std::string c) {
        std::lock_guard l(mu);
        calls.push_back(std::move(c));
        return {{"peer-1:9000", Error::New("peer down")}};
    }
    // The suffix marks temporary users. The expected lists hold plain "LoadUser bobkey", so a call
    // with temp set would not match them.
    std::vector<adminPeerErr> LoadUser(const std::string& k, bool temp) override {
        return note("LoadUser " + k + (temp ? " temp" : ""));
    }
    std::vector<adminPeerErr> DeleteUser(const std::string& k) override { return note("DeleteUser " + k); }
    std::vector<adminPeerErr> LoadPolicy(const std::string& n) override { return note("LoadPolicy " + n); }
    std::vector<adminPeerErr> DeletePolicy(const std::string& n) override {
        return note("DeletePolicy " + n);
    }
};

// Adds to AdminServer a recording peer notifier and helpers that seal request bodies and open
// sealed answers with the owner's secret.
class AdminAPI : public AdminServer {
protected:
    void SetUp() override {
        AdminServer::SetUp();
        setAdminPeerNotifier(peers);
    }
    // The two flags are global state. Clearing them here keeps a test that stops early at a failed
    // ASSERT from passing its setting on to the next one.
    void TearDown() override {
        setAdminPeerNotifier(nullptr);
        wormEnabled = false;
        credentialsFromEnv = false;
        AdminServer::TearDown();
    }
    // An empty password stands for the owner's secret. Passing another one produces a well-formed
    // sealed body that the server cannot open.
    answer putConfig(const std::string& plain, const std::string& password = "") {
        return Do("PUT", "/vorex/admin/v1/config",
                  sendOpts().Body(seal(password.empty() ? ownerSecret : password, plain)));
    }
    // Parsing with exceptions off turns a body that did not open into a discarded value, not a
    // throw. Callers therefore check is_object before they use the document.
    nlohmann::json getConfig() {
        answer a = Do("GET", "/vorex/admin/v1/config");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
        return nlohmann::json::parse(unseal(ownerSecret, a.body), nullptr, false);
    }
    // As in getConfig, a failed parse gives a discarded value; contains is then false, so the
    // caller's check fails without an exception.
    nlohmann::json listUsers() {
        answer a = Do("GET", "/vorex/admin/v1/list-users");
        EXPECT_EQ(a.status, 200);
        return nlohmann::json::parse(unseal(ownerSecret, a.body), nullptr, false);
    }
    // Returns a copy taken under the lock, so the caller can compare it while nothing is held.
    std::vector<std::string> peerCalls() {
        std::lock_guard l(peers->mu);
        return peers->calls;
    }

    // The fixture and the notifier slot share this object, so the recorded calls stay readable
    // through the fixture. It is built with the fixture, before SetUp installs it.
    std::shared_ptr<recordingPeers> peers = std::make_shared<recordingPeers>();
};

TEST_F(AdminAPI, VersionAndTheRequestChecks) {
    answer v = Do("GET", "/vorex/admin/version");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, R"({"version":"1"})");
    EXPECT_EQ(v.header.Get("Content-Type"), "application/json");

    // Not the owner's V4 header signature over a signed payload: refused, as JSON.
    struct refusal {
        std::string name;
        sendOpts o;
    };
    // Each case changes one thing about the request that was just answered with 200, so that one
    // change must cause the refusal.
    for (const refusal& c : std::vector<refusal>{
             {"unsigned", sendOpts().Unsigned()},
             {"IAM user", sendOpts().Cred(authtest::kAlice)},
             {"unsigned payload", sendOpts().Payload("UNSIGNED-PAYLOAD")},
         }) {
        answer a = Do("GET", "/vorex/admin/version", c.o);
        EXPECT_EQ(a.status, 403) << c.name;
        EXPECT_EQ(a.code(), "AccessDenied") << c.name << a.body;
        EXPECT_EQ(a.header.Get("Content-Type"), "application/json") << c.name;
    }

    // A presigned request, even the owner's, is no admin request.
    utiltest::FakeResponseWriter pw;
    // A presigned request carries its signature in the query instead of a header. It goes straight
    // to the handler with a fake writer, without the Do helper.
    http::Request presigned = authtest::presignedV4("GET", "/vorex/admin/version", sigtest::kOwner);
    handler(pw, presigned);
    EXPECT_EQ(pw.status, 403);
    // The search text has no space after the colon, so it also relies on the error being written
    // as compact JSON.
    EXPECT_NE(pw.body.find(R"("Code":"AccessDenied")"), std::string::npos) << pw.body;

    // Unknown paths, a missing query parameter, heal routes outside erasure
    // mode and a known path with another method: 405 as JSON.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/vorex/admin/v1/no-such-route"},
             {"PUT", "/vorex/admin/v1/add-user"},
             {"GET", "/vorex/admin/v1/performance"},
             {"POST", "/vorex/admin/v1/heal/"},
             {"POST", "/vorex/admin/v1/config"},
         }) {
        answer a = Do(method, target);
        EXPECT_EQ(a.status, 405) << target;
        EXPECT_EQ(a.code(), "MethodNotAllowed") << target << a.body;
        // Resource is the path alone, without a query. For a target that has no '?', find returns
        // npos and substr yields the whole string.
        EXPECT_EQ(a.json()["Resource"], target.substr(0, target.find('?'))) << target;
    }
    // An empty perfType still matches its route: the handler refuses the type.
    answer emptyType = Do("GET", "/vorex/admin/v1/performance?perfType=");
    EXPECT_EQ(emptyType.status, 405);
    EXPECT_EQ(emptyType.code(), "MethodNotAllowed");
    // A known perfType on the same route succeeds, which shows that the 405 above comes from the
    // value and not from the path.
    EXPECT_EQ(Do("GET", "/vorex/admin/v1/performance?perfType=mem").status, 200);

    // Before the object layer is published every admin route answers 503.
    setObjectLayer(nullptr);
    answer early = Do("GET", "/vorex/admin/version");
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(early.code(), "XVorexServerNotInitialized");
    EXPECT_EQ(Do("GET", "/vorex/admin/v1/list-users").status, 503);
    // Puts the layer back, so that teardown does not run against a server without one.
    setObjectLayer(sets);
}

TEST_F(AdminAPI, ConfigDownloadUploadAndBackup) {
    nlohmann::json cfg = getConfig();
    // Stops here if the answer did not open or parse, since the steps below index into the
    // document.
    ASSERT_TRUE(cfg.is_object());
    EXPECT_EQ(cfg, stored());
    EXPECT_EQ(cfg["region"], sigtest::kRegion);

    cfg["region"] = "eu-north-7";
    answer put = putConfig(cfg.dump());
    EXPECT_EQ(put.status, 200) << put.body;
    // Success is a bare 200: no body, and so no Content-Type either.
    EXPECT_EQ(put.body, "");
    EXPECT_FALSE(put.header.Has("Content-Type"));
    // The change is checked twice, through the download route and in the stored document, so
    // neither a stale answer nor a missing write can pass.
    EXPECT_EQ(getConfig()["region"], "eu-north-7");
    EXPECT_EQ(stored()["region"], "eu-north-7");
    // The previous document is kept beside it.
    EXPECT_EQ(stored(std::string(configBackupFile))["region"], sigtest::kRegion);
}

TEST_F(AdminAPI, ConfigUploadRefusalsLeaveTheStoredDocument) {
    // The raw text is kept, not the parsed document, so the comparison at the end also notices a
    // rewrite that changes only the formatting.
    const std::string before = storedText(std::string(configFile));
    nlohmann::json cfg = stored();

    // Too large by one byte, and no length at all.
    answer big = Do("PUT", "/vorex/admin/v1/config", sendOpts().Body(std::string(262273, 'x')));
    // The body is plain 'x' characters, 262272 + 1 of them, and was never sealed. A body that does
    // not open gets the bad JSON code, so this answer shows that the size is checked first.
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.code(), "XVorexAdminConfigTooLarge");
    EXPECT_EQ(big.json()["Message"],
              "Configuration data provided exceeds the allowed maximum of 262272 bytes");
    // The document is valid and correctly sealed, so the missing length is the only reason to
    // refuse it. An unknown length is treated like one over the limit.
    answer chunked =
        Do("PUT", "/vorex/admin/v1/config", sendOpts().Body(seal(ownerSecret, cfg.dump())).Chunked());
    EXPECT_EQ(chunked.code(), "XVorexAdminConfigTooLarge");

    const std::string badJSONText = "JSON configuration provided is of incorrect format";
    // Sealed with another secret, the body cannot be opened. The caller gets the same code and
    // message as for malformed JSON.
    answer other = putConfig(cfg.dump(), "another-secret-1234");
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(other.code(), "XVorexAdminConfigBadJSON");
    EXPECT_EQ(other.json()["Message"], badJSONText);

    std::string dup = cfg.dump();
    // Position 1 is just after the opening brace, so the text starts {"region":"x", and the real
    // region follows later. A parser that silently kept one of the two values would accept it, so
    // duplicates need their own check.
    dup.insert(1, R"("region":"x",)");
    answer dupAnswer = putConfig(dup);
    EXPECT_EQ(dupAnswer.code(), "XVorexAdminConfigBadJSON");
    EXPECT_EQ(dupAnswer.json()["Message"], badJSONText);

    // Works on a copy, so cfg stays valid for the later cases. Here the message names the reason
    // instead of the general text.
    nlohmann::json wrongVersion = cfg;
    wrongVersion["version"] = "32";
    answer ver = putConfig(wrongVersion.dump());
    EXPECT_EQ(ver.code(), "XVorexAdminConfigBadJSON");
    EXPECT_NE(ver.json()["Message"].get<std::string>().find("version mismatch"), std::string::npos)
        << ver.body;

    answer notJSON = putConfig("not json");
    EXPECT_EQ(notJSON.code(), "XVorexAdminConfigBadJSON");

    // With the owner's credentials from the environment the document must carry them.
    credentialsFromEnv = true;
    nlohmann::json otherCred = cfg;
    // Only the secret differs from the stored document, so the comparison has to cover the secret
    // and not just the access key.
    otherCred["credential"]["secretKey"] = "someone-elses-secret";
    answer mismatch = putConfig(otherCred.dump());
    EXPECT_EQ(mismatch.status, 503);
    EXPECT_EQ(mismatch.code(), "XVorexAdminCredentialsMismatch");
    // Must be off again before the next case, so that the 405 there can be put down to wormEnabled
    // alone.
    credentialsFromEnv = false;

    wormEnabled = true;
    // This sends the stored document unchanged. Even an upload that would alter nothing is refused
    // in this mode, for the whole document and for single keys alike.
    EXPECT_EQ(putConfig(cfg.dump()).status, 405);
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/config-keys?region=" + Base64Encode(seal(ownerSecret, "x"))).status,
              405);
    wormEnabled = false;

    // One comparison covers all the refusals above: none of them may have written, not even
    // partly.
    EXPECT_EQ(storedText(std::string(configFile)), before);
}

TEST_F(AdminAPI, ConfigKeys) {
    // The query names keys without values, and dots separate the levels. notify.webhook.1.enable
    // comes back as nested objects in which "1" is an object key, not an array index. An unknown
    // key yields null at its place and does not fail the request.
    answer got = Do("GET", "/vorex/admin/v1/config-keys?region&notify.webhook.1.enable&no.such.key");
    ASSERT_EQ(got.status, 200);
    auto keys = nlohmann::json::parse(unseal(ownerSecret, got.body), nullptr, false);
    EXPECT_EQ(
        keys,
        nlohmann::json::parse(
            R"({"notify":{"webhook":{"1":{"enable":false}}},"region":"us-east-1","no":{"such":{"key":null}}})"));

    // A value is sealed, then Base64 encoded, then query escaped. The last step matters because
    // Base64 can contain '+', which a query reads as a space. The key is inserted as it is, so it
    // must be free of characters that have a meaning in a query.
    auto setKey = [&](const std::string& key, const std::string& value) {
        return Do("PUT", "/vorex/admin/v1/config-keys?" + key + "=" +
                             QueryEscape(Base64Encode(seal(ownerSecret, value))));
    };
    // Booleans have a fixed set of spellings: "1", "0" and "T" are taken below, "yes" is not, and
    // the stored flag stays false.
    answer yes = setKey("notify.webhook.1.enable", "yes");
    EXPECT_EQ(yes.code(), "XVorexAdminConfigBadJSON");
    EXPECT_FALSE(stored()["notify"]["webhook"]["1"]["enable"].get<bool>());

    // An enabled webhook needs its endpoint: checked like a whole document.
    answer noEndpoint = setKey("notify.webhook.1.enable", "1");
    // The complaint is about the endpoint, so "1" was understood as true and the refusal came from
    // validating the resulting configuration.
    EXPECT_EQ(noEndpoint.code(), "XVorexAdminConfigBadJSON");
    EXPECT_EQ(noEndpoint.json()["Message"], "webhook: endpoint empty");
    answer off = setKey("logger.console.enabled", "0");
    EXPECT_EQ(off.status, 200) << off.body;
    EXPECT_FALSE(stored()["logger"]["console"]["enabled"].get<bool>());
    // Switching the flag back on shows that the write above took effect and that "T" is read as
    // true.
    EXPECT_EQ(setKey("logger.console.enabled", "T").status, 200);
    EXPECT_TRUE(stored()["logger"]["console"]["enabled"].get<bool>());
    answer region = setKey("region", "ap-south-9");
    EXPECT_EQ(region.status, 200) << region.body;
    EXPECT_EQ(stored()["region"], "ap-south-9");
    // The logger writes before this one left the region alone, so the document saved ahead of the
    // region change still has the original value.
    EXPECT_EQ(stored(std::string(configBackupFile))["region"], sigtest::kRegion);

    // The query decodes to "%%%", which is not Base64, so this fails before there is anything to
    // unseal.
    answer notBase64 = Do("PUT", "/vorex/admin/v1/config-keys?region=%25%25%25");
    EXPECT_EQ(notBase64.code(), "XVorexAdminConfigBadJSON");
    answer wrongPassword = Do("PUT", "/vorex/admin/v1/config-keys?region=" +
                                         QueryEscape(Base64Encode(seal("another-secret-1234", "x"))));
    EXPECT_EQ(wrongPassword.code(), "XVorexAdminConfigBadJSON");
    // Still the last accepted value: neither of the two refused writes reached the store.
    EXPECT_EQ(stored()["region"], "ap-south-9");
}

TEST_F(AdminAPI, UsersThroughTheAdminAPIUseTheS3API) {
    // The object is written directly to the object layer, so reading it later depends only on
    // bob's own rights.
    ASSERT_TRUE(testing::putText(*sets, "photos", "cat.jpg", "meow").ok());
    // The same key and secret are sent in the add-user body below; they have to agree, or bob's
    // signatures would not verify.
    const auth::Credentials bob = *auth::CreateCredentials("bobkey", "bob-secret-5678");

    answer add =
        Do("PUT", "/vorex/admin/v1/add-user?accessKey=bobkey",
           sendOpts().Body(seal(ownerSecret, R"({"secretKey":"bob-secret-5678","status":"enabled"})")));
    EXPECT_EQ(add.status, 200) << add.body;
    nlohmann::json users = listUsers();
    ASSERT_TRUE(users.contains("bobkey")) << users.dump();
    EXPECT_EQ(users["bobkey"]["status"], "enabled");
    // Goes over the whole list, not just bob: a secret must not appear in the listing for any
    // user.
    for (const auto& [key, u] : users.items()) EXPECT_FALSE(u.contains("secretKey")) << key;

    answer mapped = Do("PUT", "/vorex/admin/v1/set-user-policy?accessKey=bobkey&name=readonly");
    EXPECT_EQ(mapped.status, 200) << mapped.body;
    EXPECT_EQ(listUsers()["bobkey"]["policyName"], "readonly");

    // The mapped policy applies to the very next request: readonly lets bob fetch the object but
    // not store one.
    EXPECT_EQ(Do("GET", "/photos/cat.jpg", sendOpts().Cred(bob)).status, 200);
    answer put = Do("PUT", "/photos/dog.jpg", sendOpts().Body("woof").Cred(bob));
    EXPECT_EQ(put.status, 403) << put.body;

    // The status is compared with case, so "Enabled" is an invalid argument and bob's state stays
    // as it was.
    answer capital = Do("PUT", "/vorex/admin/v1/set-user-status?accessKey=bobkey&status=Enabled");
    EXPECT_EQ(capital.code(), "XVorexAdminInvalidArgument");
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/set-user-status?accessKey=bobkey&status=disabled").status, 200);
    // This same request succeeded before the status change, so disabling acts at once on
    // credentials that are otherwise still valid.
    EXPECT_EQ(Do("GET", "/photos/cat.jpg", sendOpts().Cred(bob)).status, 403);

    EXPECT_EQ(Do("DELETE", "/vorex/admin/v1/remove-user?accessKey=bobkey").status, 200);
    EXPECT_FALSE(listUsers().contains("bobkey"));
    // The three LoadUser calls come from adding bob, mapping the policy and disabling him. The
    // refused "Enabled" request adds none, so peers hear only of changes that were made.
    EXPECT_EQ(peerCalls(), (std::vector<std::string>{"LoadUser bobkey", "LoadUser bobkey", "LoadUser bobkey",
                                                     "DeleteUser bobkey"}));
}

TEST_F(AdminAPI, UserRefusals) {
    struct refusal {
        std::string target;
        std::string body;  // sealed unless empty
        int status;
        // Left empty where only the status is checked.
        std::string code;
    };
    const std::string good = R"({"secretKey":"carol-secret-1","status":"enabled"})";
    // Most cases spoil a single input so that the code points to its cause. alicekey exists and
    // lacks only the policy; nosuchuser comes with a valid policy. An empty access key still
    // reaches the handler and is an invalid argument, while the two-character "ab" is an invalid
    // access key.
    for (const refusal& c : std::vector<refusal>{
             {"/vorex/admin/v1/add-user?accessKey=ownerkey0001", good, 409, "XVorexInvalidIAMCredentials"},
             {"/vorex/admin/v1/add-user?accessKey=ab", good, 400, "XVorexAdminInvalidAccessKey"},
             {"/vorex/admin/v1/add-user?accessKey=carol", R"({"secretKey":"short","status":"enabled"})", 400,
              "XVorexAdminInvalidSecretKey"},
             // Refused by the request check of the middleware already.
             {"/vorex/admin/v1/add-user?accessKey=..", good, 400, ""},
             {"/vorex/admin/v1/add-user?accessKey=a%2Fb%2Fc", good, 400, "XVorexAdminInvalidArgument"},
             {"/vorex/admin/v1/add-user?accessKey=a%5Cbc", good, 400, "XVorexAdminInvalidArgument"},
             {"/vorex/admin/v1/add-user?accessKey=ab%01cd", good, 400, "XVorexAdminInvalidArgument"},
             // A line feed does not match the route's parameter.
             {"/vorex/admin/v1/add-user?accessKey=ab%0Acd", good, 405, "MethodNotAllowed"},
             {"/vorex/admin/v1/add-user?accessKey=", good, 400, "XVorexAdminInvalidArgument"},
             {"/vorex/admin/v1/add-user?accessKey=carol", "[1,2]", 400, "XVorexAdminConfigBadJSON"},
             {"/vorex/admin/v1/set-user-status?accessKey=ownerkey0001&status=enabled", "", 400,
              "InvalidRequest"},
             {"/vorex/admin/v1/set-user-policy?accessKey=ownerkey0001&name=readonly", "", 400,
              "InvalidRequest"},
             {"/vorex/admin/v1/set-user-policy?accessKey=alicekey&name=nosuchpolicy", "", 404,
              "XVorexAdminNoSuchPolicy"},
             {"/vorex/admin/v1/set-user-policy?accessKey=nosuchuser&name=readonly", "", 404,
              "XVorexAdminNoSuchUser"},
             {"/vorex/admin/v1/set-user-status?accessKey=nosuchuser&status=enabled", "", 404,
              "XVorexAdminNoSuchUser"},
         }) {
        // An empty body is sent as zero bytes. Sealing it would produce a non-empty body, which is
        // not what the routes taking only query parameters should receive here.
        answer a = Do("PUT", c.target, sendOpts().Body(c.body.empty() ? "" : seal(ownerSecret, c.body)));
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        if (!c.code.empty()) {
            EXPECT_EQ(a.code(), c.code) << c.target << " " << a.body;
        }
    }
    // An empty body passes the size check and does not open.
    answer empty = Do("PUT", "/vorex/admin/v1/add-user?accessKey=carol");
    EXPECT_EQ(empty.code(), "XVorexAdminConfigBadJSON");
    answer big =
        Do("PUT", "/vorex/admin/v1/add-user?accessKey=carol", sendOpts().Body(std::string(262273, 'x')));
    // As with the configuration upload, the body is not sealed, so the size must be checked before
    // any attempt to open it.
    EXPECT_EQ(big.code(), "XVorexAdminConfigTooLarge");
    // Nothing was stored and no peer was told.
    nlohmann::json users = listUsers();
    // The one user left was there before the test began, so neither carol nor any of the malformed
    // names was added.
    EXPECT_EQ(users.size(), 1u) << users.dump();
    EXPECT_TRUE(peerCalls().empty());

    wormEnabled = true;
    // The same sealed body would be acceptable for carol otherwise. Adding and removing are both
    // refused in this mode, while the two listing routes below keep working.
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/add-user?accessKey=carol", sendOpts().Body(seal(ownerSecret, good)))
                  .status,
              405);
    EXPECT_EQ(Do("DELETE", "/vorex/admin/v1/remove-user?accessKey=alicekey").status, 405);
    EXPECT_EQ(Do("GET", "/vorex/admin/v1/list-users").status, 200);
    EXPECT_EQ(Do("GET", "/vorex/admin/v1/list-canned-policies").status, 200);
}

TEST_F(AdminAPI, CannedPolicies) {
    const std::string doc =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})";
    // Unlike the user and configuration bodies, a policy document is sent as plain JSON, so none
    // of the uploads here are sealed.
    answer add = Do("PUT", "/vorex/admin/v1/add-canned-policy?name=photoread", sendOpts().Body(doc));
    EXPECT_EQ(add.status, 200) << add.body;
    answer list = Do("GET", "/vorex/admin/v1/list-canned-policies");
    EXPECT_EQ(list.status, 200);
    // Must stop the test on an empty body, because back() on an empty string is undefined.
    ASSERT_FALSE(list.body.empty());
    EXPECT_EQ(list.body.back(), '\n');
    auto j = list.json();
    ASSERT_TRUE(j.contains("photoread")) << list.body;
    // The listing maps each name to the Base64 text of its policy document, so a value has to be
    // decoded before it can be parsed.
    auto decoded = Base64Decode(j["photoread"].get<std::string>());
    ASSERT_TRUE(decoded.ok());
    auto back = nlohmann::json::parse(std::string(decoded->begin(), decoded->end()), nullptr, false);
    EXPECT_EQ(back["Statement"][0]["Effect"], "Allow");

    // Exactly the largest size passes the size check (and then is parsed); one more does not.
    std::string padded = doc;
    // Trailing spaces are legal JSON whitespace, so the padded text stays a valid policy at
    // exactly maxCannedPolicySize bytes. doc must be shorter than that limit, or the unsigned
    // subtraction would wrap round to a huge count.
    padded.append(size_t(maxCannedPolicySize) - doc.size(), ' ');
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/add-canned-policy?name=padded", sendOpts().Body(padded)).status,
              200);
    answer tooBig = Do("PUT", "/vorex/admin/v1/add-canned-policy?name=padded", sendOpts().Body(padded + " "));
    EXPECT_EQ(tooBig.code(), "EntityTooLarge");
    // A request without a body and a chunked one get the same code. Here a missing length has its
    // own error, whereas the configuration upload reports it as too large.
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/add-canned-policy?name=x", {}).code(), "MissingContentLength");
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/add-canned-policy?name=x", sendOpts().Body(doc).Chunked()).code(),
              "MissingContentLength");
    nlohmann::json noVersion = nlohmann::json::parse(doc);
    // Everything else in the document stays valid, so the missing Version alone makes it
    // malformed.
    noVersion.erase("Version");
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/add-canned-policy?name=x", sendOpts().Body(noVersion.dump())).code(),
              "MalformedPolicy");
    // %2F decodes to a slash, so the name arrives as a/b and is refused although the document is
    // good.
    EXPECT_EQ(Do("PUT", "/vorex/admin/v1/add-canned-policy?name=a%2Fb", sendOpts().Body(doc)).code(),
              "XVorexAdminInvalidArgument");

    EXPECT_EQ(Do("DELETE", "/vorex/admin/v1/remove-canned-policy?name=photoread").status, 200);
    EXPECT_FALSE(Do("GET", "/vorex/admin/v1/list-canned-policies").json().contains("photoread"));
    // "padded" appears once, for the upload of exactly the limit; the oversized retry and the
    // refused names x and a/b told no peer.
    EXPECT_EQ(peerCalls(), (std::vector<std::string>{"LoadPolicy photoread", "LoadPolicy padded",
                                                     "DeletePolicy photoread"}));
}

}  // namespace
}  // namespace vorex::admintest
