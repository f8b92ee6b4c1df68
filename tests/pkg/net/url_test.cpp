/*
 * Checks that URLs are parsed into a canonical text, refused with exact messages, and carried
 * through JSON. Canonical text drops a scheme's default port and cleans the path, while the fields
 * can keep more than the text shows. Failed reads must leave the target unchanged.
 */
#include "pkg/net/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorex::net {
namespace {

TEST(ParseURL, CanonicalText) {
    struct Case {
        std::string in, text, path;
    } cases[] = {
        {"http://host:80/a/../b", "http://host/b", "/b"},
        {"https://[::1]:443/x", "https://[::1]/x", "/x"},
        {"https://host:80/x", "https://host:80/x", "/x"},
        {"http://host:443/x", "http://host:443/x", "/x"},
        {"http://host:9000", "http://host:9000", ""},
        {"http://[fe80::1%25eth0]:80/x", "http://[fe80::1%25eth0]/x", "/x"},
        {"http://user:pw@host/a/", "http://user:pw@host/a", "/a"},
        {"http://host/a?x=1#f", "http://host/a?x=1#f", "/a"},
        {"/a//b", "/a/b", "/a/b"},
        {"", "", ""},
        {"a/./b", "a/b", "a/b"},
    };
    for (const Case& c : cases) {
        Result<URL> u = ParseURL(c.in);
        ASSERT_TRUE(u.ok()) << c.in << ": " << u.err().Message();
        EXPECT_EQ(u->String(), c.text) << c.in;
        EXPECT_EQ(u->Path, c.path) << c.in;
    }
}

TEST(ParseURL, Refuses) {
    struct Case {
        std::string in, err;
    } cases[] = {
        {"http:///x", "scheme appears with empty host"},
        {"http://:9000/x", "scheme appears with empty host"},
        {"mailto:someone", "scheme appears with empty host"},
        {"http://a_b/x", "invalid hostname"},
        {"//:9000/x", "invalid hostname"},
        {"http://host:99999/x", "port must be between 0 to 65535"},
    };
    for (const Case& c : cases) {
        Result<URL> u = ParseURL(c.in);
        ASSERT_FALSE(u.ok()) << c.in;
        EXPECT_EQ(u.err().Message(), c.err) << c.in;
    }
    // The URL reader's own errors come through as they are.
    Result<URL> u = ParseURL("http://host:x/");
    ASSERT_FALSE(u.ok());
    // The leading :: matters: inside this namespace a plain ParseURL is the function under test,
    // which would then be compared with itself.
    EXPECT_EQ(u.err().Message(), ::vorex::ParseURL("http://host:x/").err().Message());
}

TEST(URL, EmptyAndJSON) {
    EXPECT_TRUE(URL{}.IsEmpty());
    URL u = *ParseURL("http://host:80/a");
    EXPECT_FALSE(u.IsEmpty());
    EXPECT_EQ(u.MarshalJSON(), "\"http://host/a\"");
    EXPECT_EQ(ParseURL("http://h/?a=<b>&c")->MarshalJSON(), "\"http://h/?a=\\u003cb\\u003e\\u0026c\"");

    URL got;
    ASSERT_FALSE(got.UnmarshalJSON("\"https://host:443/p\""));
    EXPECT_EQ(got.String(), "https://host/p");
    // The Host field still holds the port as given; only the written text leaves out the default
    // 443.
    EXPECT_EQ(got.Host, "host:443");

    // Empty string and null both clear a URL that was set before.
    for (const char* empty : {"\"\"", "null"}) {
        URL v = *ParseURL("http://x/");
        ASSERT_FALSE(v.UnmarshalJSON(empty)) << empty;
        EXPECT_TRUE(v.IsEmpty()) << empty;
    }
    // Covers wrong JSON types as well as strings that ParseURL refuses; neither may touch the old
    // value.
    for (const char* bad : {"1", "{}", "\"http:///x\"", "\"http://a_b/\""}) {
        URL v = *ParseURL("http://x/y");
        EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
        EXPECT_EQ(v.String(), "http://x/y") << bad;
    }

    nlohmann::json j = *ParseURL("https://h:443/z");
    EXPECT_EQ(j.dump(), "\"https://h/z\"");
    EXPECT_EQ(j.get<URL>().String(), "https://h/z");
    // A wrong JSON type surfaces as nlohmann's own exception.
    EXPECT_THROW(nlohmann::json(true).get<URL>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vorex::net
