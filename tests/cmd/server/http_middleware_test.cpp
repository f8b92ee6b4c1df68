/*
 * Checks the two wrappers placed around request handlers, customHeaderHandler and
 * criticalErrorHandler. Each test wraps a small lambda, calls the result directly with a
 * FakeResponseWriter and a hand-made request, and then reads what reached the fake, so no socket
 * is involved. The lambda plays the inner handler: it sets a status, throws or records that it
 * ran, and the test checks what the wrapper made of it.
 */
#include "cmd/server/http_middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/strings.h"
#include "cmd/logger/audit.h"
#include "cmd/util/fake_response_writer.h"

namespace vorex {
namespace {

TEST(CustomHeaderHandler, SetsTheRequestIDAndRecordsTheStatus) {
    http::ResponseWriter* seen = nullptr;
    auto h = customHeaderHandler([&](http::ResponseWriter& w, http::Request&) {
        seen = &w;
        w.WriteHeader(201);
        auto* lw = dynamic_cast<logger::ResponseWriter*>(&w);
        ASSERT_NE(lw, nullptr);
        EXPECT_EQ(lw->StatusCode(), 201);
    });
    utiltest::FakeResponseWriter w;
    http::Request r;
    h(w, r);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(w.status, 201);
    std::string id = w.sentHeader.Get("x-amz-request-id");
    // Counted from 1970, 2^60 nanoseconds passed in 2006, so the value needs 16 hexadecimal
    // digits.
    EXPECT_EQ(id.size(), 16u);  // nanoseconds in hexadecimal, present-day
    for (char c : id) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    }
}

TEST(CriticalErrorHandler, CriticalErrorsBecomeInternalError) {
    auto h = criticalErrorHandler(
        [](http::ResponseWriter&, http::Request&) { throw CriticalError(Error::New("invariant broken")); });
    utiltest::FakeResponseWriter w;
    http::Request r;
    r.URL.Path = "/b/o";
    h(w, r);
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(w.body.find("<Code>InternalError</Code>"), std::string::npos);
    EXPECT_NE(w.body.find("<Resource>/b/o</Resource>"), std::string::npos);
    EXPECT_EQ(w.body.find("invariant broken"), std::string::npos);  // the cause stays in the log
}

TEST(CriticalErrorHandler, OtherExceptionsPassOn) {
    auto h =
        criticalErrorHandler([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("x"); });
    utiltest::FakeResponseWriter w;
    http::Request r;
    EXPECT_THROW(h(w, r), std::runtime_error);
    // An exception that passes through must leave the response unwritten, so that an outer layer
    // can still answer.
    EXPECT_FALSE(w.written);
    bool ran = false;
    auto ok = criticalErrorHandler([&](http::ResponseWriter&, http::Request&) { ran = true; });
    ok(w, r);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vorex
