#include "base/url.h"

#include <gtest/gtest.h>

namespace vorex {
namespace {

Userinfo user(std::string name) {
    return Userinfo{std::move(name), "", false};
}
Userinfo userPassword(std::string name, std::string password) {
    return Userinfo{std::move(name), std::move(password), true};
}

std::string describe(const URL& u) {
    std::string s = "scheme=" + u.Scheme + " opaque=" + u.Opaque + " host=" + u.Host + " path=" + u.Path +
                    " rawpath=" + u.RawPath + " query=" + u.RawQuery + " frag=" + u.Fragment +
                    " rawfrag=" + u.RawFragment + (u.ForceQuery ? " forcequery" : "") +
                    (u.OmitHost ? " omithost" : "");
    if (u.User) s += " user=" + u.User->Username + (u.User->PasswordSet ? ":" + u.User->Password : "");
    return s;
}

TEST(ParseURL, PartsAndTextForm) {
    struct Case {
        const char* in;
        URL want;
        const char* text;  // String(); nullptr means the input itself
    } cases[] = {
        {"http://www.example.com", {.Scheme = "http", .Host = "www.example.com"}, nullptr},
        {"http://www.example.com/", {.Scheme = "http", .Host = "www.example.com", .Path = "/"}, nullptr},
        {"http://www.example.com/file%20one%26two",
         {.Scheme = "http",
          .Host = "www.example.com",
          .Path = "/file one&two",
          .RawPath = "/file%20one%26two"},
         nullptr},
        {"http://www.example.com/a%20b",
         {.Scheme = "http", .Host = "www.example.com", .Path = "/a b"},
         nullptr},
        {"http://x/a%2Fb", {.Scheme = "http", .Host = "x", .Path = "/a/b", .RawPath = "/a%2Fb"}, nullptr},
        {"http://www.example.com/#file%20one%26two",
         {.Scheme = "http",
          .Host = "www.example.com",
          .Path = "/",
          .Fragment = "file one&two",
          .RawFragment = "file%20one%26two"},
         nullptr},
        {"ftp://webmaster@www.example.com/",
         {.Scheme = "ftp", .User = user("webmaster"), .Host = "www.example.com", .Path = "/"},
         nullptr},
        {"ftp://john%20doe@www.example.com/",
         {.Scheme = "ftp", .User = user("john doe"), .Host = "www.example.com", .Path = "/"},
         nullptr},
        {"http://user:password@example.com",
         {.Scheme = "http", .User = userPassword("user", "password"), .Host = "example.com"},
         nullptr},
        {"http://user:@example.com",
         {.Scheme = "http", .User = userPassword("user", ""), .Host = "example.com"},
         nullptr},
        {"http://j@ne:password@example.com",
         {.Scheme = "http", .User = userPassword("j@ne", "password"), .Host = "example.com"},
         "http://j%40ne:password@example.com"},
        {"http://jane:p@ssword@example.com",
         {.Scheme = "http", .User = userPassword("jane", "p@ssword"), .Host = "example.com"},
         "http://jane:p%40ssword@example.com"},
        {"http://www.example.com/?",
         {.Scheme = "http", .Host = "www.example.com", .Path = "/", .ForceQuery = true},
         nullptr},
        {"http://www.example.com/?foo=bar?",
         {.Scheme = "http", .Host = "www.example.com", .Path = "/", .RawQuery = "foo=bar?"},
         nullptr},
        {"http://www.example.com/?q=go+language",
         {.Scheme = "http", .Host = "www.example.com", .Path = "/", .RawQuery = "q=go+language"},
         nullptr},
        {"http://x/p?a=1&b=2#frag",
         {.Scheme = "http", .Host = "x", .Path = "/p", .RawQuery = "a=1&b=2", .Fragment = "frag"},
         nullptr},
        {"HTTP://Example.COM/Path",
         {.Scheme = "http", .Host = "Example.COM", .Path = "/Path"},
         "http://Example.COM/Path"},
        {"mailto:webmaster@example.com", {.Scheme = "mailto", .Opaque = "webmaster@example.com"}, nullptr},
        {"urn:isbn:0451450523?x", {.Scheme = "urn", .Opaque = "isbn:0451450523", .RawQuery = "x"}, nullptr},
        {"http:/path", {.Scheme = "http", .Path = "/path", .OmitHost = true}, nullptr},
        {"file:///etc/passwd", {.Scheme = "file", .Path = "/etc/passwd"}, nullptr},
        {"http://[::1]:9000/x", {.Scheme = "http", .Host = "[::1]:9000", .Path = "/x"}, nullptr},
        {"http://[fe80::1%25en0]:8080/",
         {.Scheme = "http", .Host = "[fe80::1%en0]:8080", .Path = "/"},
         nullptr},
        {"http://host:/", {.Scheme = "http", .Host = "host:", .Path = "/"}, nullptr},
        {"http://192.168.0.1:8080/a/../b",
         {.Scheme = "http", .Host = "192.168.0.1:8080", .Path = "/a/../b"},
         nullptr},
        // references without a scheme
        {"/foo?query=http://bad", {.Path = "/foo", .RawQuery = "query=http://bad"}, nullptr},
        {"//foo", {.Host = "foo"}, nullptr},
        {"//user@foo/path?a=b",
         {.User = user("user"), .Host = "foo", .Path = "/path", .RawQuery = "a=b"},
         nullptr},
        {"///threeslashes", {.Path = "///threeslashes"}, nullptr},
        {"a/b?c#d", {.Path = "a/b", .RawQuery = "c", .Fragment = "d"}, nullptr},
        {"/a//b", {.Path = "/a//b"}, nullptr},
        {"", {}, nullptr},
        {"*", {.Path = "*"}, nullptr},
    };
    for (const auto& c : cases) {
        Result<URL> r = ParseURL(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
        EXPECT_EQ(*r, c.want) << c.in << "\n got: " << describe(*r) << "\nwant: " << describe(c.want);
        EXPECT_EQ(r->String(), c.text ? c.text : c.in);
        // The text form reads back as the same URL.
        Result<URL> again = ParseURL(r->String());
        ASSERT_TRUE(again.ok()) << r->String();
        EXPECT_EQ(again->String(), r->String());
    }
}

TEST(ParseURL, Errors) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        {"http://x:abc/", R"(parse "http://x:abc/": invalid port ":abc" after host)"},
        {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
        {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
        {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
        {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
        {"http://x\n/", R"(parse "http://x\n/": net/url: invalid control character in URL)"},
        {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
        {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
        {"http://us%zzer@x/", R"(parse "http://us%zzer@x/": invalid URL escape "%zz")"},
        {"http://x%41/", R"(parse "http://x%41/": invalid URL escape "%41")"},
        {"http://x y/", R"(parse "http://x y/": invalid character " " in host name)"},
        {"http://[fe80::1%25%zz]/", R"(parse "http://[fe80::1%25%zz]/": invalid URL escape "%zz")"},
        // a bad fragment is reported with the whole text
        {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
        // an error before the fragment names the text without it
        {"http://x/%zz#f", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
    };
    for (const auto& c : cases) {
        Result<URL> r = ParseURL(c.in);
        ASSERT_FALSE(r.ok()) << c.in << " gave " << r->String();
        EXPECT_EQ(r.err().Message(), c.err);
        ASSERT_NE(r.err().As<URLError>(), nullptr);
        EXPECT_EQ(r.err().As<URLError>()->Op, "parse");
    }
}

TEST(URL, HostnameAndPort) {
    struct Case {
        const char* host;
        const char* hostname;
        const char* port;
    } cases[] = {
        {"example.com", "example.com", ""},
        {"example.com:9000", "example.com", "9000"},
        {"[::1]:9000", "::1", "9000"},
        {"[::1]", "::1", ""},
        {"[fe80::1%en0]:8080", "fe80::1%en0", "8080"},
        {"host:", "host", ""},
        {"1.2.3.4:80", "1.2.3.4", "80"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        URL u{.Scheme = "http", .Host = c.host};
        EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
        EXPECT_EQ(u.Port(), c.port) << c.host;
    }
}

TEST(URL, StringOfBuiltValues) {
    EXPECT_EQ((URL{.Scheme = "http", .Host = "x", .Path = "a b"}).String(), "http://x/a%20b");
    EXPECT_EQ((URL{.Scheme = "http", .Host = "x", .Path = "/a?b#c"}).String(), "http://x/a%3Fb%23c");
    EXPECT_EQ((URL{.Path = "a:b"}).String(), "a%3Ab");
    EXPECT_EQ((URL{.Path = "a/b:c"}).String(), "a/b:c");
    EXPECT_EQ((URL{.Scheme = "http", .Host = "x", .Path = "/", .Fragment = "a b"}).String(),
              "http://x/#a%20b");
    EXPECT_EQ((URL{.Scheme = "s3", .User = userPassword("a:b", "c@d"), .Host = "h"}).String(),
              "s3://a%3Ab:c%40d@h");
    // A raw path that no longer matches the path is ignored.
    EXPECT_EQ((URL{.Scheme = "http", .Host = "x", .Path = "/new", .RawPath = "/old%2F"}).EscapedPath(),
              "/new");
}

TEST(URL, StringParsesBackToTheSameURL) {
    // Inputs whose parts print differently from how they were written; the
    // printed text must read back as the same parts.
    const char* inputs[] = {
        "s:/%2Fa b",         // escaped again the path would start "//" and read as a host
        "/%2Fa b",           // the same without a scheme
        "%2F%2Fx y",
        "a%3Ab c",           // re-escaped, a colon in the first segment would read as a scheme
        "x%3Ay%3Az/w v",
        "http://[fe80::1%25\xc3\xa9]:80/",  // a non-ASCII zone is printed escaped
        "http://[fe80::1%25en0%20x]/",
        "http://h%25x/",
    };
    for (const char* in : inputs) {
        Result<URL> u = ParseURL(in);
        ASSERT_TRUE(u.ok()) << in << ": " << u.err().Message();
        const std::string text = u->String();
        Result<URL> back = ParseURL(text);
        ASSERT_TRUE(back.ok()) << in << " -> " << text << ": " << back.err().Message();
        EXPECT_EQ(back->Scheme, u->Scheme) << in << " -> " << text;
        EXPECT_EQ(back->Host, u->Host) << in << " -> " << text;
        EXPECT_EQ(back->Path, u->Path) << in << " -> " << text;
        EXPECT_EQ(back->String(), text) << in;
    }
    EXPECT_EQ(ParseURL("s:/%2Fa b")->String(), "s:/%2Fa%20b");
    EXPECT_EQ((URL{.Path = "//a"}).String(), "/%2Fa");
    EXPECT_EQ((URL{.Path = "///a"}).String(), "///a");  // without a scheme "///" starts a path
    EXPECT_EQ((URL{.Scheme = "s", .Path = "//a", .OmitHost = true}).String(), "s:/%2Fa");
}

TEST(URL, RedactedHidesOnlyThePassword) {
    EXPECT_EQ(ParseURL("http://user:secret@host/p")->Redacted(), "http://user:xxxxx@host/p");
    EXPECT_EQ(ParseURL("http://user@host/p")->Redacted(), "http://user@host/p");
    EXPECT_EQ(ParseURL("http://host/p")->Redacted(), "http://host/p");
}

TEST(URL, RequestURIAndIsAbs) {
    EXPECT_EQ(ParseURL("http://x")->RequestURI(), "/");
    EXPECT_EQ(ParseURL("http://x/a%20b?c=d")->RequestURI(), "/a%20b?c=d");
    EXPECT_EQ(ParseURL("http://x/a?")->RequestURI(), "/a?");
    EXPECT_EQ(ParseURL("mailto:a@b")->RequestURI(), "a@b");
    EXPECT_TRUE(ParseURL("http://x")->IsAbs());
    EXPECT_FALSE(ParseURL("/x")->IsAbs());
}

TEST(ParseRequestURI, RequestTargets) {
    Result<URL> r = ParseRequestURI("/bucket/object%20name?uploads&x=1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Path, "/bucket/object name");
    EXPECT_EQ(r->RawQuery, "uploads&x=1");
    // A leading "//" is a path, not an authority, in a request line.
    r = ParseRequestURI("//bucket/object");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Host, "");
    EXPECT_EQ(r->Path, "//bucket/object");
    // No fragment in a request target: "#" is part of the path.
    r = ParseRequestURI("/a#b");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Path, "/a#b");
    EXPECT_TRUE(ParseRequestURI("*").ok());
    EXPECT_EQ(ParseRequestURI("http://h:9000/p")->Host, "h:9000");
    EXPECT_EQ(ParseRequestURI("").err().Message(), R"(parse "": empty url)");
    EXPECT_EQ(ParseRequestURI("a/b").err().Message(), R"(parse "a/b": invalid URI for request)");
}

TEST(ParseQuery, PairsAndErrors) {
    Result<Values> v = ParseQuery("a=1&b=2&a=3&c&&d=&e+f=g+h%21");
    ASSERT_TRUE(v.ok()) << v.err().Message();
    EXPECT_EQ(v->at("a"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(v->Get("b"), "2");
    EXPECT_TRUE(v->Has("c"));
    EXPECT_EQ(v->Get("c"), "");
    EXPECT_EQ(v->Get("d"), "");
    EXPECT_EQ(v->Get("e f"), "g h!");
    EXPECT_FALSE(v->Has("zz"));
    EXPECT_EQ(v->size(), 5u);

    EXPECT_EQ(ParseQuery("").value().size(), 0u);
    EXPECT_EQ(ParseQuery("x=%zz").err().Message(), R"(invalid URL escape "%zz")");
    EXPECT_EQ(ParseQuery("%zz=x").err().Message(), R"(invalid URL escape "%zz")");
    EXPECT_EQ(ParseQuery("a=1;b=2").err().Message(), "invalid semicolon separator in query");

    // The lenient reader of a URL keeps the good pairs.
    Values q = ParseURL("http://x/?a=1&bad=%zz&b=2;c&d=4")->Query();
    EXPECT_EQ(q.Get("a"), "1");
    EXPECT_EQ(q.Get("d"), "4");
    EXPECT_FALSE(q.Has("bad"));
    EXPECT_FALSE(q.Has("b"));
}

TEST(Values, EditAndEncode) {
    Values v;
    EXPECT_EQ(v.Encode(), "");
    v.Add("b", "2");
    v.Add("a", "1");
    v.Add("a", "x y");
    EXPECT_EQ(v.Encode(), "a=1&a=x+y&b=2");
    v.Set("a", "only");
    EXPECT_EQ(v.Encode(), "a=only&b=2");
    v.Del("b");
    v.Del("missing");
    EXPECT_EQ(v.Encode(), "a=only");
    v.Set("k&=", "v/?#");
    EXPECT_EQ(v.Encode(), "a=only&k%26%3D=v%2F%3F%23");
    // Encode and ParseQuery are inverse.
    Result<Values> back = ParseQuery(v.Encode());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
    // An emptied key still encodes nothing but stays present.
    Values e{{"k", {}}};
    EXPECT_TRUE(e.Has("k"));
    EXPECT_EQ(e.Get("k"), "");
    EXPECT_EQ(e.Encode(), "");
}

TEST(Escape, QueryAndPathForms) {
    struct Case {
        const char* in;
        const char* query;
        const char* path;
    } cases[] = {
        {"", "", ""},
        {"abc123-_.~", "abc123-_.~", "abc123-_.~"},
        {"a b", "a+b", "a%20b"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"a?b", "a%3Fb", "a%3Fb"},
        {"a;b,c", "a%3Bb%2Cc", "a%3Bb%2Cc"},
        {"a+b", "a%2Bb", "a+b"},
        {"a=b&c:d@e$", "a%3Db%26c%3Ad%40e%24", "a=b&c:d@e$"},
        {"100%", "100%25", "100%25"},
        {"\xe6\x97\xa5", "%E6%97%A5", "%E6%97%A5"},
        {"#[]", "%23%5B%5D", "%23%5B%5D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
        EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
        EXPECT_EQ(*QueryUnescape(c.query), c.in) << c.query;
        EXPECT_EQ(*PathUnescape(c.path), c.in) << c.path;
    }
    EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
    EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
    EXPECT_EQ(*QueryUnescape("%e6%97%a5"), "\xe6\x97\xa5");
}

TEST(Escape, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
    EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
}

TEST(Escape, BadEscapesAreErrors) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {"%zz", R"(invalid URL escape "%zz")"}, {"%", R"(invalid URL escape "%")"},
        {"abc%", R"(invalid URL escape "%")"},  {"%4", R"(invalid URL escape "%4")"},
        {"%4g", R"(invalid URL escape "%4g")"}, {"ok%2xrest", R"(invalid URL escape "%2x")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryUnescape(c.in).err().Message(), c.err) << c.in;
        EXPECT_EQ(PathUnescape(c.in).err().Message(), c.err) << c.in;
    }
}

}  // namespace
}  // namespace vorex
