/*
 * Sends requests through the gate built by setAuthHandler and records whether the wrapped handler
 * ran or the gate answered by itself. Signed, anonymous, form-upload and `Action` requests go
 * through for later verification, bearer tokens are checked on the spot and fail with 401, and an
 * unrecognised Authorization value gets 400. Browser detection is tested separately and depends on
 * the shared browserEnabled flag.
 */
#include "cmd/server/auth_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/auth/auth_request_test_util.h"
#include "cmd/auth/web_token.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using namespace authtest;
using utiltest::FakeResponseWriter;

// Tokens are issued and checked against this fixed instant, so expiry does not depend on when the
// tests run.
const Time kNow = Time::Date(2024, 5, 6, 10, 0, 0);
const auth::Credentials kOwner{"ownerkey", "ownersecret1", Time{}, "", ""};

TEST(GuessIsBrowserReq, NeedsMozillaTheBrowserAndAFittingKind) {
    struct Case {
        std::string name;
        Req req;
        bool browserOn;
        bool want;
    };
    const Case cases[] = {
        {"anonymous browser", Req().UserAgent("Mozilla/5.0"), true, true},
        {"token browser", Req().Authorization("Bearer t").UserAgent("Mozilla/5.0"), true, true},
        {"signed browser", Req().Authorization(v4).UserAgent("Mozilla/5.0"), true, false},
        {"browser off", Req().UserAgent("Mozilla/5.0"), false, false},
        {"another client", Req().UserAgent("aws-cli/2"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is global, so each case sets it before the call and the test turns it back on
        // at the end for whatever runs next.
        browserEnabled.store(c.browserOn);
        EXPECT_EQ(guessIsBrowserReq(makeRequest(c.req)), c.want);
    }
    browserEnabled.store(true);
}

struct GateResult {
    bool passed = false;
    FakeResponseWriter w;
};

// The result is an out parameter because the wrapped handler writes to it by reference; it has to
// outlive the gate, which is local to this call.
void serve(const Req& q, GateResult& out) {
    http::Handler gate = setAuthHandler([&out](http::ResponseWriter&, http::Request&) { out.passed = true; },
                                        [] { return TokenContext{kOwner, nullptr, kNow}; });
    http::Request r = makeRequest(q);
    // Set before the gate runs, so that a refusal can be shown to keep headers placed by earlier
    // handlers.
    out.w.Header().Set("X-Amz-Request-Id", "earlier");
    gate(out.w, r);
}

TEST(AuthHandler, PassesWhatHandlersVerify) {
    // Values such as `AWSAccessKeyId=x` prove nothing about the caller. They pass because the gate
    // sorts requests by the kind of credentials present and leaves the proof to the wrapped
    // handler.
    const Req passed[] = {
        {},
        Req().Authorization(v2),
        Req().Authorization(v4),
        Req().Query("AWSAccessKeyId=x"),
        Req().Query("X-Amz-Credential=x"),
        Req().Method("PUT").Authorization(v4).ContentSHA256(streaming),
        Req().Method("POST").ContentType("multipart/form-data; boundary=b"),
        Req().Query("Action=AssumeRole"),
    };
    for (const auto& q : passed) {
        SCOPED_TRACE(q.query + " " + q.authorization.value_or("-"));
        GateResult g;
        serve(q, g);
        EXPECT_TRUE(g.passed);
        EXPECT_FALSE(g.w.written);
    }
}

TEST(AuthHandler, ChecksBearerTokens) {
    auto token = authenticateWeb("ownerkey", "ownersecret1", TokenContext{kOwner, nullptr, kNow});
    ASSERT_TRUE(token.ok());
    GateResult good;
    serve(Req().Authorization("Bearer " + *token), good);
    EXPECT_TRUE(good.passed);

    // Issued at 09:58 and checked at 10:00, which is past the lifetime of a token from
    // authenticateURL.
    auto expired = authenticateURL("ownerkey", "ownersecret1",
                                   TokenContext{kOwner, nullptr, kNow.Add(-std::chrono::minutes(2))});
    ASSERT_TRUE(expired.ok());
    // A missing token, an unreadable one and an expired one all give the same bare 401, so the
    // reply does not reveal which it was.
    for (const std::string& bad : {std::string("Bearer"), std::string("Bearer abc"), "Bearer " + *expired}) {
        SCOPED_TRACE(bad);
        GateResult g;
        serve(Req().Authorization(bad), g);
        EXPECT_FALSE(g.passed);
        EXPECT_EQ(g.w.status, 401);
        EXPECT_TRUE(g.w.body.empty());
        EXPECT_EQ(g.w.sentHeader.Get("X-Amz-Request-Id"), "earlier");
    }
}

TEST(AuthHandler, RefusesUnknownAuthorization) {
    // An Authorization header that is present but empty is refused, whereas a request without the
    // header passes in the test above. The scheme is case-sensitive too: `bearer` is not accepted
    // as `Bearer`.
    for (const std::string& unknown : {std::string(""), std::string("bearer abc"), std::string("Digest x")}) {
        SCOPED_TRACE(unknown);
        GateResult g;
        serve(Req().Authorization(unknown), g);
        EXPECT_FALSE(g.passed);
        EXPECT_EQ(g.w.status, 400);
        EXPECT_NE(g.w.body.find("<Code>InvalidRequest</Code>"), std::string::npos) << g.w.body;
        EXPECT_NE(g.w.body.find("The authorization mechanism you have provided is not supported. Please use "
                                "AWS4-HMAC-SHA256."),
                  std::string::npos)
            << g.w.body;
    }
}

}  // namespace
}  // namespace vorex
