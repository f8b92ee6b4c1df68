/*
 * Sends hand-built requests through the server's chain of request guards, without a network, and
 * checks which are refused, with what status and S3 error code, and which reach the router. Most
 * tests build a request with request(), add credentials with signedNow() where needed and pass it
 * to serve(), which puts the whole chain around a stub router and collects the answer from a fake
 * writer. The skew, body limit and order tests build smaller handlers to control the clock, the
 * limit or the trace. Tests about customer keys depend on the global tlsEnabled, so they set it
 * and restore it afterwards.
 */
#include "cmd/server/generic_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/clock.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/server/http_middleware.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

// Has the form of a V4 header with a made-up signature, which is enough for guards that look at
// the scheme and the date.
const std::string kV4Auth =
    "AWS4-HMAC-SHA256 Credential=AKIA/20200101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=abc";

// What the client would see, plus whether the request got through the chain to the stub router.
struct chainResult {
    int status = 0;
    std::string body;
    http::Header header;
    bool reached = false;
    // Cuts the error code out of an XML body; 6 is the length of "<Code>". For
    // "<Code>NoSuchBucket</Code>" a is 0 and b is 18, so 12 characters are taken from position 6.
    // A body without the tags, such as "ok", gives "".
    std::string code() const {
        auto a = body.find("<Code>");
        auto b = body.find("</Code>");
        return a == std::string::npos || b == std::string::npos ? "" : body.substr(a + 6, b - a - 6);
    }
};

// The whole chain, behind the critical-error guard, around a handler that
// stands for the router.
chainResult serve(http::Request& r) {
    // The handler below captures this by reference, which works because the chain runs to its end
    // inside this call.
    chainResult out;
    auto inner = [&](http::ResponseWriter& w, http::Request&) {
        out.reached = true;
        w.WriteHeader(200);
        ignoreError(w.WriteString("ok").err, "fake writer");
    };
    http::Handler h = criticalErrorHandler(registerHandlers(inner, genericHandlers()));
    utiltest::FakeResponseWriter w;
    h(w, r);
    out.status = w.status;
    out.body = w.body;
    out.header = w.sentHeader;
    return out;
}

http::Request request(std::string method, std::string path, std::string rawQuery = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.Method = std::move(method);
    r.URL.Path = std::move(path);
    r.URL.RawQuery = std::move(rawQuery);
    // Path and query are joined as given, without escaping, so a caller must write escapes such as
    // %20 itself.
    r.RequestURI = r.URL.Path + (r.URL.RawQuery.empty() ? "" : "?" + r.URL.RawQuery);
    r.Host = "127.0.0.1:9000";
    r.RemoteAddr = "127.0.0.1:40000";
    // Add keeps repeated names as several values instead of replacing the first.
    for (auto& [k, v] : headers) r.Header.Add(k, v);
    // An empty body rather than a null one, so a handler can read it.
    r.Body = io::NopCloser(std::make_unique<io::StringReader>(""));
    return r;
}

// A header-signed V4 request dated now (the signature itself is checked by
// the handlers, not by the chain).
std::vector<std::pair<std::string, std::string>> signedNow(
    std::vector<std::pair<std::string, std::string>> more = {}) {
    // Appended to the caller's headers, so the two must not already be among them.
    more.push_back({"Authorization", kV4Auth});
    more.push_back({"X-Amz-Date", FormatISO8601Basic(UTCNow())});
    return more;
}

struct guardCase {
    std::string name;
    http::Request req;
    int status;
    std::string code;  // "" when the request reaches the router
};

TEST(GenericHandlers, GuardTable) {
    const bool tlsBefore = tlsEnabled;
    // The customer key rows expect a refusal, which happens only while the server's TLS setting is
    // off.
    tlsEnabled = false;
    std::vector<guardCase> cases;
    auto add = [&](std::string name, http::Request r, int status, std::string code) {
        cases.push_back({std::move(name), std::move(r), status, std::move(code)});
    };
    // Header totals: name plus first value.
    add("headers of 8192 bytes", request("GET", "/b/o", "", {{"X-Pad", std::string(8192 - 5, 'a')}}), 200,
        "");
    // "X-Pad" has 5 characters, so 5 + 8187 makes 8192, which still passes, and 5 + 8188 makes
    // 8193, which does not.
    add("headers of 8193 bytes", request("GET", "/b/o", "", {{"X-Pad", std::string(8193 - 5, 'a')}}), 400,
        "InvalidArgument");
    // User metadata has its own lower limit: the 12 characters of "X-Amz-Meta-A" and a value of
    // 2036 make exactly 2048.
    add("user metadata of 2048 bytes",
        request("PUT", "/b/o", "", {{"X-Amz-Meta-A", std::string(2048 - 12, 'a')}}), 200, "");
    add("user metadata of 2049 bytes",
        request("PUT", "/b/o", "", {{"X-Amz-Meta-A", std::string(2049 - 12, 'a')}}), 400, "InvalidArgument");
    add(
        "later values are not counted",
        [] {
            auto r = request("GET", "/b/o", "", {{"X-Pad", std::string(8000, 'a')}});
            // The first value counts as 5 + 8000 = 8005 bytes; if this one counted too, the total
            // would be above 8192 and the request refused.
            r.Header.Add("X-Pad", std::string(8000, 'b'));
            return r;
        }(),
        200, "");
    add("internal metadata prefix in lower case", request("PUT", "/b/o", "", {{"x-vorex-internal-foo", "1"}}),
        400, "InvalidArgument");
    // The value is empty: the presence of the header is what counts.
    add("SSE-C over plain HTTP",
        request("PUT", "/b/o", "", {{"X-Amz-Server-Side-Encryption-Customer-Key", ""}}), 400,
        "InvalidRequest");
    add("copy-source SSE-C over plain HTTP",
        request("PUT", "/b/o", "",
                {{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", "AES256"}}),
        400, "InvalidRequest");
    add("unknown authorization", request("GET", "/b/o", "", {{"Authorization", "Digest x"}}), 400,
        "InvalidRequest");
    // The same sub-resource can pass with one method and be refused with another, so the
    // versioning and tagging rows come in pairs.
    add("GET versioning on a bucket", request("GET", "/b", "versioning="), 200, "");
    add("PUT versioning on a bucket", request("PUT", "/b", "versioning="), 501, "NotImplemented");
    add("DELETE tagging on a bucket", request("DELETE", "/b", "tagging="), 200, "");
    add("PUT tagging on a bucket", request("PUT", "/b", "tagging="), 501, "NotImplemented");
    add("GET acl on an object", request("GET", "/b/o", "acl="), 200, "");
    add("GET torrent on an object", request("GET", "/b/o", "torrent="), 501, "NotImplemented");
    // With no bucket in the path the sub-resource check does not apply.
    add("acl without a bucket", request("GET", "/", "acl="), 200, "");
    // Sub-resources no route serves never reach the plain route of their
    // method (a PUT of the data, a bucket's deletion or creation).
    for (const auto& [method, path, query] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", "/b/o", "retention="},
             {"PUT", "/b/o", "legal-hold="},
             {"DELETE", "/b/o", "retention="},
             {"GET", "/b/o", "legal-hold="},
             {"GET", "/b/o", "uploads="},
             {"PUT", "/b/o", "uploadId=abc"},
             {"PUT", "/b/o", "partNumber=1"},
             {"PUT", "/b/o", "partNumber=x1&uploadId=abc"},
             {"DELETE", "/b/o", "partNumber=1"},
             {"DELETE", "/b", "encryption="},
             {"DELETE", "/b", "publicAccessBlock="},
             {"DELETE", "/b", "ownershipControls="},
             {"DELETE", "/b", "uploads="},
             {"PUT", "/b", "encryption="},
             {"PUT", "/b", "object-lock="},
             {"PUT", "/b", "delete="},
             {"GET", "/b", "policyStatus="},
             {"GET", "/b", "analytics=&id=1"},
             {"GET", "/b", "acl=&inventory="},
         }) {
        // Two rows are less plain than the rest: partNumber=x1 is refused despite its uploadId
        // because it is not a number, and acl does not excuse the unserved inventory key beside
        // it.
        add(method + " " + query + " on " + path, request(method, path, query), 501, "NotImplemented");
    }
    // The rows from here are the served counterparts of those above. A PUT needs both partNumber
    // and uploadId, whereas a GET may carry either one alone.
    add("a part upload", request("PUT", "/b/o", "partNumber=2&uploadId=abc"), 200, "");
    add("an upload's parts", request("GET", "/b/o", "uploadId=abc"), 200, "");
    add("GET of one part", request("GET", "/b/o", "partNumber=1"), 200, "");
    add("a multi-object delete", request("POST", "/b", "delete="), 200, "");
    add("a bucket policy removal", request("DELETE", "/b", "policy="), 200, "");
    add("DELETE website on a bucket", request("DELETE", "/b", "website="), 200, "");
    add("admin calls keep their own query keys", request("POST", "/vorex/admin/v1/x", "location=a&uploadId=b"), 200, "");
    // A lone dot is refused as a prefix but is an ordinary character as a delimiter.
    add("a dot as delimiter", request("GET", "/b", "delimiter=.&prefix=a"), 200, "");
    add("a dot as prefix", request("GET", "/b", "delimiter=/&prefix=."), 400, "XVorexInvalidResourceName");
    add("signed without a date", request("GET", "/b/o", "", {{"Authorization", kV4Auth}}), 400,
        "AccessDenied");
    // X-Amz-Date takes precedence: when it is malformed, the valid Date beside it is not used as a
    // fallback.
    add("malformed x-amz-date beside a valid Date",
        request(
            "GET", "/b/o", "",
            {{"Authorization", kV4Auth}, {"X-Amz-Date", "yesterday"}, {"Date", FormatHTTPDate(UTCNow())}}),
        400, "MalformedDate");
    add("signed an hour ago",
        request("GET", "/b/o", "",
                {{"Authorization", kV4Auth},
                 {"X-Amz-Date", FormatISO8601Basic(UTCNow().Add(-std::chrono::hours(1)))}}),
        403, "RequestTimeTooSkewed");
    // The query dates this request in the year 2000, far outside the window that header-signed
    // requests must keep.
    add("presigned requests are not checked for skew",
        request("GET", "/b/o", "X-Amz-Credential=a&X-Amz-Date=20000101T000000Z"), 200, "");
    add("reserved bucket vorex", request("GET", "/vorex/o"), 403, "AllAccessDisabled");
    add("reserved meta bucket", request("GET", "/.vorex.sys/config"), 403, "AllAccessDisabled");
    add("POST under /vorex/ passes the reserved-bucket guard", request("POST", "/vorex/lock/v1/lock"), 200,
        "");
    add("health probe", request("GET", "/vorex/health/live"), 200, "");
    // Only an anonymous request counts as a probe. With credentials the first path element is read
    // as a bucket name, and "vorex" is reserved.
    add("health probe with credentials is an S3 request on bucket vorex",
        request("GET", "/vorex/health/live", "", signedNow()), 403, "AllAccessDisabled");
    add("admin path", request("GET", "/vorex/admin/v1/info"), 200, "");
    add(".. between two names", request("GET", "/b/../o"), 400, "XVorexInvalidResourceName");
    // The segment is " .. " once %20 is decoded, and it is refused like a bare "..", so blanks do
    // not hide it.
    add(".. surrounded by blanks in a query value", request("GET", "/b", "prefix=a/%20..%20/c"), 400,
        "XVorexInvalidResourceName");
    // Only a segment of exactly two dots is refused, not each name that contains them.
    add("three dots pass", request("GET", "/b/.../o", "prefix=a/.../c"), 200, "");
    add("V4 header and presigned V4 query", request("GET", "/b/o", "X-Amz-Credential=x", signedNow()), 400,
        "InvalidRequest");
    // Carries a current Date so that the clash of two authorization types, not a missing date, is
    // the reason for refusal.
    add("V2 header and presigned V2 query",
        request("GET", "/b/o", "AWSAccessKeyId=x",
                {{"Authorization", "AWS key:sig"}, {"Date", FormatHTTPDate(UTCNow())}}),
        400, "InvalidRequest");

    // Only EXPECT checks are used in this loop, so one bad row stops neither the others nor the
    // restoring of tlsEnabled.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chainResult got = serve(c.req);
        EXPECT_EQ(got.status, c.status) << got.body;
        EXPECT_EQ(got.code(), c.code) << got.body;
        EXPECT_EQ(got.reached, c.code.empty());
        if (!c.code.empty()) {
            // Refused before the inner wrappers ran.
            EXPECT_EQ(got.header.Get("X-Amz-Request-Id"), "");
            EXPECT_EQ(got.header.Get("Content-Security-Policy"), "");
        }
    }
    tlsEnabled = tlsBefore;
}

// Oversized headers and the internal prefix share the code InvalidArgument, so the table above
// cannot tell which guard answered; the message text can.
TEST(GenericHandlers, ErrorMessagesOfTheGuards) {
    auto r = request("PUT", "/b/o", "", {{"x-vorex-internal-foo", "1"}});
    EXPECT_NE(serve(r).body.find("Your metadata headers are not supported."), std::string::npos);
    r = request("GET", "/b/o", "", {{"X-Pad", std::string(9000, 'a')}});
    EXPECT_NE(serve(r).body.find("Your metadata headers exceed the maximum allowed metadata size."),
              std::string::npos);
    r = request("GET", "/b/o", "X-Amz-Credential=x", signedNow());
    EXPECT_NE(serve(r).body.find("<Message>Invalid Request</Message>"), std::string::npos);
}

TEST(GenericHandlers, SSECustomerHeadersOnHEADAndOverTLS) {
    const bool tlsBefore = tlsEnabled;
    tlsEnabled = false;
    // A HEAD answer has no body and so no error code to read; the status, the zero length and the
    // untouched router are all there is to check.
    auto head = request("HEAD", "/b/o", "", {{"X-Amz-Server-Side-Encryption-Customer-Key-Md5", "x"}});
    chainResult got = serve(head);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.header.Get("Content-Length"), "0");
    EXPECT_FALSE(got.reached);

    // The server's TLS setting decides, not the connection.
    tlsEnabled = true;
    for (std::string method : {"HEAD", "PUT"}) {
        // The request has no TLS connection behind it, yet it passes once the setting is on.
        auto r = request(method, "/b/o", "", {{"X-Amz-Server-Side-Encryption-Customer-Key", "k"}});
        EXPECT_TRUE(serve(r).reached) << method;
    }
    tlsEnabled = tlsBefore;
}

TEST(GenericHandlers, TimeValidityBoundary) {
    // A fixed clock makes the edge exact to the second, which real time could not guarantee while
    // the test runs.
    ManualClock clock;
    const Time now = clock.Now();
    struct skewCase {
        Duration offset;
        int status;
    };
    // The window includes its ends on both sides: exactly 15 minutes off passes, one second more
    // is refused.
    const std::vector<skewCase> cases = {
        {-std::chrono::minutes(15), 200},
        {-(std::chrono::minutes(15) + std::chrono::seconds(1)), 403},
        {std::chrono::minutes(15), 200},
        {std::chrono::minutes(15) + std::chrono::seconds(1), 403},
    };
    for (const auto& c : cases) {
        bool reached = false;
        // Only the time guard is wrapped here, because it takes the clock as an argument.
        auto h =
            setTimeValidityHandler([&](http::ResponseWriter&, http::Request&) { reached = true; }, clock);
        auto r = request("GET", "/b/o", "",
                         {{"Authorization", kV4Auth}, {"X-Amz-Date", FormatISO8601Basic(now.Add(c.offset))}});
        utiltest::FakeResponseWriter w;
        h(w, r);
        EXPECT_EQ(reached, c.status == 200) << DurationString(c.offset);
        if (c.status != 200) {
            EXPECT_EQ(w.status, 403);
            EXPECT_NE(w.body.find("RequestTimeTooSkewed"), std::string::npos);
        }
    }
    // RFC 1123 with a numeric zone: 15 minutes east of UTC is the same instant.
    bool reached = false;
    auto h = setTimeValidityHandler([&](http::ResponseWriter&, http::Request&) { reached = true; }, clock);
    // 00:15 at +0015 is 00:00 UTC, so the case holds only while the manual clock starts within 15
    // minutes of midnight UTC on 1 January 2020.
    auto r = request("GET", "/b/o", "",
                     {{"Authorization", "AWS key:sig"}, {"Date", "Wed, 01 Jan 2020 00:15:00 +0015"}});
    utiltest::FakeResponseWriter w;
    h(w, r);
    EXPECT_TRUE(reached) << w.body;
}

// The counterpart of the table's check that refused requests lack these headers.
TEST(GenericHandlers, AnswersThatReachTheRouterCarryTheInnerHeaders) {
    auto r = request("GET", "/b/o");
    chainResult got = serve(r);
    ASSERT_TRUE(got.reached);
    EXPECT_EQ(got.header.Get("X-Xss-Protection"), "1; mode=block");
    EXPECT_EQ(got.header.Get("Content-Security-Policy"), "block-all-mixed-content");
    const std::string id = got.header.Get("X-Amz-Request-Id");
    // Without this, an empty id would pass the loop below, which checks for digits and upper-case
    // A to F.
    ASSERT_FALSE(id.empty());
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
}

TEST(GenericHandlers, BodyLimit) {
    // Makes a handler that only puts the limit on the request's body. The change is made to the
    // request itself, so the test can read r.Body after the handler has returned.
    auto h = [](int64_t limit) {
        return [limit](http::ResponseWriter&, http::Request& r) { http::MaxBytesReader(r, limit); };
    };
    // At the limit the body reads whole; one byte more fails and closes the connection.
    for (auto [body, limit, fails] : std::vector<std::tuple<std::string, int64_t, bool>>{
             {"12345", 5, false}, {"123456", 5, true}, {"", 0, false}}) {
        auto r = utiltest::bodyRequest(body, static_cast<int64_t>(body.size()));
        utiltest::FakeResponseWriter w;
        h(limit)(w, r);
        std::string got;
        // Smaller than the limit of 5, so the count has to carry over from one read to the next.
        uint8_t buf[4];
        Error err;
        for (;;) {
            auto rr = r.Body->Read(buf);
            // Appended before the error is looked at, because a read may return bytes together
            // with its error.
            got.append(reinterpret_cast<char*>(buf), rr.n);
            if (rr.err) {
                err = rr.err;
                break;
            }
        }
        // The loop ends with an error in each case, so the check is whether it is the limit or the
        // ordinary end of the body.
        EXPECT_EQ(err == http::ErrBodyTooLarge, fails) << body << " " << err.Message();
        EXPECT_EQ(r.Close, fails);
        // What lies within the limit is still delivered: "123456" with a limit of 5 yields "12345"
        // before the failure.
        EXPECT_EQ(got, body.substr(0, static_cast<size_t>(limit)));
    }
    EXPECT_EQ(requestMaxBodySize, int64_t{5497625247744});
}

TEST(GenericHandlers, ChainOrderAndRegisterHandlers) {
    // Adding or removing a guard means changing this number.
    EXPECT_EQ(genericHandlers().size(), 17u);
    std::string trace;
    // Makes a wrapper that notes its letter and then calls the next handler. The letter is
    // captured by value because the parameter is gone by the time a request runs.
    auto tag = [&](std::string t) -> HandlerFunc {
        return [&trace, t](http::Handler next) {
            return [&trace, t, next](http::ResponseWriter& w, http::Request& r) {
                trace += t;
                next(w, r);
            };
        };
    };
    http::Handler h = registerHandlers([&](http::ResponseWriter&, http::Request&) { trace += "."; },
                                       {tag("a"), tag("b"), tag("c")});
    utiltest::FakeResponseWriter w;
    http::Request r;
    h(w, r);
    // Wrapping follows the list: "a" goes around the router first and "c" last, so a request meets
    // c, b, a and then the router.
    EXPECT_EQ(trace, "cba.");  // the last is the outermost
    trace.clear();
    // With an empty list the handler runs with nothing around it.
    registerHandlers([&](http::ResponseWriter&, http::Request&) { trace += "."; }, {})(w, r);
    EXPECT_EQ(trace, ".");
}

TEST(GenericHandlers, RequestPredicates) {
    EXPECT_TRUE(guessIsHealthCheckReq(request("HEAD", "/vorex/health/ready")));
    // The path alone does not make a probe; the method must fit as well.
    EXPECT_FALSE(guessIsHealthCheckReq(request("POST", "/vorex/health/ready")));
    EXPECT_FALSE(guessIsHealthCheckReq(request("GET", "/vorex/health/live", "", signedNow())));
    // Metrics requests are recognised by the exact path, and even a PUT counts.
    EXPECT_TRUE(guessIsMetricsReq(request("PUT", "/vorex/prometheus/metrics")));
    EXPECT_FALSE(guessIsMetricsReq(request("GET", "/vorex/prometheus/metrics/x")));
    EXPECT_TRUE(guessIsRPCReq(request("POST", "/vorex/webrpc")));
    // An RPC call needs both a POST and a path beyond /vorex; this row and the next each lack one
    // of them.
    EXPECT_FALSE(guessIsRPCReq(request("POST", "/vorex")));
    EXPECT_FALSE(guessIsRPCReq(request("GET", "/vorex/webrpc")));
}

}  // namespace
}  // namespace vorex
