/*
 * Runs single requests through the cross-domain, CORS, redirect and cache-control handlers, each
 * wrapped around a small recorder that notes whether the request was passed on. A handler either
 * answers by itself, leaving the recorder untouched, or forwards the request, perhaps after adding
 * headers. The redirect and cache tests set the global browserEnabled flag first, since earlier
 * tests may have changed it.
 */
#include "cmd/server/browser_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

constexpr std::string_view kMozilla = "Mozilla/5.0 (X11; Linux x86_64)";

// An empty agent leaves the User-Agent header out altogether. The other headers are added, not
// set, so repeating a name in the list keeps both values.
http::Request request(std::string method, std::string path, std::string_view agent = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.Method = std::move(method);
    r.URL.Path = std::move(path);
    if (!agent.empty()) r.Header.Set("User-Agent", std::string(agent));
    for (auto& [k, v] : headers) r.Header.Add(k, v);
    return r;
}

struct passed {
    bool reached = false;
    // The returned handler holds a pointer to this object, so the object must stay in place for as
    // long as the handler may be called. Use a fresh one per request, because `reached` is not
    // reset.
    http::Handler next() {
        return [this](http::ResponseWriter& w, http::Request&) {
            reached = true;
            w.WriteHeader(200);
        };
    }
};

TEST(BrowserHandlers, CrossDomainPolicy) {
    // The exact length together with the fixed start and end pins the document down, leaving only
    // the middle of the DOCTYPE line uncompared.
    EXPECT_EQ(crossDomainXML.size(), 204u);
    EXPECT_TRUE(crossDomainXML.starts_with("<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM \""));
    EXPECT_TRUE(crossDomainXML.ends_with(
        "<cross-domain-policy><allow-access-from domain=\"*\" secure=\"false\" /></cross-domain-policy>"));
    // The policy is served whatever the method or query string, as the match is on the path. The
    // longer path further down is passed on, so the match is on the whole path and not a prefix.
    for (std::string method : {"GET", "PUT", "DELETE", "OPTIONS"}) {
        passed p;
        auto h = setCrossDomainPolicy(p.next());
        auto r = request(method, "/crossdomain.xml");
        r.URL.RawQuery = "x=1";
        utiltest::FakeResponseWriter w;
        h(w, r);
        EXPECT_FALSE(p.reached) << method;
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.body, crossDomainXML);
    }
    passed p;
    auto r = request("GET", "/crossdomain.xml/x");
    utiltest::FakeResponseWriter w;
    setCrossDomainPolicy(p.next())(w, r);
    EXPECT_TRUE(p.reached);
}

TEST(BrowserHandlers, CorsPreflightWithOrigin) {
    // The requested method makes this a pre-flight. The reply normalises what was asked for: `put`
    // returns as `PUT`, and `x-amz-date` as `X-Amz-Date`.
    passed p;
    auto h = setCorsHandler(p.next());
    auto r = request("OPTIONS", "/b/o", "",
                     {{"Origin", "https://app.example"},
                      {"Access-Control-Request-Method", "put"},
                      {"Access-Control-Request-Headers", "x-amz-date, content-type"}});
    utiltest::FakeResponseWriter w;
    h(w, r);
    EXPECT_FALSE(p.reached);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "");
    // Vectors compare in order, so the three Vary values must also be added in this sequence.
    EXPECT_EQ(w.sentHeader.Values("Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                        "Access-Control-Request-Headers"}));
    EXPECT_EQ(w.sentHeader.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.sentHeader.Get("Access-Control-Allow-Methods"), "PUT");
    EXPECT_EQ(w.sentHeader.Get("Access-Control-Allow-Headers"), "X-Amz-Date, Content-Type");
    EXPECT_EQ(w.sentHeader.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_FALSE(w.sentHeader.Has("Access-Control-Max-Age"));
}

TEST(BrowserHandlers, CorsPreflightWithoutOriginAndOtherRequests) {
    {
        passed p;
        // Without an Origin this still counts as a pre-flight and is answered with 200. Vary is
        // sent regardless, so that caches keep such replies apart from those given to requests
        // with an Origin.
        auto r = request("OPTIONS", "/b", "", {{"Access-Control-Request-Method", "GET"}});
        utiltest::FakeResponseWriter w;
        setCorsHandler(p.next())(w, r);
        EXPECT_FALSE(p.reached);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.sentHeader.Values("Vary").size(), 3u);
        EXPECT_FALSE(w.sentHeader.Has("Access-Control-Allow-Origin"));
    }
    {
        // Not a pre-flight: passes on without CORS headers.
        passed p;
        auto r = request("OPTIONS", "/b", "", {{"Origin", "https://app.example"}});
        utiltest::FakeResponseWriter w;
        setCorsHandler(p.next())(w, r);
        EXPECT_TRUE(p.reached);
        EXPECT_FALSE(w.sentHeader.Has("Vary"));
    }
    {
        passed p;
        auto r = request("GET", "/b/o", "", {{"Origin", "https://app.example"}});
        utiltest::FakeResponseWriter w;
        setCorsHandler(p.next())(w, r);
        EXPECT_TRUE(p.reached);
        EXPECT_EQ(w.sentHeader.Get("Vary"), "Origin");
        EXPECT_EQ(w.sentHeader.Get("Access-Control-Allow-Origin"), "*");
        // Compared as one string, so the order of the names and the repeated entry matter as well.
        EXPECT_EQ(
            w.sentHeader.Get("Access-Control-Expose-Headers"),
            "Date, Etag, Server, Connection, Accept-Ranges, Content-Range, Content-Encoding, Content-Length, "
            "Content-Type, X-Amz*, X-Amz*, *");
        EXPECT_EQ(w.sentHeader.Get("Access-Control-Allow-Credentials"), "true");
    }
}

TEST(BrowserHandlers, Redirects) {
    browserEnabled = true;
    struct redirectCase {
        std::string path;
        std::string_view agent;
        std::string location;  // "" for none
    };
    // A redirect needs both a browser agent and one of the known paths. The last two cases each
    // lack one of these and must reach the wrapped handler.
    const std::vector<redirectCase> cases = {
        {"/", kMozilla, "/vorex/"},
        {"/vorex", kMozilla, "/vorex/"},
        {"/login", kMozilla, "/vorex/login"},
        {"/webrpc", kMozilla, "/vorex/webrpc"},
        {"/favicon.ico", kMozilla, "/vorex/favicon.ico"},
        {"/", "curl/8.0", ""},
        {"/bucket", kMozilla, ""},
    };
    EXPECT_EQ(getRedirectLocation("/"), "/vorex/");
    for (const auto& c : cases) {
        passed p;
        auto r = request("GET", c.path, c.agent);
        utiltest::FakeResponseWriter w;
        setBrowserRedirectHandler(p.next())(w, r);
        if (c.location.empty()) {
            EXPECT_TRUE(p.reached) << c.path;
        } else {
            // Status 307 tells the client to repeat the request with the same method, which a 302
            // does not guarantee.
            EXPECT_EQ(w.status, 307) << c.path;
            EXPECT_EQ(w.sentHeader.Get("Location"), c.location);
        }
    }
    // The same request that was redirected in the first case now passes through, so the flag alone
    // makes the difference. It is switched back on afterwards for later tests.
    browserEnabled = false;
    passed p;
    auto r = request("GET", "/", kMozilla);
    utiltest::FakeResponseWriter w;
    setBrowserRedirectHandler(p.next())(w, r);
    EXPECT_TRUE(p.reached);
    browserEnabled = true;
}

TEST(BrowserHandlers, CacheControl) {
    browserEnabled = true;
    struct cacheCase {
        std::string method, path;
        std::string want;  // "" for none
    };
    // Files below `/vorex/` may be cached for 31536000 seconds, which is 365 days, while the page
    // itself is not to be stored. HEAD requests and paths outside that prefix get no header.
    const std::vector<cacheCase> cases = {
        {"GET", "/vorex/app.js", "max-age=31536000"},
        {"GET", "/vorex/favicon.ico", "max-age=31536000"},
        {"GET", "/vorex/", "no-store"},
        {"HEAD", "/vorex/app.js", ""},
        {"GET", "/bucket/app.js", ""},
    };
    for (const auto& c : cases) {
        passed p;
        auto r = request(c.method, c.path, kMozilla);
        utiltest::FakeResponseWriter w;
        setBrowserCacheControlHandler(p.next())(w, r);
        EXPECT_TRUE(p.reached);
        // Get gives an empty string for a header that was not sent, so one comparison serves both
        // kinds of case.
        EXPECT_EQ(w.sentHeader.Get("Cache-Control"), c.want) << c.method << " " << c.path;
    }
}

}  // namespace
}  // namespace vorex
