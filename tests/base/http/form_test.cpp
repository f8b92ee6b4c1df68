/*
 * Checks how ParseForm merges the fields of a request's body and query, which bodies it reads at
 * all, and where it refuses input. Requests are built in memory by one helper, without a server.
 */
#include "base/http/form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/bytes_reader.h"

namespace vorex::http {
namespace {

// The body is copied into a reader that the request owns, so temporaries may be passed. An empty
// content type leaves the field out altogether.
Request formRequest(const std::string& method, const std::string& contentType, const std::string& body,
                    const std::string& rawQuery = "") {
    Request r;
    r.Method = method;
    r.URL.Path = "/";
    r.URL.RawQuery = rawQuery;
    if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
    r.ContentLength = static_cast<int64_t>(body.size());
    r.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>(body.begin(), body.end())));
    return r;
}

TEST(Form, BodyFieldsComeBeforeQueryParameters) {
    Request r = formRequest("POST", "application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x+y&a=2",
                            "a=3&c=%2F");
    auto f = ParseForm(r, 1 << 20);
    ASSERT_TRUE(f.ok()) << f.err().Message();
    EXPECT_EQ(f->Get("a"), "1");
    // Values from the body keep their order and the query's follow, so Get, which returns the
    // first, prefers the body.
    EXPECT_EQ((*f)["a"], (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(f->Get("b"), "x y");
    EXPECT_EQ(f->Get("c"), "/");
}

TEST(Form, OnlyFormBodiesOfWritingMethodsAreRead) {
    struct Case {
        std::string method, contentType;
        bool bodyRead;
    };
    // The content type is matched without regard to case. A skipped body is no error, and the
    // query is parsed in each case.
    const Case cases[] = {
        {"POST", "application/x-www-form-urlencoded", true},
        {"PUT", "Application/X-WWW-Form-Urlencoded", true},
        {"GET", "application/x-www-form-urlencoded", false},
        {"POST", "application/json", false},
        {"POST", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.contentType);
        Request r = formRequest(c.method, c.contentType, "k=body", "q=1");
        auto f = ParseForm(r, 1 << 20);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->Has("k"), c.bodyRead);
        EXPECT_EQ(f->Get("q"), "1");
    }
}

TEST(Form, BoundsAndMalformedPairs) {
    const std::string ct = "application/x-www-form-urlencoded";
    // The limit counts the whole body: "k=" plus 98 bytes is exactly 100 and passes, while 99 make
    // 101 and fail.
    Request exact = formRequest("POST", ct, "k=" + std::string(98, 'v'));
    EXPECT_TRUE(ParseForm(exact, 100).ok());
    Request over = formRequest("POST", ct, "k=" + std::string(99, 'v'));
    EXPECT_EQ(ParseForm(over, 100).err(), ErrFormBodyTooLarge);
    Request badBody = formRequest("POST", ct, "k=%zz");
    EXPECT_FALSE(ParseForm(badBody, 100).ok());
    Request badQuery = formRequest("POST", ct, "k=v", "a=%");
    EXPECT_FALSE(ParseForm(badQuery, 100).ok());
    Request empty = formRequest("POST", ct, "");
    auto f = ParseForm(empty, 100);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->empty());
}

}  // namespace
}  // namespace vorex::http
