/*
 * Drives the JSON-RPC 2.0 server through whole HTTP requests and checks what it answers. The
 * fixture registers Echo with typed arguments and reply, and Fail and Own with raw JSON. post()
 * builds a request, lets ServeHTTP write into a fake response and returns that, and answer()
 * parses its body. calls_ counts the runs of Echo, so a test can show that a refused request did
 * not reach the method.
 */
#include "cmd/web/json_rpc.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/util/fake_response_writer.h"

namespace vorex::jsonrpc {
namespace {

struct EchoArgs {
    std::string bucketName;
    std::vector<std::string> objects;
    // The server calls this to turn params into arguments. An absent key leaves its field at the
    // default, while a value of the wrong type, such as a number for bucketName, returns an error
    // that the client sees as codeInvalidRequest.
    static Result<EchoArgs> FromJSON(const nlohmann::json& obj) {
        EchoArgs a;
        if (Error err = readString(obj, "bucketName", a.bucketName)) return err;
        if (Error err = readStrings(obj, "objects", a.objects)) return err;
        return a;
    }
};
struct EchoReply {
    std::string bucket;
    size_t objects = 0;
    nlohmann::json ToJSON() const { return {{"bucket", bucket}, {"objects", objects}}; }
};

class JSONRPCServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_.RegisterCodec("application/json");
        server_.RegisterCodec("application/json; charset=UTF-8");
        // The handler keeps a pointer to the fixture, so it may run only while the fixture lives;
        // server_ is a member and ends with it.
        std::function<Error(http::Request&, EchoArgs&, EchoReply&)> echo = [this](http::Request&, EchoArgs& a,
                                                                                 EchoReply& rep) {
            ++calls_;
            rep.bucket = a.bucketName;
            rep.objects = a.objects.size();
            return Error();
        };
        // The extra parentheses are needed: without them the preprocessor would split the macro
        // argument at the comma between the template arguments.
        ASSERT_FALSE((server_.RegisterTyped<EchoArgs, EchoReply>("Web", "Echo", echo)));
        ASSERT_FALSE(server_.Register("Web", "Fail", [](http::Request&, const nlohmann::json&, nlohmann::json&) {
            return Error::New("plain failure");
        }));
        // An RPCError chooses its own code, here 0, which has to reach the client unchanged; the
        // plain Error of Fail gets codeServerError.
        ASSERT_FALSE(server_.Register("Web", "Own", [](http::Request&, const nlohmann::json&, nlohmann::json&) {
            return Error(RPCError({0, "The specified bucket does not exist", nullptr}));
        }));
    }

    utiltest::FakeResponseWriter post(const std::string& body, const std::string& contentType = "application/json") {
        http::Request r = utiltest::bodyRequest(body, static_cast<int64_t>(body.size()));
        r.Method = "POST";
        r.Header.Set("Content-Type", contentType);
        utiltest::FakeResponseWriter w;
        server_.ServeHTTP(w, r);
        return w;
    }
    static nlohmann::json answer(const utiltest::FakeResponseWriter& w) { return nlohmann::json::parse(w.body); }

    Server server_;
    int calls_ = 0;
};

TEST_F(JSONRPCServer, ParamsAsObjectArrayOrAbsentAndKeysInAnyCase) {
    struct Case {
        std::string params;
        std::string bucket;
        size_t objects;
    };
    // A one-element array stands for the object inside it, and absent params act like an empty
    // object. Unknown keys are ignored.
    const Case cases[] = {
        {R"(, "params": {"bucketName": "b", "objects": ["x", "y"]})", "b", 2},
        {R"(, "params": [{"bucketname": "b"}])", "b", 0},  // a key matching only without case still fills
        {R"(, "params": [{}])", "", 0},
        {R"(, "params": {"unknown": 1})", "", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        // Each params text brings its own leading comma, so the empty one still leaves a valid
        // document.
        auto w = post(R"({"jsonrpc": "2.0", "method": "Web.Echo", "id": 7)" + c.params + "}");
        ASSERT_EQ(w.status, 200) << c.params;
        auto doc = answer(w);
        EXPECT_EQ(doc["id"], 7) << c.params;
        EXPECT_FALSE(doc.contains("error")) << w.body;
        EXPECT_EQ(doc["result"]["bucket"], c.bucket) << c.params;
        EXPECT_EQ(doc["result"]["objects"], c.objects) << c.params;
        EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(JSONRPCServer, ProtocolFailuresAreErrorObjectsInA200) {
    struct Case {
        std::string body;
        int code;
    };
    // The code shows how far a request came. Text that is not a JSON object is a parse error, a
    // wrong version or unusable params an invalid request, and an unknown or badly formed method
    // name a server error. The last row nests 20000 arrays, which must end in a parse error and
    // not exhaust the stack.
    const Case cases[] = {
        {"{not json", codeParseError},
        {"[1, 2]", codeParseError},
        {R"({"jsonrpc": "1.0", "method": "Web.Echo", "id": 1})", codeInvalidRequest},
        {R"({"jsonrpc": "2.0", "method": "Web.Nothing", "id": 1})", codeServerError},
        {R"({"jsonrpc": "2.0", "method": "Echo", "id": 1})", codeServerError},
        {R"({"jsonrpc": "2.0", "method": "Web.Echo.More", "id": 1})", codeServerError},
        {R"({"jsonrpc": "2.0", "method": "Web.Echo", "params": "text", "id": 1})", codeInvalidRequest},
        {R"({"jsonrpc": "2.0", "method": "Web.Echo", "params": {"bucketName": 5}, "id": 1})", codeInvalidRequest},
        {R"({"jsonrpc": "2.0", "method": "Web.Fail", "id": 1})", codeServerError},
        {R"({"jsonrpc": "2.0", "method": "Web.Own", "id": 1})", 0},
        {std::string(20000, '[') + std::string(20000, ']'), codeParseError},
    };
    for (const auto& c : cases) {
        auto w = post(c.body);
        // The body is cut for the failure message, as the last row is 40000 characters long.
        ASSERT_EQ(w.status, 200) << c.body.substr(0, 80);
        auto doc = answer(w);
        EXPECT_FALSE(doc.contains("result")) << w.body;
        EXPECT_EQ(doc["error"]["code"], c.code) << c.body.substr(0, 80);
        EXPECT_TRUE(doc["error"]["message"].is_string());
    }
    EXPECT_EQ(answer(post(R"({"jsonrpc": "2.0", "method": "Web.Fail", "id": 1})"))["error"]["message"],
              "plain failure");
    // Several rows name Echo, yet each is refused before the method runs.
    EXPECT_EQ(calls_, 0);
}

TEST_F(JSONRPCServer, NotificationsRunWithoutAnAnswerBodyButParseErrorsAlwaysAnswer) {
    // Without an id this is a notification: Echo runs, but its reply is not sent.
    auto w = post(R"({"jsonrpc": "2.0", "method": "Web.Echo", "params": {"bucketName": "b"}})");
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.empty());
    EXPECT_EQ(calls_, 1);
    // No id can be read from a broken document, so it cannot be taken for a notification and gets
    // an answer.
    EXPECT_FALSE(post("{").body.empty());
}

TEST_F(JSONRPCServer, MediaTypeDecidesBeforeTheBodyIsRead) {
    // An unregistered media type is refused with an HTTP status and not with an error object in a
    // 200.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "method": "Web.Echo", "id": 1})", "text/plain").status, 415);
    // The type is compared without regard to case, and its charset does not matter: latin1 passes
    // though it was not registered.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "method": "Web.Echo", "id": 1})", "APPLICATION/JSON; charset=latin1").status,
              200);
    EXPECT_EQ(calls_, 1);
}

TEST_F(JSONRPCServer, ABodyOverTheBoundIsRefused) {
    // The bucket name alone is maxRequestBytes long, so the JSON around it takes the body over the
    // bound.
    std::string big = R"({"jsonrpc": "2.0", "method": "Web.Echo", "id": 1, "params": {"bucketName": ")" +
                      std::string(maxRequestBytes, 'x') + R"("}})";
    auto w = post(big);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(answer(w)["error"]["code"], codeInvalidRequest);
    EXPECT_EQ(calls_, 0);
}

TEST(JSONRPCRegistration, ANameIsRegisteredOnce) {
    Server s;
    auto m = [](http::Request&, const nlohmann::json&, nlohmann::json&) { return Error(); };
    EXPECT_FALSE(s.Register("Web", "A", m));
    // Registering the same service and method again must return an error, which tests as true.
    EXPECT_TRUE(s.Register("Web", "A", m));
}

}  // namespace
}  // namespace vorex::jsonrpc
