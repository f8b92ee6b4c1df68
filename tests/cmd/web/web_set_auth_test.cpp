// The owner's change of credentials through the browser service, over a real
// one-set erasure layer on temporary drives: the configuration document is
// rewritten and the new keys work, or, when it cannot be saved, nothing changes.
#include <gtest/gtest.h>

#include "base/http/router.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_object.h"
#include "cmd/config/config_settings.h"
#include "cmd/config/config_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/web/web_handlers.h"

namespace vorex {
namespace {

// Fixture that stores a configuration on a four-drive set and drives the registered web service
// through in-memory JSON-RPC requests. Tests compare three views of the owner: the stored
// document, the credential in use, and what a login accepts.
class WebSetAuth : public ::testing::Test {
protected:
    void SetUp() override {
        credentialsFromEnv = false;
        ownerCredential.store(std::make_shared<const auth::Credentials>());  // the owner comes from the configuration
        serverConfigV33 cfg = newServerConfig();
        cfg.Credential = *auth::CreateCredentials("cfgowner", "cfg-owner-secret");
        // The same configuration is saved to the drives and then published in memory, so both
        // views agree before a test changes anything.
        ASSERT_FALSE(saveServerConfig(Context::Background(), set_.xl, cfg));
        publishServerConfig(std::make_shared<const serverConfigV33>(cfg));
        auto handlers = std::make_shared<webAPIHandlers>();
        // The aliasing constructor with an empty owner gives a pointer that does not own set_.xl,
        // so releasing it deletes nothing. In return, set_ must outlive each use by the handlers.
        handlers->ObjectAPI = [this] { return std::shared_ptr<ObjectLayer>(std::shared_ptr<void>(), &set_.xl); };
        rpc_.RegisterCodec("application/json");
        ASSERT_FALSE(registerWebService(rpc_, handlers));
    }

    // Returns the whole reply, so callers look for "result" or "error" themselves. An empty token
    // leaves the Authorization header out.
    nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& token = "") {
        const std::string body = nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
        http::Request r = utiltest::bodyRequest(body, static_cast<int64_t>(body.size()));
        r.Method = "POST";
        r.Header.Set("Content-Type", "application/json");
        if (!token.empty()) r.Header.Set("Authorization", "Bearer " + token);
        utiltest::FakeResponseWriter w;
        rpc_.ServeHTTP(w, r);
        return nlohmann::json::parse(w.body);
    }
    nlohmann::json login(const std::string& key, const std::string& secret) {
        return call("Web.Login", {{"username", key}, {"password", secret}});
    }
    // Reads the document back from the drives, not from memory. On a read error it returns the
    // message as text, which makes the comparison fail with the reason shown.
    std::string storedAccessKey() {
        auto cfg = readServerConfig(Context::Background(), set_.xl, erasureLayout{true, 4});
        return cfg.ok() ? cfg->Credential.AccessKey : "<unreadable: " + cfg.err().Message() + ">";
    }

    // Members are destroyed in reverse order: rpc_, whose handlers point at set_, goes before
    // set_, and guard_ goes last.
    testing::ConfigSettingsGuard guard_;
    testing::XLSet set_{4};
    jsonrpc::Server rpc_;
    // The current pair has to repeat what SetUp saves.
    const nlohmann::json change_ = {{"currentAccessKey", "cfgowner"}, {"currentSecretKey", "cfg-owner-secret"},
                                    {"newAccessKey", "newowner"}, {"newSecretKey", "new-owner-secret"}};
};

TEST_F(WebSetAuth, TheOwnersNewKeysAreSavedAndTheOldOnesStopWorking) {
    // A failed login has no token, and converting the resulting null to a string throws, which
    // ends the test here.
    const std::string token = login("cfgowner", "cfg-owner-secret")["result"]["token"];
    auto rep = call("Web.SetAuth", change_, token);
    ASSERT_TRUE(rep.contains("result")) << rep.dump();
    // Also holds when the field is absent, since operator[] then yields null.
    EXPECT_TRUE(rep["result"]["peerErrMsgs"].is_null());
    EXPECT_EQ(storedAccessKey(), "newowner");
    EXPECT_EQ(GetCredential().AccessKey, "newowner");
    // The reply brings its own token, which works under the new secret without another login.
    EXPECT_TRUE(call("Web.ServerInfo", nullptr, rep["result"]["token"]).contains("result"));
    EXPECT_TRUE(login("newowner", "new-owner-secret").contains("result"));
    EXPECT_TRUE(login("cfgowner", "cfg-owner-secret").contains("error"));
    EXPECT_TRUE(call("Web.ServerInfo", nullptr, token).contains("error")) << "a token of the old secret";
}

TEST_F(WebSetAuth, AFailedSaveChangesNothing) {
    const std::string token = login("cfgowner", "cfg-owner-secret")["result"]["token"];
    // One drive of four is left, too few for the save to succeed. The login comes first, while all
    // drives are present.
    for (int i = 0; i < 3; i++) set_.setAbsent(i);
    logger::LoggerTestPeer::Scope quiet;
    auto rep = call("Web.SetAuth", change_, token);
    ASSERT_TRUE(rep.contains("error")) << rep.dump();
    EXPECT_EQ(rep["error"]["code"], 0);
    // The drives must be back before the stored document can be read.
    for (int i = 0; i < 3; i++) set_.setAbsent(i, false);
    EXPECT_EQ(storedAccessKey(), "cfgowner");
    EXPECT_EQ(GetCredential().AccessKey, "cfgowner");
    EXPECT_TRUE(login("cfgowner", "cfg-owner-secret").contains("result"));
    EXPECT_TRUE(login("newowner", "new-owner-secret").contains("error"));
}

}  // namespace
}  // namespace vorex
