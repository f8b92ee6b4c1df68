/*
 * Checks which S3 route a request lands on and what the client and the trace see of it. Requests
 * are built from a method, target, host and headers, then matched against a router that
 * registerAPIRouter fills for a chosen list of domains. The tables of cases cover path style and
 * virtual host addressing, the variables cut from host, path and query, and requests that no route
 * takes. The first two tests only match; the last two also serve the request, to look at the
 * written response or at the record that arrives through traceHub.
 */
#include "cmd/api/api_router.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/http/router.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A target that does not parse records a failure but does not stop the test, since EXPECT lets the
// function go on and return a request with a default URL. The raw target is kept in RequestURI
// beside the parsed URL, so escapes such as %2F stay visible there.
http::Request makeRequest(const std::string& method, const std::string& target, const std::string& host,
                          const Headers& headers = {}) {
    http::Request r;
    r.Method = method;
    auto u = ParseRequestURI(target);
    EXPECT_TRUE(u.ok()) << target;
    if (u.ok()) r.URL = *u;
    r.RequestURI = target;
    r.Host = host;
    for (const auto& [k, v] : headers) r.Header.Add(k, v);
    return r;
}

// The S3 routes registered for the given domains; the process-wide list is
// put back once they are registered (it is read only then).
class apiRoutes {
public:
    explicit apiRoutes(std::vector<std::string> domains) {
        // Registration reads the domains from the shared list, so the order is fixed: save,
        // replace, register, restore. Restoring before registerAPIRouter would build the routes
        // for the old domains, and not restoring would leave these domains to later tests in the
        // same process.
        auto saved = bucketDomains.Get();
        bucketDomains.Store(std::move(domains));
        registerAPIRouter(root, true, false);
        bucketDomains.Store(std::move(saved));
        EXPECT_FALSE(root.Err());
    }
    http::Router root;
};

// What matching told about a request, copied out of the RouteMatch so that tests can compare plain
// values. An empty route with methodMismatch set means that some route fitted except for its
// method.
struct Outcome {
    std::string route;  // "" for none
    http::RouteVars vars;
    bool methodMismatch = false;
    bool notFound = false;
};

Outcome matchOf(const http::Router& root, const http::Request& r) {
    http::RouteMatch m;
    Outcome o;
    if (root.Match(r, m)) {
        // A match without a MatchedRoute leaves the route name empty, which the tests read as no
        // route having taken the request.
        if (m.MatchedRoute) o.route = m.MatchedRoute->GetName();
        o.vars = m.Vars;
        o.notFound = m.NotFound;
    }
    // The flag counts only while no route is found: a route that takes the request settles the
    // matter, even if a mismatch was noted on the way.
    o.methodMismatch = m.MethodMismatch && !m.MatchedRoute;
    return o;
}

struct Case {
    std::string method;
    std::string target;  // path style: "/photos..." (every case names the bucket photos)
    Headers headers;
    // Rows with more than one fitting query fix the order of the routes: a GET on the bucket with
    // both acl and policy goes to GetBucketPolicy, and one on an object with tagging and acl goes
    // to GetObjectACL. Rearranging routes can therefore change the handler that runs.
    std::string route;
    std::string object;  // the object variable ("" for bucket routes)
};

// The value of this header decides between copy and upload. In the cases, src/key and src%2Fkey
// reach the copy routes, while srckey, with no separator, and src%2fkey, with a lower-case escape,
// fall through to the plain upload.
const std::string copySrc = "X-Amz-Copy-Source";
// This content type takes a bucket POST to PostPolicyBucket, even when the query has delete and
// would otherwise mean DeleteMultipleObjects. The match is not on the full type: the cases also
// send multipart/form-dat, one letter short, and expect the same route.
const std::string formType = "multipart/form-data; boundary=xyz";

// Every route of the table, and where two could take a request, the one the
// order gives it.
const std::vector<Case> routeCases = {
    {"HEAD", "/photos/a.jpg", {}, "HeadObject", "a.jpg"},
    {"HEAD", "/photos/a.jpg?uploadId=u", {}, "HeadObject", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=2&uploadId=u", {{copySrc, "src/key"}}, "CopyObjectPart", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=2&uploadId=u", {{copySrc, "src%2Fkey"}}, "CopyObjectPart", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=2&uploadId=u", {}, "PutObjectPart", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=2&uploadId=", {}, "PutObjectPart", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=2&uploadId=u", {{copySrc, "srckey"}}, "PutObjectPart", "a.jpg"},
    // partNumber is digits only: anything else is a plain upload.
    {"PUT", "/photos/a.jpg?partNumber=x&uploadId=u", {}, "PutObject", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=1a&uploadId=u", {}, "PutObject", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=-1&uploadId=u", {}, "PutObject", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=&uploadId=u", {}, "PutObject", "a.jpg"},
    {"PUT", "/photos/a.jpg?partNumber=2", {}, "PutObject", "a.jpg"},
    {"GET", "/photos/a.jpg?uploadId=u", {}, "ListObjectParts", "a.jpg"},
    {"GET", "/photos/a.jpg?acl&uploadId=u", {}, "ListObjectParts", "a.jpg"},
    {"POST", "/photos/a.jpg?uploadId=u", {}, "CompleteMultipartUpload", "a.jpg"},
    {"POST", "/photos/a.jpg?uploads", {}, "NewMultipartUpload", "a.jpg"},
    {"POST", "/photos/a.jpg?uploads=", {}, "NewMultipartUpload", "a.jpg"},
    {"DELETE", "/photos/a.jpg?uploadId=u", {}, "AbortMultipartUpload", "a.jpg"},
    {"GET", "/photos/a.jpg?acl", {}, "GetObjectACL", "a.jpg"},
    {"GET", "/photos/a.jpg?tagging&acl", {}, "GetObjectACL", "a.jpg"},
    {"GET", "/photos/a.jpg?tagging", {}, "GetObjectTagging", "a.jpg"},
    {"POST", "/photos/a.jpg?select&select-type=2", {}, "SelectObjectContent", "a.jpg"},
    {"GET", "/photos/a.jpg", {}, "GetObject", "a.jpg"},
    {"GET", "/photos/a.jpg?partNumber=1", {}, "GetObject", "a.jpg"},
    {"GET", "/photos/a.jpg?versioning", {}, "GetObject", "a.jpg"},
    {"GET", "/photos/dir/", {}, "GetObject", "dir/"},
    {"PUT", "/photos/a.jpg", {{copySrc, "src/key"}}, "CopyObject", "a.jpg"},
    {"PUT", "/photos/a.jpg", {{copySrc, "src%2Fkey"}}, "CopyObject", "a.jpg"},
    {"PUT", "/photos/a.jpg", {{copySrc, "/"}}, "CopyObject", "a.jpg"},
    {"PUT", "/photos/a.jpg", {{copySrc, "srckey"}}, "PutObject", "a.jpg"},
    {"PUT", "/photos/a.jpg", {{copySrc, "src%2fkey"}}, "PutObject", "a.jpg"},
    {"PUT", "/photos/a.jpg", {}, "PutObject", "a.jpg"},
    {"DELETE", "/photos/a.jpg", {}, "DeleteObject", "a.jpg"},

    {"GET", "/photos?location", {}, "GetBucketLocation", ""},
    {"GET", "/photos?location&list-type=2", {}, "GetBucketLocation", ""},
    {"GET", "/photos?acl&policy", {}, "GetBucketPolicy", ""},
    {"GET", "/photos?policy", {}, "GetBucketPolicy", ""},
    {"GET", "/photos?acl", {}, "GetBucketACL", ""},
    {"GET", "/photos/?acl", {}, "GetBucketACL", ""},
    {"GET", "/photos?versioning&acl", {}, "GetBucketACL", ""},
    {"GET", "/photos?cors", {}, "GetBucketCors", ""},
    {"GET", "/photos?website", {}, "GetBucketWebsite", ""},
    {"GET", "/photos?versioning", {}, "GetBucketVersioning", ""},
    {"GET", "/photos?accelerate", {}, "GetBucketAccelerate", ""},
    {"GET", "/photos?requestPayment", {}, "GetBucketRequestPayment", ""},
    {"GET", "/photos?logging", {}, "GetBucketLogging", ""},
    {"GET", "/photos?lifecycle", {}, "GetBucketLifecycle", ""},
    {"GET", "/photos?replication", {}, "GetBucketReplication", ""},
    {"GET", "/photos?tagging", {}, "GetBucketTagging", ""},
    {"DELETE", "/photos?website", {}, "DeleteBucketWebsite", ""},
    {"DELETE", "/photos?tagging", {}, "DeleteBucketTagging", ""},
    {"GET", "/photos?notification", {}, "GetBucketNotification", ""},
    {"GET", "/photos?events=s3:ObjectCreated:*", {}, "ListenBucketNotification", ""},
    {"GET", "/photos?events", {}, "ListenBucketNotification", ""},
    {"GET", "/photos?uploads&list-type=2", {}, "ListMultipartUploads", ""},
    {"GET", "/photos?list-type=2", {}, "ListObjectsV2", ""},
    {"GET", "/photos?list-type=1", {}, "ListObjectsV1", ""},
    {"GET", "/photos?list-type=22", {}, "ListObjectsV1", ""},
    {"GET", "/photos", {}, "ListObjectsV1", ""},
    {"GET", "/photos/", {}, "ListObjectsV1", ""},
    {"GET", "/photos?delete", {}, "ListObjectsV1", ""},
    {"PUT", "/photos?policy", {}, "PutBucketPolicy", ""},
    {"PUT", "/photos?notification", {}, "PutBucketNotification", ""},
    {"PUT", "/photos", {}, "PutBucket", ""},
    {"PUT", "/photos/", {}, "PutBucket", ""},
    {"PUT", "/photos?acl", {}, "PutBucket", ""},
    {"HEAD", "/photos", {}, "HeadBucket", ""},
    {"HEAD", "/photos/", {}, "HeadBucket", ""},
    {"POST", "/photos", {{"Content-Type", formType}}, "PostPolicyBucket", ""},
    {"POST", "/photos", {{"Content-Type", "multipart/form-dat"}}, "PostPolicyBucket", ""},
    {"POST", "/photos?delete", {{"Content-Type", formType}}, "PostPolicyBucket", ""},
    {"POST", "/photos?delete", {}, "DeleteMultipleObjects", ""},
    {"POST", "/photos?delete", {{"Content-Type", "application/xml"}}, "DeleteMultipleObjects", ""},
    {"DELETE", "/photos?policy", {}, "DeleteBucketPolicy", ""},
    {"DELETE", "/photos", {}, "DeleteBucket", ""},
};

// The same request addressed to a virtual host: the bucket leaves the path.
Case asVirtualHost(const Case& c) {
    // The first seven characters, /photos, are cut without a check, so a case must start with
    // them. The rest must still be a rooted path: /photos/a.jpg gives /a.jpg as it stands, but
    // /photos?acl leaves ?acl and /photos leaves nothing, so these get a slash and become /?acl
    // and /.
    Case v = c;
    v.target = c.target.substr(std::string("/photos").size());
    if (v.target.empty() || v.target[0] == '?') v.target = "/" + v.target;
    return v;
}

TEST(APIRouter, EveryRouteInEveryAddressing) {
    apiRoutes api({"example.com"});
    std::set<std::string> seen;
    struct Addressing {
        std::string host;
        bool virtualHost;
        std::string port;
    } addressings[] = {
        {"example.com", false, ""},          // the bare domain is path style
        {"other.org:9000", false, ""},       // so is a host of no domain
        {"photos.example.com", true, ""},    // router without port
        {"photos.example.com:9000", true, "9000"},  // router with port
    };
    for (const Addressing& a : addressings) {
        // The route, bucket and object expected of a case are the same under each addressing; only
        // the host and the path sent differ.
        for (const Case& pc : routeCases) {
            const Case c = a.virtualHost ? asVirtualHost(pc) : pc;
            Outcome o = matchOf(api.root, makeRequest(c.method, c.target, a.host, c.headers));
            const std::string what = c.method + " " + a.host + c.target;
            EXPECT_EQ(o.route, c.route) << what;
            EXPECT_EQ(o.vars["bucket"], "photos") << what;
            // Looking up a name the route did not set gives an empty string, which is what the
            // bucket cases expect as their object.
            EXPECT_EQ(o.vars["object"], c.object) << what;
            if (!a.port.empty()) {
                EXPECT_EQ(o.vars["port"], a.port) << what;
            }
            // The names gathered here are held against the route table below, so a route added
            // without a case fails the test.
            seen.insert(o.route);
        }
    }
    // Every route of the table is reached by some case.
    for (const apiRoute& rt : bucketAPIRoutes()) EXPECT_TRUE(seen.count(std::string(rt.apiName))) << rt.apiName;
    // The count is pinned, so adding or removing a route means changing this number along with the
    // cases.
    EXPECT_EQ(bucketAPIRoutes().size(), 41u);
}

TEST(APIRouter, VariablesAndAddressingEdges) {
    // Both domains are endings of photos.s3.example.com, so the list order decides its bucket:
    // with example.com first it is photos.s3, not photos.
    apiRoutes api({"example.com", "s3.example.com"});
    struct Edge {
        std::string method, target, host;
        std::string route;
        http::RouteVars vars;
    } edges[] = {
        {"GET", "/a/b.jpg", "photos.example.com", "GetObject", {{"bucket", "photos"}, {"object", "a/b.jpg"}}},
        {"GET", "/a/b.jpg", "photos.example.com:9000", "GetObject",
         {{"bucket", "photos"}, {"object", "a/b.jpg"}, {"port", "9000"}}},
        {"GET", "/photos/a/b.jpg", "example.com", "GetObject", {{"bucket", "photos"}, {"object", "a/b.jpg"}}},
        {"GET", "/x", "my.photos.example.com", "GetObject", {{"bucket", "my.photos"}, {"object", "x"}}},
        // Domains are tried in their order: the first one ends this host.
        {"GET", "/x", "photos.s3.example.com", "GetObject", {{"bucket", "photos.s3"}, {"object", "x"}}},
        // The domain's dots are literal.
        {"GET", "/photos/x", "photosXexample.com", "GetObject", {{"bucket", "photos"}, {"object", "x"}}},
        {"GET", "/", "example.com", "ListBuckets", {}},
        {"GET", "/", "other.org", "ListBuckets", {}},
        {"GET", "/", "photos.example.com", "ListObjectsV1", {{"bucket", "photos"}}},
        // Paths are matched decoded: an escaped slash separates like any other.
        {"GET", "/photos%2Fa.jpg", "example.com", "GetObject", {{"bucket", "photos"}, {"object", "a.jpg"}}},
        {"GET", "/photos/a%2Fb", "example.com", "GetObject", {{"bucket", "photos"}, {"object", "a/b"}}},
        {"GET", "/photos/a%20b%25", "example.com", "GetObject", {{"bucket", "photos"}, {"object", "a b%"}}},
        {"GET", "/photos/%FF%FE", "example.com", "GetObject", {{"bucket", "photos"}, {"object", "\xff\xfe"}}},
        {"GET", "/photos/a?uploadId=x%2Fy", "example.com", "ListObjectParts",
         {{"bucket", "photos"}, {"object", "a"}, {"uploadId", "x/y"}}},
        {"PUT", "/photos/a?partNumber=10&uploadId=u", "example.com", "PutObjectPart",
         {{"bucket", "photos"}, {"object", "a"}, {"partNumber", "10"}, {"uploadId", "u"}}},
        {"GET", "/photos?events=e1&events=e2", "example.com", "ListenBucketNotification",
         {{"bucket", "photos"}, {"events", "e1"}}},
        // A line break in an object name keeps the request on the object's route.
        {"DELETE", "/photos/a%0D%0Ab", "example.com", "DeleteObject",
         {{"bucket", "photos"}, {"object", "a\r\nb"}}},
        {"GET", "/photos/a%0Ab", "example.com", "GetObject", {{"bucket", "photos"}, {"object", "a\nb"}}},
        {"GET", "/a%0A", "photos.example.com", "GetObject", {{"bucket", "photos"}, {"object", "a\n"}}},
        {"PUT", "/photos/%0A", "example.com", "PutObject", {{"bucket", "photos"}, {"object", "\n"}}},
    };
    for (const Edge& e : edges) {
        Outcome o = matchOf(api.root, makeRequest(e.method, e.target, e.host));
        EXPECT_EQ(o.route, e.route) << e.method << " " << e.host << e.target;
        // The whole set of variables is compared, unlike the lookups by name in the test above, so
        // one too many fails as much as a missing one. This is how a host without a port is shown
        // to set no port variable.
        EXPECT_EQ(o.vars, e.vars) << e.method << " " << e.host << e.target;
    }
}

// A request that fits a route but for its method is answered 405 without a
// body; one that fits nothing gets the MethodNotAllowed document.
TEST(APIRouter, UnmatchedRequests) {
    apiRoutes api({"example.com"});
    struct Unmatched {
        std::string method, target, host;
        Headers headers;
        // True when the request fits no route and gets the XML document, false when it only misses
        // on the method. POST to /photos belongs to the second kind whatever its content type,
        // because the same path has bucket routes for other methods.
        bool document;
    } cases[] = {
        {"POST", "/photos", "example.com", {}, false},
        {"POST", "/photos", "example.com", {{"Content-Type", "application/xml"}}, false},
        {"POST", "/photos/a.jpg", "example.com", {}, false},
        {"POST", "/photos/a.jpg?select&select-type=1", "example.com", {}, false},
        {"PATCH", "/photos/a.jpg", "example.com", {}, false},
        {"PATCH", "/a.jpg", "photos.example.com:9000", {}, false},
        {"get", "/photos/a.jpg", "example.com", {}, false},  // methods compare exactly
        {"HEAD", "/", "example.com", {}, false},
        {"OPTIONS", "/photos", "example.com", {}, false},
        {"GET", "//photos", "example.com", {}, true},
        {"GET", "//", "other.org", {}, true},
        {"PUT", "//photos/a", "other.org", {}, true},
    };
    for (const Unmatched& c : cases) {
        const std::string what = c.method + " " + c.host + c.target;
        http::Request r = makeRequest(c.method, c.target, c.host, c.headers);
        Outcome o = matchOf(api.root, r);
        EXPECT_EQ(o.route, "") << what;
        EXPECT_EQ(o.methodMismatch, !c.document) << what;

        utiltest::FakeResponseWriter w;
        api.root.ServeHTTP(w, r);
        // The status is 405 on both paths, so only the body tells them apart.
        EXPECT_EQ(w.status, 405) << what;
        if (!c.document) {
            EXPECT_EQ(w.body, "") << what;
            continue;
        }
        EXPECT_TRUE(Contains(w.body, "<Code>MethodNotAllowed</Code>")) << what << ": " << w.body;
        // The resource must equal the target as sent, so //photos has to come back with both
        // slashes. Cases with document set should use targets without a query, escapes or
        // characters special to XML, or this plain comparison no longer holds.
        EXPECT_TRUE(Contains(w.body, "<Resource>" + c.target + "</Resource>")) << w.body;
        // A context without request information: no key, no bucket.
        EXPECT_FALSE(Contains(w.body, "<Key>")) << w.body;
        EXPECT_FALSE(Contains(w.body, "<BucketName>")) << w.body;
        EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    }
}

struct traceSubscriber {
    // Members are initialised in the order they are declared, and Subscribe needs the channel, so
    // ch has to come before sub. Destruction runs the other way and ends sub first. A capacity of
    // 8 leaves ample room, as each request's record is taken out before the next request.
    std::shared_ptr<Chan<TraceRecord>> ch = MakeChan<TraceRecord>(8);
    pubsub::Subscription sub = traceHub.Subscribe(ch);
};

// Routes are traced under their handler's name, object data routes without
// the request body.
TEST(APIRouter, RoutesAreTracedUnderTheirHandlersName) {
    apiRoutes api({});
    // The subscription has to exist before the first request is served, or that request's record
    // would be missed.
    traceSubscriber s;
    struct Traced {
        std::string method, target, funcName;
        bool bodyKept;
    } cases[] = {
        {"PUT", "/photos", "s3.PutBucket", true},
        {"PUT", "/photos/a.jpg", "s3.PutObject", false},
        {"GET", "/", "s3.ListBuckets", true},
        {"GET", "//x", "notFoundHandler", true},
    };
    for (const Traced& c : cases) {
        http::Request r = makeRequest(c.method, c.target, "example.com");
        r.Body = io::NopCloser(std::make_unique<io::StringReader>("data"));
        r.ContentLength = 4;
        utiltest::FakeResponseWriter w;
        api.root.ServeHTTP(w, r);
        // TryRecv does not wait, so the record has to be in the channel by the time ServeHTTP
        // returns. Taking one per request keeps records paired with their cases.
        auto rec = s.ch->TryRecv();
        // ASSERT rather than EXPECT, because the optional is dereferenced next and must not be
        // empty.
        ASSERT_TRUE(rec.has_value()) << c.target;
        const TraceRecord& t = *rec;
        EXPECT_EQ(t->FuncName, c.funcName);
        const std::string body(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end());
        // The text <BODY> stands in for a body left out of the trace. PutObject must show exactly
        // that, and the cases with bodyKept set must show something else.
        EXPECT_EQ(body == "<BODY>", !c.bodyKept) << c.target << ": " << body;
    }
}

}  // namespace
}  // namespace vorex
