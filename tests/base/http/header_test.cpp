/*
 * Checks how header fields are named, looked up, replaced and written out, and how status codes
 * become text. Most header cases fill a Header through its setters and then compare the text that
 * AppendWire produces, since that text shows field order, spelling and cleaned values at once.
 * Lookups ignore case, while the stored spelling depends on which setter wrote the field last. The
 * tests share no state, so each can run alone.
 */
#include "base/http/header.h"

#include <gtest/gtest.h>

#include "base/http/status.h"

namespace vorex::http {
namespace {

// Letters are upper-cased at the start and after a hyphen and lower-cased elsewhere. One character
// that no token may hold, such as the space or the colon here, leaves the whole key untouched.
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
    // Len counts fields, not values: X-Amz-Meta-A holds two values but counts once.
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
    // The replaced field keeps its place: Etag still comes before Content-Length.
    EXPECT_EQ(wire, "Etag: x\r\nContent-Length: 3\r\n");
}

TEST(Header, WireFormNeverSplitsAValue) {
    Header h;
    const char evil[] = "a\r\nInjected: yes\n\0b";
    // The explicit length keeps the NUL inside the text, which a plain C string would end at; the
    // minus one drops only the literal's own terminator.
    h.Set("X-Evil", std::string(evil, sizeof evil - 1));
    h.SetExact("bad name", "dropped");
    std::string wire;
    h.AppendWire(wire);
    // CR, LF and NUL each become one space, hence two spaces at both breaks. The field whose name
    // holds a space is left out entirely.
    EXPECT_EQ(wire, "X-Evil: a  Injected: yes  b\r\n");
    EXPECT_FALSE(ValidHeaderFieldValue("a\rb"));
    EXPECT_FALSE(ValidHeaderFieldValue(std::string("a\0b", 3)));
    EXPECT_TRUE(ValidHeaderFieldValue("a\tb c"));
}

// AssignAndSet gives what a copy followed by SetExact gives, whatever the
// header held before (more fields, fewer, the same shape, the set keys
// already among the copied ones).
TEST(Header, AssignAndSetIsACopyAndSetExact) {
    // AddExact keeps the spelling given, so the third source really holds a lower-case
    // content-length for the set key to meet.
    auto make = [](std::initializer_list<std::pair<const char*, std::vector<std::string>>> fields) {
        Header h;
        for (const auto& [key, values] : fields) {
            for (const auto& v : values) h.AddExact(key, v);
        }
        return h;
    };
    auto dump = [](const Header& h) {
        std::string out;
        h.AppendWire(out);
        return out;
    };
    const Header sources[] = {
        make({}),
        make({{"Accept", {"*/*"}}}),
        make({{"Accept", {"a", "b"}}, {"content-length", {"5"}}, {"User-Agent", {std::string(40, 'u')}}}),
        make({{"X-Amz-Date", {"20200101T000000Z"}}, {"X-Amz-Content-Sha256", {std::string(64, 'f')}}, {"Host", {"h"}}}),
    };
    // The last entry matches the second source plus the two set fields in text lengths ("-2" for
    // "-1", "mode:9000" for "node:9000"), so a stale byte would show in the dump.
    const Header before[] = {
        make({}),
        make({{"Old", {"1"}}}),
        make({{"A", {"1", "2"}}, {"B", {"x"}}, {"C", {"y"}}, {"D", {"z"}}, {"E", {"w"}}, {"F", {"v"}}}),
        // Texts of the lengths of the second source's, other bytes: overwritten in place.
        make({{"Accept", {"x/x"}}, {"Content-Length", {"-2"}}, {"Host", {"mode:9000"}}}),
    };
    for (const Header& src : sources) {
        Header want = src;
        want.SetExact("Content-Length", "-1");
        want.SetExact("Host", "node:9000");
        for (const Header& start : before) {
            Header got = start;
            got.AssignAndSet(src, {{"Content-Length", "-1"}, {"Host", "node:9000"}});
            EXPECT_EQ(dump(got), dump(want)) << dump(start) << " <- " << dump(src);
            // The dump alone could miss a leftover field whose name is kept off the wire.
            EXPECT_EQ(got.Len(), want.Len());
            // Refilled in its own shape it is the same again.
            got.AssignAndSet(src, {{"Content-Length", "-1"}, {"Host", "node:9000"}});
            EXPECT_EQ(dump(got), dump(want));
        }
    }
}

TEST(Status, LineAndText) {
    EXPECT_EQ(StatusLine(404), "404 Not Found");
    EXPECT_EQ(StatusLine(200), "200 OK");
    EXPECT_EQ(StatusLine(431), "431 Request Header Fields Too Large");
    // A code without a known reason still gets a text, built from its number.
    EXPECT_EQ(StatusLine(599), "599 status code 599");
    EXPECT_EQ(StatusText(503), "Service Unavailable");
}

}  // namespace
}  // namespace vorex::http
