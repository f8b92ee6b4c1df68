/*
 * Sends JSON-RPC calls through the registered web routes and checks login, tokens, server facts
 * and the refusals around changing keys. The fixture sets the owner and marks the keys as coming
 * from the environment, then registers the routes on its own router. A test usually logs in first
 * and passes the returned token to later calls. No object layer is available, so methods that need
 * storage must answer that the server is not initialized. Both credential globals are put back to
 * empty and false afterwards.
 */
#include "cmd/web/web_handlers.h"

#include <gtest/gtest.h>

#include <set>

#include "base/http/router.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/web_token.h"
#include "cmd/config/config_settings.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/web/web_router.h"

namespace vorex {
namespace {

// Units are powers of 1000, with one decimal below ten units and none from there up: 1536 gives
// 1.5 kB and 12345678 gives 12 MB. 9950 sits on the edge, where 9.95 must come out as 10 kB and
// not 10.0 kB. Plain bytes have no decimals.
TEST(WebServerInfo, HumanSizes) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},        {9, "9 B"},          {999, "999 B"},       {1536, "1.5 kB"},
        {10500, "10 kB"},  {12345678, "12 MB"}, {9950, "10 kB"},    {1000000000000, "1.0 TB"},
    };
    for (const auto& [size, want] : cases) EXPECT_EQ(humanBytes(size), want) << size;
}

// The browser's routes over a process whose owner keys come from the
// environment (as a test sets them), with no object layer published.
class WebService : public ::testing::Test {
protected:
    void SetUp() override {
        ownerCredential.store(std::make_shared<const auth::Credentials>(owner_));
        credentialsFromEnv = true;
        // registerWebRouter returns an error that tests true when set, so false here means
        // success.
        ASSERT_FALSE(registerWebRouter(router_));
    }
    void TearDown() override {
        ownerCredential.store(std::make_shared<const auth::Credentials>());
        credentialsFromEnv = false;
    }

    // Wraps the method and params in a JSON-RPC 2.0 request and returns the whole parsed answer,
    // so callers can look at either "result" or "error". An empty token sends no Authorization
    // header.
    nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& token = "") {
        const std::string body = nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
        http::Request r = utiltest::bodyRequest(body, static_cast<int64_t>(body.size()));
        r.Method = "POST";
        r.URL.Path = "/vorex/webrpc";
        r.Header.Set("Content-Type", "application/json");
        if (!token.empty()) r.Header.Set("Authorization", "bearer " + token);
        utiltest::FakeResponseWriter w;
        router_.ServeHTTP(w, r);
        // Refused calls are answered with 200 as well; the failure is found only in the "error"
        // member.
        EXPECT_EQ(w.status, 200) << w.body;
        return nlohmann::json::parse(w.body);
    }
    std::string login() {
        auto doc = call("Web.Login", {{"username", owner_.AccessKey}, {"password", owner_.SecretKey}});
        return doc["result"]["token"].get<std::string>();
    }

    const auth::Credentials owner_{"webowner", "web-owner-secret", Time{}, "", "enabled"};
    http::Router router_;
};

TEST_F(WebService, LoginGivesADayLongOwnerToken) {
    // Taken before the login, so the expiry cannot be earlier than this time plus 24 hours. The
    // upper bound allows 60 seconds for a slow run.
    const Time before = UTCNow();
    const std::string token = login();
    auto parsed = parseJWTWithClaims(token, currentTokenContext());
    ASSERT_TRUE(parsed.ok()) << parsed.err().Message();
    EXPECT_EQ(parsed->claims.Subject, "webowner");
    const int64_t want = before.Add(std::chrono::hours(24)).Unix();
    EXPECT_GE(parsed->claims.ExpiresAt, want);
    EXPECT_LE(parsed->claims.ExpiresAt, want + 60);

    // Params are sent here as an array holding one object, while login sends a bare object; both
    // forms must be accepted.
    auto info = call("Web.ServerInfo", nlohmann::json::array({nlohmann::json::object()}), token);
    EXPECT_EQ(info["result"]["uiVersion"], browserUIVersion);
    EXPECT_EQ(info["result"]["VorexUserInfo"]["isIAMUser"], false);
    const std::vector<std::string> keys = {"isDistXL", "isXL", "isBrowserEnabled", "isWorm", "isEnvBrowser",
                                           "isEnvCreds", "isEnvRegion", "isSSL", "serverRegion"};
    std::vector<std::string> got;
    for (auto it = info["result"]["VorexGlobalInfo"].begin(); it != info["result"]["VorexGlobalInfo"].end(); ++it)
        got.push_back(it.key());
    // Sorting both lists makes the comparison independent of key order, yet a missing or an extra
    // key still fails it.
    std::sort(got.begin(), got.end());
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
}

TEST_F(WebService, ExpiredTamperedAndMissingTokensAreRefused) {
    TokenContext past = currentTokenContext();
    // The token is signed as if the time were 48 hours ago, so its lifetime has run out while its
    // signature stays valid.
    past.now = UTCNow().Add(-std::chrono::hours(48));
    auto expired = authenticateJWTUsers(owner_.AccessKey, owner_.SecretKey, webLoginTokenLifetime, past);
    ASSERT_TRUE(expired.ok());
    // The signature's first character: its last may carry only padding bits.
    std::string tampered = login();
    // The signature is the part of a token after its last dot.
    const size_t sig = tampered.rfind('.') + 1;
    // Picks a letter that differs from the present one, so the token is changed in every run.
    tampered[sig] = tampered[sig] == 'A' ? 'B' : 'A';
    // The empty string stands for the missing token, since call then leaves the header out.
    for (const std::string& token : {*expired, tampered, std::string()}) {
        auto doc = call("Web.ServerInfo", nullptr, token);
        ASSERT_TRUE(doc.contains("error")) << doc.dump();
        EXPECT_FALSE(doc.contains("result"));
        EXPECT_EQ(doc["error"]["code"], 0);
    }
}

TEST_F(WebService, LoginRefusalsDoNotTellAWrongUserFromAWrongSecret) {
    auto wrongSecret = call("Web.Login", {{"username", "webowner"}, {"password", "not-the-secret"}});
    auto unknownUser = call("Web.Login", {{"username", "somebody"}, {"password", "not-the-secret"}});
    // The whole error objects are compared, so a difference in code or data would also give away
    // which user names exist.
    EXPECT_EQ(wrongSecret["error"], unknownUser["error"]);
    EXPECT_EQ(wrongSecret["error"]["message"], "Authentication failed, check your access credentials");
    // A two-letter name is turned down for its length, with its own message, which tells nothing
    // about existing users.
    EXPECT_EQ(call("Web.Login", {{"username", "ab"}, {"password", "whatever1"}})["error"]["message"],
              "access key must be minimum 3 or more characters long");
}

TEST_F(WebService, OwnerOnlyAndStorageMethods) {
    const std::string token = login();
    // Collects the keys of both rounds; a repeated key would leave the set with one entry.
    std::set<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        auto rep = call("Web.GenerateAuth", nullptr, token)["result"];
        const std::string key = rep["accessKey"];
        EXPECT_EQ(key.size(), 20u);
        // Finding no character outside this alphabet means the key is made only of digits and
        // capital letters.
        EXPECT_EQ(key.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << key;
        EXPECT_EQ(rep["secretKey"].get<std::string>().size(), 40u);
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 2u);
    // No object layer is published in this process.
    EXPECT_EQ(call("Web.StorageInfo", nullptr, token)["error"]["message"], "Server not initialized, please try again");
    auto url = call("Web.CreateURLToken", nullptr, token)["result"]["token"].get<std::string>();
    auto parsed = parseJWTWithClaims(url, currentTokenContext());
    ASSERT_TRUE(parsed.ok());
    // The bound is 61 seconds from the time of this check, so a URL token is far shorter lived
    // than the day given at login.
    EXPECT_LE(parsed->claims.ExpiresAt, UTCNow().Add(std::chrono::seconds(61)).Unix());
}

// The refusals are met one at a time, each call removing the obstacle that stopped the one before,
// until only the lack of storage is left.
TEST_F(WebService, SetAuthRefusals) {
    const std::string token = login();
    const nlohmann::json right = {{"currentAccessKey", "webowner"}, {"currentSecretKey", "web-owner-secret"},
                                  {"newAccessKey", "newowner"}, {"newSecretKey", "new-owner-secret"}};
    // Keys from the environment cannot change.
    EXPECT_EQ(call("Web.SetAuth", right, token)["error"]["message"], "Changing access key and secret key not allowed");

    // Lifts the environment rule so that the following calls reach the checks on the keys
    // themselves.
    credentialsFromEnv = false;
    nlohmann::json wrong = right;
    // Differs from the right secret only in the case of its last letter, so the comparison must be
    // exact.
    wrong["currentSecretKey"] = "web-owner-secreT";
    auto doc = call("Web.SetAuth", wrong, token);
    // This refusal carries codeServerError, unlike the token failures above, which carry 0.
    EXPECT_EQ(doc["error"]["code"], jsonrpc::codeServerError);
    EXPECT_EQ(doc["error"]["message"], "Current access key or secret key is incorrect");
    nlohmann::json shortSecret = right;
    // Seven characters, one below the minimum of eight.
    shortSecret["newSecretKey"] = "7chars!";
    EXPECT_EQ(call("Web.SetAuth", shortSecret, token)["error"]["message"],
              "secret key must be minimum 8 or more characters long");
    // Correct keys, but nothing to save the configuration on: nothing changes.
    EXPECT_EQ(call("Web.SetAuth", right, token)["error"]["message"], "Server not initialized, please try again");
    // The owner in memory must still be the old one, as a key change that could not be saved must
    // not take effect.
    EXPECT_EQ(GetCredential().AccessKey, "webowner");
}

}  // namespace
}  // namespace vorex
