/*
 * Exercises route matching and dispatch: a test builds a Router, hands it requests made in memory
 * and compares what comes back. Most tests go through makeRequest and matchOf, which flatten a
 * RouteMatch into plain values, so that table rows can state the expected route name, variables
 * and kind of failure. The order of registration in a setup is part of what is tested, since an
 * earlier route that fits hides a later one. Dispatch is tested apart, with a writer that records
 * status and body, because there the answer counts and not the match.
 */
#include "base/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorex::http {
namespace {

// Builds a request without a connection. The target goes through the same parser a request line
// would need, so path, escapes and query are split by it and not by the test. A target that does
// not parse is recorded as a failure, but the function still returns, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Request makeRequest(std::string method, const std::string& target, std::string host = "example.com",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.Method = std::move(method);
    auto u = ParseRequestURI(target);
    EXPECT_TRUE(u.ok()) << target;
    // Reads the result only when there is one; otherwise the URL stays default-built and the
    // failure above tells why.
    if (u.ok()) r.URL = *u;
    r.RequestURI = target;
    r.Host = std::move(host);
    for (auto& [k, v] : headers) r.Header.Add(k, v);
    return r;
}

// Registers a route whose handler name is what the match reports.
Handler named(std::string name, std::string* hit) {
    // Keeps its own copy of the name but only a pointer to the result, so the string behind hit
    // must outlive each call of the handler. Nothing is written until the handler runs, and
    // matchOf itself runs none.
    return [name, hit](ResponseWriter&, Request&) { *hit = name; };
}

// A flat copy of a match, compared field by field with a table row. The defaults describe a
// request that nothing matched: no route name, both flags false and no variables.
struct Outcome {
    std::string route;  // name of the matched route, "" when none
    bool methodMismatch = false;
    bool notFound = false;
    // Here the values are decoded, while raw holds them as they stood in the text that was
    // matched: "b/o" here can be "b%2Fo" there.
    RouteVars vars;
    RouteVars raw;
};

// Runs only the matching step, without a handler. Name, variables and the not-found flag are taken
// over when Match reports success; the method mismatch is read in either case, because it
// describes a request that found no route.
Outcome matchOf(const Router& rt, const Request& r) {
    RouteMatch m;
    Outcome o;
    if (rt.Match(r, m)) {
        // Match can succeed without a route, as when a not-found handler takes the request, so the
        // pointer is checked and the name then stays empty.
        if (m.MatchedRoute) o.route = m.MatchedRoute->GetName();
        o.notFound = m.NotFound;
        o.vars = m.Vars;
        o.raw = m.RawVars;
    }
    // A route found outweighs the flag, so a row never shows a route name together with a method
    // mismatch.
    o.methodMismatch = m.MethodMismatch && !m.MatchedRoute;
    return o;
}

TEST(Router, TemplatesVariablesAndConstraints) {
    Router rt;
    // Has to come before the route called "named", whose variable takes digits as well:
    // "/items/42" fits both and the first one wins. "/items/x42" contains digits but falls
    // through, so the constraint must cover the whole segment.
    rt.NewRoute().Methods({"GET"}).Path("/items/{id:[0-9]+}").Name("item");
    rt.NewRoute().Methods({"GET"}).Path("/items/{name}").Name("named");
    rt.NewRoute().Methods({"GET"}).Path("/files/{path:.+}").Name("file");
    rt.NewRoute().Methods({"GET"}).Path("/a.b/{x}").Name("literal-dot");
    ASSERT_FALSE(rt.Err());

    // An empty route name means that no route may match, and vars then has to be empty too.
    struct Case {
        const char* target;
        const char* route;
        RouteVars vars;
    } cases[] = {
        {"/items/42", "item", {{"id", "42"}}},
        {"/items/x42", "named", {{"name", "x42"}}},
        {"/items/a/b", "", {}},  // [^/]+ stops at the slash
        {"/files/a/b/c.txt", "file", {{"path", "a/b/c.txt"}}},
        {"/files/", "", {}},
        {"/a.b/1", "literal-dot", {{"x", "1"}}},
        {"/aXb/1", "", {}},  // the dot is literal
        {"/files/sp%20ace/%2Fslash", "file", {{"path", "sp ace//slash"}}},
    };
    for (const auto& c : cases) {
        Outcome o = matchOf(rt, makeRequest("GET", c.target));
        EXPECT_EQ(o.route, c.route) << c.target;
        EXPECT_EQ(o.vars, c.vars) << c.target;
    }
    // The raw form keeps the escapes.
    Outcome o = matchOf(rt, makeRequest("GET", "/files/sp%20ace/%2Fslash"));
    // The table expected "sp ace//slash" for this same target. One of the two slashes was written
    // plainly and the other as %2F, and only the raw form tells them apart.
    EXPECT_EQ(o.raw.at("path"), "sp%20ace/%2Fslash");
}

// Templates without variables match their text exactly (paths, hosts) or as
// a prefix, whatever characters it holds.
TEST(Router, LiteralTemplates) {
    Router rt;
    // The prefix holds "." and "+", which mean something else in a regular expression. The rows
    // with "dX1+x" and "d.11x" would match if the text were used as a pattern without escaping.
    Router& drive = rt.NewRoute().PathPrefix("/st/v7/tmp/d.1+x").Subrouter();
    drive.NewRoute().Methods({"POST"}).Path("/statfile").Name("statfile");
    drive.NewRoute().Methods({"POST"}).Path("/read(all)").Name("parens");
    // Must precede the route with the same path and no host, which would otherwise take "/a.b" for
    // h.example.com as well.
    rt.NewRoute().Host("h.example.com").Path("/a.b").Name("host-and-dot");
    rt.NewRoute().Path("/a.b").Name("dot");
    // The prefix is compared as text and not by segments: "/prefix/deeper" matches although "pre"
    // ends in the middle of a segment, while "/pr" is too short.
    rt.NewRoute().PathPrefix("/pre").Name("prefix");
    ASSERT_FALSE(rt.Err());

    // The hosts "n" and "h" are fillers for rows in which the host decides nothing.
    struct Case {
        const char* method;
        const char* target;
        const char* host;
        const char* route;
    } cases[] = {
        {"POST", "/st/v7/tmp/d.1+x/statfile", "n", "statfile"},
        {"POST", "/st/v7/tmp/d.1+x/statfile?volume=v&file-path=f", "n", "statfile"},
        {"POST", "/st/v7/tmp/dX1+x/statfile", "n", ""},   // "." is no wildcard
        {"POST", "/st/v7/tmp/d.11x/statfile", "n", ""},   // nor "+" a repetition
        {"POST", "/st/v7/tmp/d.1+x/statfile/", "n", ""},  // whole path, not a prefix
        {"POST", "/st/v7/tmp/d.1+x/statfilex", "n", ""},
        {"POST", "/st/v7/tmp/d.1+x/read(all)", "n", "parens"},
        {"POST", "/st/v7/tmp/d.1+x/reada", "n", ""},
        {"GET", "/a.b", "h.example.com", "host-and-dot"},
        {"GET", "/a.b", "H.example.com", "dot"},  // hosts compare exactly
        {"GET", "/a.b", "hxexample.com", "dot"},
        {"GET", "/aXb", "h", ""},
        {"GET", "/pre", "h", "prefix"},
        {"GET", "/prefix/deeper", "h", "prefix"},
        {"GET", "/pr", "h", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchOf(rt, makeRequest(c.method, c.target, c.host)).route, c.route)
            << c.method << " " << c.target << " " << c.host;
    }
}

// The query is parsed once per request and shared by the router, the checks
// and the handler; a changed raw query is parsed anew.
TEST(Request, QueryIsParsedOnceAndFollowsTheRawQuery) {
    // Covers a repeated key, an escaped slash and a key without "=". Get returns the first of the
    // values of "a", while at returns them all in order.
    Request r = makeRequest("GET", "/x?a=1&b=two%2Fparts&a=3&c");
    const Values& q = r.Query();
    EXPECT_EQ(q.Get("a"), "1");
    EXPECT_EQ(q.at("a"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(q.Get("b"), "two/parts");
    EXPECT_TRUE(q.Has("c"));
    // Compares addresses, not contents: a second parse with equal values would fail here. The
    // reference q is not used again once the raw query changes below.
    EXPECT_EQ(&r.Query(), &q);  // the same parse

    // Plain assignment to the field, with no call that announces it, so Query has to notice the
    // change by itself. In the new text "+" stands for a space, and "%zz" is no valid escape.
    r.URL.RawQuery = "d=plus+sign&e=%zz";
    EXPECT_EQ(r.Query().Get("d"), "plus sign");
    EXPECT_FALSE(r.Query().Has("a"));
    EXPECT_FALSE(r.Query().Has("e"));  // malformed pairs are left out
    // Going back to an empty query must drop "d" too, not leave the last parse in place.
    r.URL.RawQuery.clear();
    EXPECT_TRUE(r.Query().empty());

    // A moved request keeps its parse in step with its query.
    Request moved = makeRequest("GET", "/y?k=v");
    // Makes sure a parse exists before the move, so the check after it covers a request whose
    // query has already been read.
    EXPECT_EQ(moved.Query().Get("k"), "v");
    Request other = std::move(moved);
    EXPECT_EQ(other.Query().Get("k"), "v");
}

// Keeps the status and body an answer got.
class statusWriter final : public ResponseWriter {
public:
    // The type is written with its namespace because inside the class the plain name Header means
    // this method.
    http::Header& Header() override { return header; }
    // The first status stays: after 404 a later 200 changes nothing. Zero marks that none was set,
    // which HeaderWritten relies on as well.
    void WriteHeader(int code) override {
        if (status == 0) status = code;
    }
    // Writing a body without a status implies 200. The call needs no check of its own, since
    // WriteHeader ignores it when a status is there already: a handler that set 404 and then
    // writes text keeps 404.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        WriteHeader(StatusOK);
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return status != 0; }

    http::Header header;
    std::string body;
    int status = 0;
};

// Serving runs the handler found with the route's variables, and answers
// 404 or 405 when there is none.
TEST(Router, ServeHTTPRunsTheHandlerFound) {
    Router rt;
    // Reads the variable from the request, so serving must have stored the match's variables there
    // before it calls the handler: "/items/7" gives "item 7".
    rt.NewRoute().Methods({"GET"}).Path("/items/{id}").Handler([](ResponseWriter& w, Request& r) {
        ignoreError(w.WriteString("item " + r.Var("id")).err, "test");
    });
    // Matches but has nothing to run; its row expects the same 404 answer as a path that is not
    // registered.
    rt.NewRoute().Methods({"GET"}).Path("/no-handler");
    Router& sub = rt.NewRoute().PathPrefix("/sub").Subrouter();
    sub.NewRoute().Methods({"POST"}).Path("/x").Handler(
        [](ResponseWriter& w, Request&) { ignoreError(w.WriteString("sub x").err, "test"); });
    ASSERT_FALSE(rt.Err());

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/items/7", 200, "item 7"},
        {"GET", "/no-handler", 404, "404 page not found\n"},
        {"PUT", "/items/7", 405, ""},
        {"POST", "/sub/x", 200, "sub x"},
        {"GET", "/elsewhere", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        // A fresh writer for each row, because it keeps the first status and appends to the body.
        statusWriter w;
        Request r = makeRequest(c.method, c.target);
        rt.ServeHTTP(w, r);
        EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    }
    // A not-found handler of the router answers what nothing matches.
    rt.NotFoundHandler([](ResponseWriter& w, Request&) { WriteText(w, StatusNotFound, "none here"); });
    statusWriter w;
    Request r = makeRequest("GET", "/elsewhere");
    rt.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "none here");
}

// "/x?b&a" fits all three routes and must go to the first, although "b" comes first in the query:
// the order of routes decides, not the order of the keys. Without either key only the last route
// is left, so it has to be registered last.
TEST(Router, RegistrationOrderWins) {
    Router rt;
    rt.NewRoute().Path("/x").Queries({"a", ""}).Name("first");
    rt.NewRoute().Path("/x").Queries({"b", ""}).Name("second");
    rt.NewRoute().Path("/x").Name("catch-all");
    EXPECT_EQ(matchOf(rt, makeRequest("GET", "/x?b&a")).route, "first");
    EXPECT_EQ(matchOf(rt, makeRequest("GET", "/x?b")).route, "second");
    EXPECT_EQ(matchOf(rt, makeRequest("GET", "/x")).route, "catch-all");
}

TEST(Router, QueryMatchers) {
    Router rt;
    // Queries takes keys and value templates in turn, and every pair must fit. "/o?partNumber=1"
    // therefore ends at "plain": the pattern ".*" accepts an empty uploadId, but not a missing
    // one.
    rt.NewRoute()
        .Path("/o")
        .Queries({"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"})
        .Name("part");
    // An empty template is met by the key alone, with or without "=".
    rt.NewRoute().Path("/o").Queries({"uploads", ""}).Name("uploads");
    // The value is compared as a whole, so "22" does not pass for "2".
    rt.NewRoute().Path("/o").Queries({"list-type", "2"}).Name("v2");
    rt.NewRoute().Path("/o").Name("plain");

    struct Case {
        const char* target;
        const char* route;
        RouteVars vars;
    } cases[] = {
        {"/o?partNumber=3&uploadId=abc", "part", {{"partNumber", "3"}, {"uploadId", "abc"}}},
        {"/o?partNumber=3&uploadId=", "part", {{"partNumber", "3"}, {"uploadId", ""}}},
        {"/o?partNumber=x&uploadId=abc", "plain", {}},
        {"/o?partNumber=1", "plain", {}},
        {"/o?uploads", "uploads", {}},
        {"/o?uploads=", "uploads", {}},
        {"/o?list-type=2", "v2", {}},
        {"/o?list-type=22", "plain", {}},
        {"/o?list-type=1&list-type=2", "plain", {}},  // the first value counts
        {"/o?uploadId=a%2Fb&partNumber=7", "part", {{"partNumber", "7"}, {"uploadId", "a/b"}}},
    };
    for (const auto& c : cases) {
        Outcome o = matchOf(rt, makeRequest("GET", c.target));
        EXPECT_EQ(o.route, c.route) << c.target;
        EXPECT_EQ(o.vars, c.vars) << c.target;
    }
}

TEST(Router, HeaderMatchers) {
    Router rt;
    // The doubled backslash is C++ escaping; the pattern looks for a slash, written plainly or as
    // %2F, anywhere in the value. "srckey" has neither and goes to "other".
    rt.NewRoute().Methods({"PUT"}).HeadersRegexp({"X-Amz-Copy-Source", ".*?(\\/|%2F).*?"}).Name("copy");
    // As a regular expression the star repeats only the last "a". The value with a boundary still
    // fits, because the pattern need not cover all of it. Headers, used for X-Exact, does compare
    // the whole value: "yes please" fails.
    rt.NewRoute().Methods({"POST"}).HeadersRegexp({"Content-Type", "multipart/form-data*"}).Name("form");
    rt.NewRoute().Methods({"GET"}).Headers({"X-Exact", "yes"}).Name("exact");
    // Takes what the stricter routes above decline, so it has to stay last.
    rt.NewRoute().Methods({"PUT", "POST", "GET"}).Name("other");

    struct Case {
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* route;
    } cases[] = {
        {"PUT", {{"x-amz-copy-source", "src/key"}}, "copy"},
        {"PUT", {{"X-Amz-Copy-Source", "src%2Fkey"}}, "copy"},
        {"PUT", {{"X-Amz-Copy-Source", "srckey"}}, "other"},
        {"POST", {{"Content-Type", "multipart/form-data; boundary=xyz"}}, "form"},
        {"POST", {{"Content-Type", "application/xml"}}, "other"},
        {"GET", {{"X-Exact", "yes"}}, "exact"},
        {"GET", {{"X-Exact", "yes please"}}, "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchOf(rt, makeRequest(c.method, "/", "h", c.headers)).route, c.route) << c.method;
    }
}

TEST(Router, NotFoundAndMethodNotAllowed) {
    Router rt;
    rt.NewRoute().Methods({"GET"}).Path("/only-get").Name("g");
    // The path fits and only the method does not, which must be told apart from an unknown path,
    // tried next.
    Outcome o = matchOf(rt, makeRequest("DELETE", "/only-get"));
    EXPECT_EQ(o.route, "");
    EXPECT_TRUE(o.methodMismatch);
    o = matchOf(rt, makeRequest("GET", "/elsewhere"));
    EXPECT_FALSE(o.methodMismatch);
    // The flag tells that a not-found handler took the request, not merely that nothing matched;
    // none is set yet.
    EXPECT_FALSE(o.notFound);

    // A route that matches fully after an earlier method mismatch wins.
    rt.NewRoute().Methods({"DELETE"}).Path("/only-get").Name("d");
    EXPECT_EQ(matchOf(rt, makeRequest("DELETE", "/only-get")).route, "d");

    // A settable not-found handler answers what nothing matches, but not a
    // method mismatch.
    std::string hit;
    rt.NotFoundHandler(named("nf", &hit));
    o = matchOf(rt, makeRequest("GET", "/elsewhere"));
    EXPECT_TRUE(o.notFound);
    o = matchOf(rt, makeRequest("PATCH", "/only-get"));
    EXPECT_TRUE(o.methodMismatch);
    EXPECT_FALSE(o.notFound);
}

// A group matched on the decoded path: an escaped slash separates, and any
// byte, also one that is no UTF-8, is a character of a variable.
TEST(Router, DecodedPathGroups) {
    Router rt;
    // DecodedPath is set on the parent route and must hold for the routes of its sub-router.
    // "/d/b%2Fo" is matched as "/d/b/o" and gives bucket "b" and object "o", while under "/e" the
    // same text stays one segment and gives bucket "b/o".
    Router& decoded = rt.NewRoute().DecodedPath().PathPrefix("/d").Subrouter();
    decoded.NewRoute().Path("/{bucket}/{object:.+}").Name("decoded-object");
    decoded.NewRoute().Path("/{bucket}").Name("decoded-bucket");
    rt.NewRoute().Path("/e/{bucket}/{object:.+}").Name("escaped-object");
    // Has to precede the bare bucket route, which also fits the path and sets no condition on the
    // query.
    rt.NewRoute().Path("/e/{bucket}").Queries({"q", "{q:.+}"}).Name("escaped-query");
    rt.NewRoute().Path("/e/{bucket}").Name("escaped-bucket");
    ASSERT_FALSE(rt.Err());

    struct Case {
        const char* target;
        const char* route;
        RouteVars vars;
        RouteVars raw;
    } cases[] = {
        {"/d/b%2Fo", "decoded-object", {{"bucket", "b"}, {"object", "o"}}, {{"bucket", "b"}, {"object", "o"}}},
        {"/d/b/%25%FF", "decoded-object", {{"bucket", "b"}, {"object", "%\xff"}}, {{"bucket", "b"}, {"object", "%\xff"}}},
        {"/d/%FF", "decoded-bucket", {{"bucket", "\xff"}}, {{"bucket", "\xff"}}},
        {"/e/b%2Fo", "escaped-bucket", {{"bucket", "b/o"}}, {{"bucket", "b%2Fo"}}},
        {"/e/b/%FF", "escaped-object", {{"bucket", "b"}, {"object", "\xff"}}, {{"bucket", "b"}, {"object", "%FF"}}},
        {"/e/b?q=%FE", "escaped-query", {{"bucket", "b"}, {"q", "\xfe"}}, {{"bucket", "b"}, {"q", "\xfe"}}},
        // "." matches every byte, line breaks too: a decoded name holding one
        // stays on its route, never falls through to a shorter one.
        {"/d/b/a%0D%0Ab", "decoded-object", {{"bucket", "b"}, {"object", "a\r\nb"}},
         {{"bucket", "b"}, {"object", "a\r\nb"}}},
        {"/d/b/%0A", "decoded-object", {{"bucket", "b"}, {"object", "\n"}}, {{"bucket", "b"}, {"object", "\n"}}},
    };
    for (const auto& c : cases) {
        Outcome o = matchOf(rt, makeRequest("GET", c.target));
        EXPECT_EQ(o.route, c.route) << c.target;
        EXPECT_EQ(o.vars, c.vars) << c.target;
        // In the decoded group the raw values equal the decoded ones, as the escapes were gone
        // before matching: "%25%FF" is "%\xff" in both. Query variables, such as q, are decoded in
        // the raw map as well.
        EXPECT_EQ(o.raw, c.raw) << c.target;
    }
}

// The templates fail for different reasons: a brace never closed, one never opened, an empty name,
// a name used twice, a broken pattern and a missing leading slash.
TEST(Router, BadTemplatesAreReported) {
    for (const char* tpl : {"/{a", "/a}", "/{:x}", "/{a}/{a}", "/{a:(}", "no-slash"}) {
        // Each template gets its own router, so an error left by one cannot satisfy the check of
        // the next.
        Router rt;
        rt.NewRoute().Path(tpl).Name("r");
        EXPECT_TRUE(rt.Err()) << tpl;
        // The faulty route must also stay out of matching, not just be reported.
        EXPECT_EQ(matchOf(rt, makeRequest("GET", "/a")).route, "") << tpl;
    }
}

// The shape of the object-storage API routes: virtual-host and path-style
// bucket routers in a sub-router of "/", object routes before bucket routes.
class StorageRoutes : public ::testing::Test {
protected:
    // Registers one list of routes three times, for a bucket named in the host, in a host with a
    // port, and in the first path segment. Within the list the stricter route comes before the
    // looser one for the same method.
    void SetUp() override {
        Router& api = root.PathPrefix("/").Subrouter();
        // Hosts match as a whole, so "photos.example.com:9000" fails the first template and
        // reaches the second, which adds the variable port. The pattern ".+" lets a bucket contain
        // dots, as in "my.photos".
        std::vector<Router*> buckets = {&api.NewRoute().Host("{bucket:.+}.example.com").Subrouter(),
                                        &api.NewRoute().Host("{bucket:.+}.example.com:{port:.*}").Subrouter(),
                                        &api.PathPrefix("/{bucket}").Subrouter()};
        for (Router* b : buckets) {
            b->Methods({"HEAD"}).Path("/{object:.+}").Name("HeadObject");
            // A part upload with a copy header fits all four PUT routes, so the one with both
            // conditions comes first, and the plain PutObject comes last.
            b->Methods({"PUT"})
                .Path("/{object:.+}")
                .HeadersRegexp({"X-Amz-Copy-Source", ".*?(\\/|%2F).*?"})
                .Queries({"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"})
                .Name("CopyObjectPart");
            b->Methods({"PUT"})
                .Path("/{object:.+}")
                .Queries({"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"})
                .Name("PutObjectPart");
            // Must precede GetObject, which would accept the same request and ignore uploadId.
            b->Methods({"GET"})
                .Path("/{object:.+}")
                .Queries({"uploadId", "{uploadId:.*}"})
                .Name("ListObjectParts");
            b->Methods({"POST"})
                .Path("/{object:.+}")
                .Queries({"select", "", "select-type", "2"})
                .Name("Select");
            b->Methods({"GET"}).Path("/{object:.+}").Name("GetObject");
            b->Methods({"PUT"})
                .Path("/{object:.+}")
                .HeadersRegexp({"X-Amz-Copy-Source", ".*?(\\/|%2F).*?"})
                .Name("CopyObject");
            b->Methods({"PUT"}).Path("/{object:.+}").Name("PutObject");
            // From here on the routes have no path condition and would take object requests too,
            // so they must follow the object routes.
            b->Methods({"GET"}).Queries({"location", ""}).Name("GetBucketLocation");
            b->Methods({"GET"}).Queries({"list-type", "2"}).Name("ListObjectsV2");
            // Accepts each GET the two routes above leave over, hence after them.
            b->Methods({"GET"}).Name("ListObjectsV1");
            b->Methods({"HEAD"}).Name("HeadBucket");
            b->Methods({"POST"}).HeadersRegexp({"Content-Type", "multipart/form-data*"}).Name("PostPolicy");
            b->Methods({"POST"}).Queries({"delete", ""}).Name("DeleteMultiple");
        }
        // "/" on example.com gets here because "/{bucket}" needs at least one character for its
        // variable.
        api.Methods({"GET"}).Path("/").Name("ListBuckets");
        // Set on the sub-router, while the tests match through root, so the result has to be
        // passed up.
        api.NotFoundHandler([](ResponseWriter&, Request&) {});
        ASSERT_FALSE(root.Err());
    }
    Router root;
};

TEST_F(StorageRoutes, Table) {
    struct Case {
        const char* method;
        const char* target;
        const char* host;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* route;  // "" with methodMismatch or notFound
        RouteVars vars;
        // A row sets this when some route fits except for its method. "POST /photos" without form
        // header or delete key fails both POST routes of the bucket, but the listing route for GET
        // fits, so the answer is 405 and not 404.
        bool methodMismatch = false;
        bool notFound = false;
    } cases[] = {
        {"GET",
         "/a/b.jpg",
         "photos.example.com",
         {},
         "GetObject",
         {{"bucket", "photos"}, {"object", "a/b.jpg"}}},
        {"GET",
         "/a/b.jpg",
         "photos.example.com:9000",
         {},
         "GetObject",
         {{"bucket", "photos"}, {"object", "a/b.jpg"}, {"port", "9000"}}},
        {"GET",
         "/photos/a/b.jpg",
         "example.com",
         {},
         "GetObject",
         {{"bucket", "photos"}, {"object", "a/b.jpg"}}},
        {"GET", "/x", "my.photos.example.com", {}, "GetObject", {{"bucket", "my.photos"}, {"object", "x"}}},
        {"GET", "/", "example.com", {}, "ListBuckets", {}},
        {"GET", "/photos", "example.com", {}, "ListObjectsV1", {{"bucket", "photos"}}},
        {"GET", "/photos/", "example.com", {}, "ListObjectsV1", {{"bucket", "photos"}}},
        {"HEAD", "/photos/", "example.com", {}, "HeadBucket", {{"bucket", "photos"}}},
        {"GET",
         "/photos?location&list-type=2",
         "example.com",
         {},
         "GetBucketLocation",
         {{"bucket", "photos"}}},
        {"PUT",
         "/photos/a.jpg",
         "example.com",
         {{"X-Amz-Copy-Source", "src/key"}},
         "CopyObject",
         {{"bucket", "photos"}, {"object", "a.jpg"}}},
        {"PUT",
         "/photos/a.jpg",
         "example.com",
         {{"X-Amz-Copy-Source", "srckey"}},
         "PutObject",
         {{"bucket", "photos"}, {"object", "a.jpg"}}},
        {"PUT",
         "/photos/a.jpg?partNumber=2&uploadId=u",
         "example.com",
         {{"X-Amz-Copy-Source", "s/k"}},
         "CopyObjectPart",
         {{"bucket", "photos"}, {"object", "a.jpg"}, {"partNumber", "2"}, {"uploadId", "u"}}},
        {"PUT",
         "/photos/a.jpg?partNumber=2&uploadId=u",
         "example.com",
         {},
         "PutObjectPart",
         {{"bucket", "photos"}, {"object", "a.jpg"}, {"partNumber", "2"}, {"uploadId", "u"}}},
        {"GET",
         "/photos/a.jpg?uploadId=u",
         "example.com",
         {},
         "ListObjectParts",
         {{"bucket", "photos"}, {"object", "a.jpg"}, {"uploadId", "u"}}},
        {"GET",
         "/photos/a.jpg?partNumber=1",
         "example.com",
         {},
         "GetObject",
         {{"bucket", "photos"}, {"object", "a.jpg"}}},
        {"POST", "/photos?delete", "example.com", {}, "DeleteMultiple", {{"bucket", "photos"}}},
        {"POST",
         "/photos",
         "example.com",
         {{"Content-Type", "multipart/form-data; boundary=b"}},
         "PostPolicy",
         {{"bucket", "photos"}}},
        {"POST",
         "/photos/a.jpg?select&select-type=2",
         "example.com",
         {},
         "Select",
         {{"bucket", "photos"}, {"object", "a.jpg"}}},
        // Matches but for the method: the router answers 405 itself.
        {"POST", "/photos", "example.com", {}, "", {}, true},
        {"POST", "/photos/a.jpg?select&select-type=1", "example.com", {}, "", {}, true},
        {"PATCH", "/photos/a.jpg", "example.com", {}, "", {}, true},
        {"HEAD", "/", "example.com", {}, "", {}, true},
        // Nothing matches even ignoring the method: the API router's not-found handler.
        {"GET", "//photos", "example.com", {}, "", {}, false, true},
    };
    for (const auto& c : cases) {
        Outcome o = matchOf(root, makeRequest(c.method, c.target, c.host, c.headers));
        // Method, host and target together name the failing row, since many rows share a target.
        std::string what = std::string(c.method) + " " + c.host + c.target;
        EXPECT_EQ(o.route, c.route) << what;
        EXPECT_EQ(o.vars, c.vars) << what;
        EXPECT_EQ(o.methodMismatch, c.methodMismatch) << what;
        EXPECT_EQ(o.notFound, c.notFound) << what;
    }
}

}  // namespace
}  // namespace vorex::http
