#include "base/http/header.h"

#include <gtest/gtest.h>

#include "base/http/status.h"

namespace vorex::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"content-type", "Content-Type"},
        {"X-AMZ-DATE", "X-Amz-Date"},
        {"etag", "Etag"},
        {"x-vorex-internal-", "X-Vorex-Internal-"},
        {"", ""},
        {"bad key", "bad key"},  // not a token: left as it is
        {"a:b", "a:b"},
    };
    for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Header, LookupIgnoresCaseAndSetCanonicalises) {
    Header h;
    h.Set("content-type", "text/plain");
    h.Add("X-AMZ-META-a", "1");
    h.Add("x-amz-meta-A", "2");
    EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(h.Values("x-amz-meta-a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h.Len(), 2u);
    EXPECT_EQ(h.begin()->Key, "Content-Type");
    EXPECT_EQ(std::next(h.begin())->Key, "X-Amz-Meta-A");
    h.Del("X-Amz-Meta-a");
    EXPECT_FALSE(h.Has("x-amz-meta-a"));
    EXPECT_EQ(h.Get("absent"), "");
    EXPECT_TRUE(h.Values("absent").empty());
}

TEST(Header, ExactSpellingReachesTheWire) {
    Header h;
    h.SetExact("ETag", "\"abc\"");
    h.Set("content-length", "3");
    EXPECT_EQ(h.Get("etag"), "\"abc\"");
    std::string wire;
    h.AppendWire(wire);
    EXPECT_EQ(wire, "ETag: \"abc\"\r\nContent-Length: 3\r\n");
    // A later canonical Set takes the canonical spelling again.
    h.Set("etag", "x");
    wire.clear();
    h.AppendWire(wire);
    EXPECT_EQ(wire, "Etag: x\r\nContent-Length: 3\r\n");
}

TEST(Header, WireFormNeverSplitsAValue) {
    Header h;
    const char evil[] = "a\r\nInjected: yes\n\0b";
    h.Set("X-Evil", std::string(evil, sizeof evil - 1));
    h.SetExact("bad name", "dropped");
    std::string wire;
    h.AppendWire(wire);
    EXPECT_EQ(wire, "X-Evil: a  Injected: yes  b\r\n");
    EXPECT_FALSE(ValidHeaderFieldValue("a\rb"));
    EXPECT_FALSE(ValidHeaderFieldValue(std::string("a\0b", 3)));
    EXPECT_TRUE(ValidHeaderFieldValue("a\tb c"));
}

TEST(Status, LineAndText) {
    EXPECT_EQ(StatusLine(404), "404 Not Found");
    EXPECT_EQ(StatusLine(200), "200 OK");
    EXPECT_EQ(StatusLine(431), "431 Request Header Fields Too Large");
    EXPECT_EQ(StatusLine(599), "599 status code 599");
    EXPECT_EQ(StatusText(503), "Service Unavailable");
}

}  // namespace
}  // namespace vorex::http
