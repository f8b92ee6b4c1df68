// The server's router and middleware chain over a real HTTP server on
// loopback: the probes before and after the object layer is published (a
// four-drive erasure set), the browser-facing answers and the placeholder
// route groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/test_util.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/server/browser_handlers.h"
#include "cmd/server/healthcheck_handlers.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/routers.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

// A copy of what the tests look at, usable after the connection's body is closed.
struct answer {
    int status = 0;
    std::string body;
    http::Header header;
};

class routerServer {
public:
    // The router is built from an empty endpoint list, with criticalErrorHandler as the outermost
    // layer. The server runs in the test's own process, so a change to a global such as the object
    // layer shows in the next request.
    routerServer() {
        auto h = configureServerHandler(EndpointList{});
        EXPECT_TRUE(h.ok());
        server = http::testing::startServer(criticalErrorHandler(*h));
    }
    ~routerServer() { server->Close(); }

    // Sends one request and reads the body to its end before closing it. When the request itself
    // fails, the failure is recorded and an answer with status 0 comes back, so the caller's
    // status check fails as well.
    answer Do(std::string method, std::string path, http::Header header = {}) {
        http::ClientRequest req;
        req.Method = std::move(method);
        req.URL = server->URL() + path;
        req.Header = std::move(header);
        req.ContentLength = 0;
        auto resp = client.Do(Context::Background(), std::move(req));
        EXPECT_TRUE(resp.ok()) << resp.err().Message();
        if (!resp.ok()) return {};
        answer a{resp->StatusCode, "", resp->Header};
        auto body = io::ReadAll(*resp->Body);
        if (body.ok()) a.body.assign(body->begin(), body->end());
        ignoreError(resp->Body->Close(), "read whole");
        return a;
    }

    std::unique_ptr<http::SimpleServer> server;
    http::Client client;
};

TEST(RoutersIntegration, HealthProbesBeforeAndAfterTheObjectLayer) {
    setObjectLayer(nullptr);
    routerServer s;
    for (std::string method : {"GET", "HEAD"}) {
        // Without an object layer the two probes differ: liveness needs one and answers 503,
        // readiness does not and answers 200.
        answer live = s.Do(method, "/vorex/health/live");
        EXPECT_EQ(live.status, 503) << method;
        EXPECT_EQ(live.body, "");
        answer ready = s.Do(method, "/vorex/health/ready");
        EXPECT_EQ(ready.status, 200) << method;
        EXPECT_EQ(ready.body, "");
        EXPECT_EQ(ready.header.Get("Content-Length"), "0");
        EXPECT_FALSE(ready.header.Has("Content-Type"));
    }
    // POST is no probe; the path belongs to the reserved namespace.
    EXPECT_NE(s.Do("POST", "/vorex/health/live").body, "");

    testing::XLSet set(4);
    // The endpoints, the erasure flag and the object layer are globals, so the old list is kept
    // here and all three are put back at the end of the test.
    const EndpointList endpointsBefore = serverEndpoints;
    serverEndpoints.clear();
    for (int i = 0; i < 4; i++) {
        Endpoint ep;
        ep.URL.Path = set.path(i);
        ep.IsLocal = true;
        serverEndpoints.push_back(ep);
    }
    isErasureMode = true;
    // The aliasing constructor with an empty owner gives a pointer to set.xl that deletes nothing
    // when its last copy goes. The layer still belongs to `set`, so it must be withdrawn before
    // `set` is destroyed.
    setObjectLayer(std::shared_ptr<ObjectLayer>(std::shared_ptr<void>(), &set.xl));
    EXPECT_EQ(s.Do("GET", "/vorex/health/live").status, 200);
    EXPECT_EQ(s.Do("GET", "/vorex/health/ready").status, 200);
    // Three unreadable drives of four: still alive; all four: not.
    for (int i = 0; i < 3; i++) serverEndpoints[size_t(i)].URL.Path = set.path(i) + "/missing";
    // Just the endpoint paths have changed and not the layer, so the probe finds the drives
    // through serverEndpoints at each request. One readable drive of four is enough for 200.
    EXPECT_EQ(s.Do("HEAD", "/vorex/health/live").status, 200);
    serverEndpoints[3].URL.Path = set.path(3) + "/missing";
    EXPECT_EQ(s.Do("HEAD", "/vorex/health/live").status, 503);

    // Must come before the end of the scope: `set` is destroyed ahead of the server `s`, which
    // would otherwise still reach the layer.
    setObjectLayer(nullptr);
    isErasureMode = false;
    serverEndpoints = endpointsBefore;
}

TEST(RoutersIntegration, ReadinessFollowsTheTaskCount) {
    routerServer s;
    const auto before = liveTaskCount;
    size_t tasks = 1001;
    // The lambda holds `tasks` by reference, so changing the variable changes the next answer. The
    // old function must be put back before `tasks` goes out of scope.
    liveTaskCount = [&] { return tasks; };
    EXPECT_EQ(s.Do("GET", "/vorex/health/ready").status, 503);
    // The limit is inclusive: 1001 tasks give 503, and 1000 still count as ready.
    tasks = 1000;
    EXPECT_EQ(s.Do("GET", "/vorex/health/ready").status, 200);
    liveTaskCount = before;
}

TEST(RoutersIntegration, BrowserFacingAnswers) {
    routerServer s;
    // The fixed document is served even to a PUT with a query string.
    answer xml = s.Do("PUT", "/crossdomain.xml?a=b");
    EXPECT_EQ(xml.status, 200);
    EXPECT_EQ(xml.body, crossDomainXML);

    http::Header h;
    h.Set("Origin", "https://app.example");
    // Sent in lower case and expected back as DELETE, which shows that the method name is
    // normalised.
    h.Set("Access-Control-Request-Method", "delete");
    answer pre = s.Do("OPTIONS", "/bucket/object", h);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.header.Get("Access-Control-Allow-Methods"), "DELETE");
    EXPECT_EQ(pre.header.Get("Access-Control-Allow-Credentials"), "true");

    browserEnabled = true;
    http::Header moz;
    moz.Set("User-Agent", "Mozilla/5.0");
    answer redirect = s.Do("GET", "/", moz);
    // The client hands back the redirect instead of following it, so the status and the Location
    // can be checked.
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.header.Get("Location"), "/vorex/");
}

// Relies on no object layer being published; the health test above withdraws its own before it
// ends.
TEST(RoutersIntegration, RoutesBeforeTheObjectLayer) {
    routerServer s;
    // The metrics answer through the whole chain without credentials, and
    // without disk figures until the object layer is published.
    for (const char* method : {"GET", "POST"}) {
        answer m = s.Do(method, "/vorex/prometheus/metrics");
        EXPECT_EQ(m.status, 200) << method << ": " << m.body;
        EXPECT_EQ(m.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_NE(m.body.find("# TYPE vorex_network_sent_bytes_total counter\n"), std::string::npos) << m.body;
        EXPECT_EQ(m.body.find("vorex_total_disks"), std::string::npos);
        EXPECT_EQ(m.header.Get("Content-Security-Policy"), "block-all-mixed-content");
    }
    // The admin routes answer JSON, and refuse everything before the object layer.
    answer admin = s.Do("GET", "/vorex/admin/v1/info");
    EXPECT_EQ(admin.status, 503);
    // One fragment of the JSON is matched, so the other fields may change without breaking the
    // test.
    EXPECT_NE(admin.body.find(R"("Code":"XVorexServerNotInitialized")"), std::string::npos) << admin.body;
    // The reserved bucket is refused before any route.
    EXPECT_EQ(s.Do("GET", "/vorex/some-object").status, 403);
}

}  // namespace
}  // namespace vorex
