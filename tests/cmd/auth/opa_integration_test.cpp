// The policy agent client against an agent on loopback, and the identity
// store with an agent configured.
#include "cmd/auth/opa.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/sync.h"
#include "cmd/iam/iam_test_util.h"
#include "pkg/etcd/etcd_server.h"
#include "pkg/iam/policy/action.h"
#include "pkg/iam/policy/statement.h"

namespace vorex {
namespace {

// An agent that answers with a status and body the test sets, and keeps
// what it was asked.
class FakeAgent {
public:
    // The handler may run on another thread than the test. It records the request and copies the
    // prepared answer under mu, then replies from the copies, so set() can change the answer
    // between questions on one running server.
    FakeAgent() {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) {
            auto body = io::ReadAll(*r.Body);
            int status;
            std::string answer;
            {
                std::lock_guard<std::mutex> l(mu);
                requests++;
                lastBody = body.ok() ? std::string(body->begin(), body->end()) : "";
                lastAuth = r.Header.Get("Authorization");
                hadAuth = r.Header.Has("Authorization");
                lastContentType = r.Header.Get("Content-Type");
                lastMethod = r.Method;
                lastPath = r.URL.Path;
                // The locals hide the members of the same name, so this-> is needed. Copying here
                // lets the lock go before the answer is written.
                status = this->status;
                answer = this->answer;
            }
            // Waits with mu released, so a held request does not block set(). The request has been
            // counted and recorded by then.
            if (stall) stall->Wait();
            w.WriteHeader(status);
            ignoreError(w.WriteString(answer).err, "the client may have gone");
        };
        // Port 0 lets the system choose a free port, and client() reads the result back through
        // URL().
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        // A gtest ASSERT cannot be used in a constructor, so a failed start is recorded with
        // EXPECT.
        EXPECT_TRUE(s.ok()) << s.err().Message();
        if (s.ok()) server = std::move(*s);
    }

    void set(int st, std::string body) {
        std::lock_guard<std::mutex> l(mu);
        status = st;
        answer = std::move(body);
    }

    // Makes a new client on each call. A temporary one lives until the end of the full expression,
    // so agent.client()->IsAllowed(...) is a valid use.
    std::shared_ptr<const Opa> client(std::string token = "", Opa::Limits limits = {}) {
        OpaArgs a;
        auto u = net::ParseURL(server->URL() + "/v1/data/vorex/authz");
        EXPECT_TRUE(u.ok());
        a.URL = *u;
        a.AuthToken = std::move(token);
        http::ClientOptions co;
        // A proxy named in the environment could otherwise take the loopback request away from the
        // agent.
        co.ProxyFromEnvironment = false;
        a.Transport = std::make_shared<http::Client>(co);
        return Opa::New(std::move(a), limits);
    }

    std::mutex mu;
    int status = 200;
    std::string answer;
    int requests = 0;
    std::string lastBody, lastAuth, lastContentType, lastMethod, lastPath;
    bool hadAuth = false;
    // Null means answer at once. When set, a request is held after it is recorded, until the
    // signal is closed.
    std::shared_ptr<Signal> stall;
    std::unique_ptr<http::SimpleServer> server;
};

iampolicy::Args sample() {
    iampolicy::Args a;
    a.AccountName = "alice";
    a.Action = iampolicy::GetObjectAction;
    a.BucketName = "photos";
    a.ObjectName = "2024/a.jpg";
    // UserAgent and SourceIp are the two values expected to reach the agent. The others must be
    // dropped, and their names come in mixed and in lower case. X-Vorex-Internal-Anything stands
    // for internal names in general, not one known header.
    a.ConditionValues = {{"UserAgent", {"curl"}},
                         {"Authorization", {"AWS4-HMAC-SHA256 Credential=secret"}},
                         {"X-Amz-Security-Token", {"sessiontoken"}},
                         {"x-amz-server-side-encryption-customer-key", {"c2VjcmV0a2V5"}},
                         {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", {"c2VjcmV0a2V5"}},
                         {"X-Vorex-Internal-Server-Side-Encryption-Sealed-Key", {"c2VjcmV0a2V5"}},
                         {"X-Vorex-Internal-Anything", {"c2VjcmV0a2V5"}},
                         {"SourceIp", {"127.0.0.1"}}};
    return a;
}

// One client asks the same question for each row, so the agent's answer is the one thing that
// changes. Two forms can allow: a boolean result, or an object whose allow is true.
TEST(Opa, AnswerForms) {
    FakeAgent agent;
    auto opa = agent.client();
    ASSERT_TRUE(opa);
    struct Case {
        int status;
        std::string body;
        bool want;
    };
    // Member names match in any letter case, as "Result" with "ALLOW" shows, and bytes after the
    // first JSON value are ignored. Types are strict: the string "true" refuses. Even 201 with a
    // true result refuses.
    const Case cases[] = {
        {200, R"({"result": true})", true},
        {200, R"({"result": false})", false},
        {200, R"({"result": {"allow": true}})", true},
        {200, R"({"result": {"allow": false}})", false},
        {200, R"({"result": {}})", false},
        {200, R"({"Result": {"ALLOW": true}, "other": 1})", true},
        {200, R"({"result": true} trailing bytes)", true},
        {200, R"({"result": "true"})", false},
        {200, R"({"result": null})", false},
        {200, R"({"decision": true})", false},
        {200, "", false},
        {200, "not json", false},
        {200, "[true]", false},
        // Only a successful answer counts.
        {500, R"({"result": true})", false},
        {500, R"({"result": {"allow": true}})", false},
        {403, R"({"result": true})", false},
        {201, R"({"result": true})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        agent.set(c.status, c.body);
        EXPECT_EQ(opa->IsAllowed(sample()), c.want);
    }
}

TEST(Opa, QuestionForm) {
    FakeAgent agent;
    agent.set(200, R"({"result":true})");
    ASSERT_TRUE(agent.client()->IsAllowed(sample()));
    std::lock_guard<std::mutex> l(agent.mu);
    EXPECT_EQ(agent.lastMethod, "POST");
    EXPECT_EQ(agent.lastPath, "/v1/data/vorex/authz");
    EXPECT_EQ(agent.lastContentType, "application/json");
    // lastAuth would be empty both for a missing header and for an empty one, so presence is
    // recorded apart from the value.
    EXPECT_FALSE(agent.hadAuth);
    // Credentials, keys and internal headers never reach the agent.
    EXPECT_EQ(agent.lastBody,
              R"({"input":{"account":"alice","action":"s3:GetObject","bucket":"photos","conditions":{"SourceIp":["127.0.0.1"],"UserAgent":["curl"]},"owner":false,"object":"2024/a.jpg","claims":{}}})");
    // The exact comparison above already covers these. Searching for them singly names the leaked
    // value when the test fails.
    for (const char* secret : {"secret", "sessiontoken", "c2VjcmV0a2V5"}) {
        EXPECT_EQ(agent.lastBody.find(secret), std::string::npos) << secret;
    }
}

TEST(Opa, AuthorizationToken) {
    FakeAgent agent;
    agent.set(200, R"({"result":true})");
    // The token is sent as the whole header value, with its scheme word and spaces. The client
    // adds no "Bearer " of its own.
    ASSERT_TRUE(agent.client("Bearer s3cr3t token")->IsAllowed(sample()));
    std::lock_guard<std::mutex> l(agent.mu);
    EXPECT_EQ(agent.lastAuth, "Bearer s3cr3t token");
}

// The agent is set to allow throughout, so each refusal comes from the failure being tested and
// not from the agent's decision.
TEST(Opa, RefusalsWithoutAnAnswer) {
    FakeAgent agent;
    agent.set(200, R"({"result":true})");

    // An answer over the size bound.
    agent.set(200, R"({"result":true,"pad":")" + std::string(200, 'x') + "\"}");
    // The answer is 22 + 200 + 2 = 224 bytes: over the bound of 64 here, under the bound of 1024
    // in the next call.
    EXPECT_FALSE(agent.client("", Opa::Limits{opaRequestTimeout, 64})->IsAllowed(sample()));
    EXPECT_TRUE(agent.client("", Opa::Limits{opaRequestTimeout, 1024})->IsAllowed(sample()));

    // An agent that does not answer in time.
    agent.stall = std::make_shared<Signal>();
    EXPECT_FALSE(agent.client("", Opa::Limits{std::chrono::milliseconds(200), opaMaxAnswerBytes})->IsAllowed(sample()));
    // Releases the handler that still waits after its client has given up, so it can finish before
    // the agent is destroyed.
    agent.stall->Close();

    // An action the question cannot name is refused without a question.
    const int before = agent.requests;
    auto bad = sample();
    bad.Action = iampolicy::Action("s3:NoSuchAction");
    EXPECT_FALSE(agent.client()->IsAllowed(bad));
    // An unchanged count shows that the client itself refused, since the agent would have said
    // yes.
    EXPECT_EQ(agent.requests, before);

    // An agent that cannot be reached.
    OpaArgs a;
    // Stays in scope through the call below, so that the port keeps refusing while it is tried.
    etcd::testing::RefusingPort refusing;
    a.URL = *net::ParseURL("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/v1/data");
    EXPECT_FALSE(Opa::New(a)->IsAllowed(sample()));

    // No URL, no client.
    EXPECT_EQ(Opa::New(OpaArgs{}), nullptr);
}

TEST(OpaArgs, Reading) {
    // Reports each variable as unset, so the table tests the document alone.
    auto noEnv = [](std::string_view) { return std::optional<std::string>(); };
    struct Case {
        const char* json;
        std::string wantURL, wantToken;
        bool ok;
    };
    const Case cases[] = {
        {R"({"url":"http://opa:8181/v1/data/vorex/authz","authToken":"tok"})", "http://opa:8181/v1/data/vorex/authz",
         "tok", true},
        {R"({"URL":"https://opa:443/x","AUTHTOKEN":"t2","extra":1})", "https://opa/x", "t2", true},
        {R"({"url":null,"authToken":""})", "", "", true},
        {R"({"url":""})", "", "", true},
        {R"({})", "", "", true},
        {R"({"url":"http://[::1"})", "", "", false},
        {R"({"url":"http://"})", "", "", false},
        {R"({"url":5})", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto a = OpaArgsFromJSON(nlohmann::json::parse(c.json), noEnv);
        ASSERT_EQ(a.ok(), c.ok) << (a.ok() ? "" : a.err().Message());
        if (!c.ok) continue;
        EXPECT_EQ(a->URL.String(), c.wantURL);
        EXPECT_EQ(a->AuthToken, c.wantToken);
        EXPECT_FALSE(a->Validate());
    }

    // The environment wins over the document, even when it is empty.
    std::map<std::string, std::string, std::less<>> env = {{"VOREX_IAM_OPA_URL", "http://env:9000/p"},
                                                           {"VOREX_IAM_OPA_AUTHTOKEN", "envtok"}};
    // Captures env by reference, so assigning a new map below changes what the next read sees. An
    // unset variable gives nullopt, which is distinct from one set to an empty string.
    auto lookup = [&](std::string_view n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    auto doc = nlohmann::json::parse(R"({"url":"http://doc:1/x","authToken":"doctok"})");
    auto a = OpaArgsFromJSON(doc, lookup);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->URL.String(), "http://env:9000/p");
    EXPECT_EQ(a->AuthToken, "envtok");
    // Setting the URL variable puts the whole document aside. The token variable is absent here,
    // yet the token comes out empty and not "doctok".
    env = {{"VOREX_IAM_OPA_URL", ""}};
    a = OpaArgsFromJSON(doc, lookup);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->URL.String(), "");
    EXPECT_EQ(a->AuthToken, "");
    // A bad URL in the environment is an error. It does not fall back to the valid one in the
    // document.
    env = {{"VOREX_IAM_OPA_URL", "http://["}};
    EXPECT_FALSE(OpaArgsFromJSON(doc, lookup).ok());
}

TEST(Opa, TheIdentityStoreAsksOnlyTheAgent) {
    FakeAgent agent;
    testing::IAMFixture f;
    auto opa = agent.client();
    auto o = f.options();
    o.policyAgent = [opa] { return opa; };
    auto s = f.store(o, true);
    ASSERT_FALSE(s->SetUser("alice", UserInfo{"alicesecret", "", "enabled"}));
    // Alice has a policy of her own in the store, so the refusal below must come from the agent.
    ASSERT_FALSE(s->SetUserPolicy("alice", "readwrite"));

    agent.set(200, R"({"result":{"allow":false}})");
    auto q = sample();
    EXPECT_FALSE(s->IsAllowed(q));
    // Ownership does not get past the agent's refusal.
    q.IsOwner = true;
    EXPECT_FALSE(s->IsAllowed(q));
    agent.set(200, R"({"result":{"allow":true}})");
    // This account was never added to the store, and the agent's yes is still enough.
    q.AccountName = "nobody";
    q.IsOwner = false;
    EXPECT_TRUE(s->IsAllowed(q));
    agent.set(500, R"({"result":{"allow":true}})");
    EXPECT_FALSE(s->IsAllowed(q));
    agent.server->Close();
    EXPECT_FALSE(s->IsAllowed(q));

    // With an agent, a temporary user gets no mapping, whatever the name.
    const Time exp = f.clock.Now().Add(std::chrono::hours(1));
    // The call succeeds although the policy name is "nosuch". The two documents checked next show
    // that the identity was written and the mapping was not.
    ASSERT_FALSE(s->SetTempUser("STSA", auth::Credentials{"STSA", "stssecretA", exp, "tok", ""}, "nosuch"));
    EXPECT_EQ(f.doc("config/iam/sts/STSA/policy.json"), "error: config file not found");
    EXPECT_NE(f.doc("config/iam/sts/STSA/identity.json").find("\"accessKey\":\"STSA\""), std::string::npos);
    EXPECT_EQ(s->GetUserPolicy("STSA").err(), errUserDoesNotExist);
}

}  // namespace
}  // namespace vorex
