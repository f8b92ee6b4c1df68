/*
 * Checks the functions that turn a result or an error into an HTTP answer, by running them against
 * an in-memory writer and comparing status, sent headers and body exactly. Success forms,
 * redirects, the four error writers, the two encoders and the not-found handlers are covered in
 * turn. The code under test reads process-wide values for region, deployment id and browser UI, so
 * a test sets them before it calls a writer and resets them before it ends. The request id takes
 * another path: the error writers read it from the answer's own header, which must therefore be
 * filled in first.
 */
#include "cmd/response/api_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/logger/reqinfo.h"
#include "cmd/server/http_middleware.h"
#include "cmd/util/build_info.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using utiltest::FakeResponseWriter;

// Ends with a newline, which is part of the expected body. The whole declaration is 39 bytes long,
// the offset the encoder test cuts at.
const std::string xmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Counts the writes and flushes that reach the fake.
class countingWriter final : public http::ResponseWriterWrapper {
public:
    // Holds on to the fake through the wrapper base, so a test inspects status, headers and body
    // on the fake and only the two counters here.
    explicit countingWriter(FakeResponseWriter& inner) : ResponseWriterWrapper(inner) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        ++writes;
        return ResponseWriterWrapper::Write(p);
    }
    Error Flush() override {
        ++flushes;
        return ResponseWriterWrapper::Flush();
    }
    // Plain ints are enough, as the writers under test are called directly on the test's own
    // thread.
    int writes = 0;
    int flushes = 0;
};

// Process-wide settings the writers read, put back after each test.
class settings {
public:
    // Leaves the browser switch alone. A test that needs it off stores it separately while this
    // object is alive and relies on the destructor to turn it on again.
    settings(std::string region, std::string deploymentID) {
        serverRegion.Store(std::move(region));
        clusterDeploymentID.Store(std::move(deploymentID));
    }
    // Resets to fixed values and not to those found at construction, so nested objects would not
    // restore the outer one's settings. Running in a destructor, it also takes effect when a
    // failed ASSERT leaves the test early.
    ~settings() {
        serverRegion.Store("");
        clusterDeploymentID.Store("");
        browserEnabled.store(true);
    }
};

// Built from the release tag at run time, so the expected header follows whatever tag the binary
// carries.
std::string serverHeader() {
    return "Vorex/" + std::string(releaseTag);
}

// Fills in the path alone and skips URL parsing, so a test can pass characters such as line breaks
// or angle brackets that stand for an already decoded path.
URL urlWithPath(std::string path) {
    URL u;
    u.Path = std::move(path);
    return u;
}

TEST(MustGetRequestID, UpperCaseHexOfUnixNanoseconds) {
    // Zero gives a single digit: the number is not padded to a fixed width.
    EXPECT_EQ(mustGetRequestID(Time::FromUnixNano(0)), "0");
    EXPECT_EQ(mustGetRequestID(Time::FromUnixNano(0xABCDEF)), "ABCDEF");
    EXPECT_EQ(mustGetRequestID(Time::FromUnixNano(1563859080123456789)), "15B3F18C35871D15");
    // Unpadded hex has 16 digits once the count reaches 2^60 nanoseconds, about 1.15e18, which was
    // passed in 2006. A present-day clock therefore gives the full width.
    EXPECT_EQ(mustGetRequestID(UTCNow()).size(), 16u);
}

TEST(SetCommonHeaders, ServerRegionRangesAndNoCustomerKeys) {
    settings s("us-west-2", "");
    FakeResponseWriter w;
    // These two start with wrong values to show that the call replaces them. Comparing the whole
    // value list below would also catch a second value added beside the old one.
    w.Header().Set("Server", "other");
    w.Header().Set("Accept-Ranges", "none");
    w.Header().Set("X-Amz-Server-Side-Encryption-Customer-Key", "c2VjcmV0");
    w.Header().Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "c2VjcmV0");
    // Only the two key headers are dropped. The digest of a key has almost the same name and has
    // to stay, so a match by prefix would fail here.
    w.Header().Set("X-Amz-Server-Side-Encryption-Customer-Key-Md5", "kept");
    setCommonHeaders(w);
    EXPECT_EQ(w.header.Values("Server"), std::vector<std::string>{serverHeader()});
    EXPECT_EQ(w.header.Get("X-Amz-Bucket-Region"), "us-west-2");
    EXPECT_EQ(w.header.Values("Accept-Ranges"), std::vector<std::string>{"bytes"});
    EXPECT_FALSE(w.header.Has("X-Amz-Server-Side-Encryption-Customer-Key"));
    EXPECT_FALSE(w.header.Has("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key"));
    EXPECT_EQ(w.header.Get("X-Amz-Server-Side-Encryption-Customer-Key-Md5"), "kept");
    // Accepts both kinds of build, and prints the tag when it matches neither prefix.
    EXPECT_TRUE(releaseTag.starts_with("DEVELOPMENT.") || releaseTag.starts_with("RELEASE.")) << releaseTag;

    std::string wire;
    // Looks at the serialized form too, since the lookups above do not show how the name is
    // spelled on the wire.
    w.header.AppendWire(wire);
    EXPECT_NE(wire.find("X-Amz-Bucket-Region: us-west-2\r\n"), std::string::npos) << wire;

    // A second, unused writer is needed here: the first still holds the region header from the
    // earlier call. With an empty region the header must be missing, not present with an empty
    // value.
    serverRegion.Store("");
    FakeResponseWriter none;
    setCommonHeaders(none);
    EXPECT_FALSE(none.header.Has("X-Amz-Bucket-Region"));
}

// The table pairs each kind of body with the declared length and the number of writes. For "<a/>"
// that is Content-Length 4, one write and one flush; without a body the length is still declared,
// as 0, and nothing is written.
TEST(WriteResponse, FixedForms) {
    settings s("", "");
    struct Case {
        const char* name;
        int status;
        // Tells no body (nullopt) from an empty one (""). Both declare length 0 and leave the
        // fake's body empty, so only the write and flush counts differ between them.
        std::optional<std::string> body;
        std::string_view contentType;
        const char* wantLength;
        // Also the expected number of flushes, because a body that is written is flushed once.
        int wantWrites;
    };
    const Case cases[] = {
        {"document", 200, "<a/>", mimeXML, "4", 1},
        {"JSON document", 200, "{}\n", mimeJSON, "3", 1},
        {"no content", 204, std::nullopt, mimeNone, "0", 0},
        {"success without body", 200, std::nullopt, mimeNone, "0", 0},
        {"error by status alone", 404, std::nullopt, mimeNone, "0", 0},
        {"empty body is still written and flushed", 200, "", mimeNone, "0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResponseWriter fake;
        // A new fake and a new counter for each row, so headers and counts do not carry over to
        // the next one.
        countingWriter w(fake);
        writeResponse(w, c.status, c.body, c.contentType);
        EXPECT_EQ(fake.status, c.status);
        EXPECT_EQ(fake.sentHeader.Get("Content-Length"), c.wantLength);
        // An empty content type means that the header is left out altogether, which is why
        // presence is tested before the value.
        EXPECT_EQ(fake.sentHeader.Has("Content-Type"), !c.contentType.empty());
        if (!c.contentType.empty()) {
            EXPECT_EQ(fake.sentHeader.Get("Content-Type"), c.contentType);
        }
        EXPECT_EQ(fake.sentHeader.Get("Server"), serverHeader());
        EXPECT_EQ(fake.sentHeader.Get("Accept-Ranges"), "bytes");
        // A missing body and an empty one compare alike here; the counters below tell them apart.
        EXPECT_EQ(fake.body, c.body.value_or(""));
        EXPECT_EQ(w.writes, c.wantWrites);
        EXPECT_EQ(w.flushes, c.wantWrites);
    }
}

// The location is passed through with its query intact, and the answer still declares a length of
// 0 so that the client knows no body follows.
TEST(WriteRedirectSeeOther, LocationWithoutBody) {
    settings s("", "");
    FakeResponseWriter w;
    writeRedirectSeeOther(w, "/b/o?x=1");
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.sentHeader.Get("Location"), "/b/o?x=1");
    EXPECT_EQ(w.sentHeader.Get("Content-Length"), "0");
    EXPECT_FALSE(w.sentHeader.Has("Content-Type"));
    EXPECT_EQ(w.body, "");
}

// ---- error answers ---------------------------------------------------------------------

enum class writer { xml, json, customXML, customJSON };

// One row gives the input for a writer together with the answer it must produce. Rows name only
// the fields they need, in declaration order as designated initializers require, and the defaults
// stand for "not set" or "not expected".
struct errorCase {
    const char* name;
    writer kind;
    APIErrorCode code;
    std::string path;
    // Reaches the two XML writers only; the JSON writers take no such argument and so have no
    // redirect rows.
    bool browser = false;
    // Serves as input and as expectation: it is stored as the server's region and then compared
    // with the region header of answers other than redirects.
    std::string region{};
    // With either of these set, the call gets request information in its context. With both empty
    // it runs on a bare context.
    std::string bucket{}, object{};
    std::string message{};  // for the custom writers
    // Stored in the process-wide browser switch before the call. A redirect needs this and the
    // browser flag together.
    bool browserUI = true;
    // expected
    int status = 0;
    // Not compared for 307 rows, where the header must be absent.
    std::string contentType{};
    std::string retryAfter{};
    std::string location{};
    std::string body{};
};

// Sends a row to the writer it names, so the golden table can check all four with the same
// assertions. The plain writers take the message from the error itself and the custom ones from
// the row.
void runErrorWriter(const errorCase& c, http::ResponseWriter& w) {
    Context ctx = Context::Background();
    // Attached only when there is something to name, so rows without bucket and object also cover
    // a context that has no request information. Their bodies contain neither a Key nor a
    // BucketName element.
    if (!c.bucket.empty() || !c.object.empty()) {
        ctx = logger::SetReqInfo(ctx, logger::NewReqInfo({.BucketName = c.bucket, .ObjectName = c.object}));
    }
    URL u = urlWithPath(c.path);
    const APIError& err = ToAPIErr(c.code);
    switch (c.kind) {
        case writer::xml: writeErrorResponse(ctx, w, err, u, c.browser); break;
        case writer::json: writeErrorResponseJSON(ctx, w, err, u); break;
        case writer::customXML: writeCustomErrorResponseXML(ctx, w, err, c.message, u, c.browser); break;
        case writer::customJSON: writeCustomErrorResponseJSON(ctx, w, err, c.message, u); break;
    }
}

TEST(ErrorWriters, GoldenAnswers) {
    // Bodies are compared byte for byte, so element order, escaping and the trailing newline of
    // JSON are all fixed here. Elements for key, bucket and region are left out when there is no
    // value, while RequestId and HostId are present in each body.
    const errorCase cases[] = {
        {.name = "SlowDown asks to retry",
         .kind = writer::xml,
         .code = ErrSlowDown,
         .path = "/b/o",
         .status = 503,
         .contentType = "application/xml",
         .retryAfter = "120",
         .body = xmlDecl +
                 "<Error><Code>SlowDown</Code><Message>Please reduce your request</Message>"
                 "<Resource>/b/o</Resource><RequestId>REQ</RequestId><HostId>dep</HostId></Error>"},
        {.name = "SlowDown as JSON has no retry hint",
         .kind = writer::json,
         .code = ErrSlowDown,
         .path = "/b/o",
         .status = 503,
         .contentType = "application/json",
         .body = R"({"Code":"SlowDown","Message":"Please reduce your request","Resource":"/b/o",)"
                 R"("RequestId":"REQ","HostId":"dep"})"
                 "\n"},
        {.name = "server not initialised asks to retry",
         .kind = writer::xml,
         .code = ErrXVorexServerNotInitialized,
         .path = "/",
         .status = 503,
         .contentType = "application/xml",
         .retryAfter = "120",
         .body = xmlDecl +
                 "<Error><Code>XVorexServerNotInitialized</Code><Message>Server not initialized, please try "
                 "again.</Message><Resource>/</Resource><RequestId>REQ</RequestId><HostId>dep</HostId></Error>"},
        {.name = "AccessDenied to a browser is a redirect to the UI",
         .kind = writer::xml,
         .code = ErrAccessDenied,
         .path = "/photos/a.jpg",
         .browser = true,
         .status = 307,
         .location = "/vorex/photos/a.jpg"},
        {.name = "AccessDenied to other clients is a document",
         .kind = writer::xml,
         .code = ErrAccessDenied,
         .path = "/photos/a.jpg",
         .bucket = "photos",
         .object = "a.jpg",
         .status = 403,
         .contentType = "application/xml",
         .body = xmlDecl +
                 "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message><Key>a.jpg</Key>"
                 "<BucketName>photos</BucketName><Resource>/photos/a.jpg</Resource><RequestId>REQ</RequestId>"
                 "<HostId>dep</HostId></Error>"},
        {.name = "AccessDenied with a 400 status to a browser is redirected too",
         .kind = writer::xml,
         .code = ErrMissingSignatureField,
         .path = "/x",
         .browser = true,
         .status = 307,
         .location = "/vorex/x"},
        {.name = "tampered object is a document with 206",
         .kind = writer::xml,
         .code = ErrXVorexObjectTampered,
         .path = "/b/enc",
         .bucket = "b",
         .object = "enc",
         .status = 206,
         .contentType = "application/xml",
         .body = xmlDecl +
                 "<Error><Code>XVorexObjectTampered</Code><Message>The requested object was modified and may be "
                 "compromised</Message><Key>enc</Key><BucketName>b</BucketName><Resource>/b/enc</Resource>"
                 "<RequestId>REQ</RequestId><HostId>dep</HostId></Error>"},
        {.name = "region known",
         .kind = writer::xml,
         .code = ErrNoSuchKey,
         .path = "/b/k",
         .region = "us-east-1",
         .bucket = "b",
         .object = "k",
         .status = 404,
         .contentType = "application/xml",
         .body = xmlDecl +
                 "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>k</Key>"
                 "<BucketName>b</BucketName><Resource>/b/k</Resource><Region>us-east-1</Region>"
                 "<RequestId>REQ</RequestId><HostId>dep</HostId></Error>"},
        {.name = "JSON escapes markup",
         .kind = writer::json,
         .code = ErrNoSuchKey,
         .path = "/b/<&>",
         .bucket = "b",
         .object = "<&>",
         .status = 404,
         .contentType = "application/json",
         .body = R"({"Code":"NoSuchKey","Message":"The specified key does not exist.","Key":"\u003c\u0026\u003e",)"
                 R"("BucketName":"b","Resource":"/b/\u003c\u0026\u003e","RequestId":"REQ","HostId":"dep"})"
                 "\n"},
        {.name = "custom XML message, no region even when known",
         .kind = writer::customXML,
         .code = ErrXVorexAdminInvalidArgument,
         .path = "/vorex/admin/v1/config",
         .region = "us-east-1",
         .message = "config has <bad> keys",
         .status = 400,
         .contentType = "application/xml",
         .body = xmlDecl +
                 "<Error><Code>XVorexAdminInvalidArgument</Code><Message>config has &lt;bad&gt; keys</Message>"
                 "<Resource>/vorex/admin/v1/config</Resource><RequestId>REQ</RequestId><HostId>dep</HostId>"
                 "</Error>"},
        {.name = "custom XML keeps the retry hint",
         .kind = writer::customXML,
         .code = ErrSlowDown,
         .path = "/b",
         .bucket = "b",
         .message = "busy",
         .status = 503,
         .contentType = "application/xml",
         .retryAfter = "120",
         .body = xmlDecl +
                 "<Error><Code>SlowDown</Code><Message>busy</Message><BucketName>b</BucketName>"
                 "<Resource>/b</Resource><RequestId>REQ</RequestId><HostId>dep</HostId></Error>"},
        {.name = "custom XML redirects a browser while the UI is on",
         .kind = writer::customXML,
         .code = ErrAccessDenied,
         .path = "/b",
         .browser = true,
         .message = "no",
         .status = 307,
         .location = "/vorex/b"},
        {.name = "custom XML answers a browser with a document while the UI is off",
         .kind = writer::customXML,
         .code = ErrAccessDenied,
         .path = "/b",
         .browser = true,
         .message = "no",
         .browserUI = false,
         .status = 403,
         .contentType = "application/xml",
         .body = xmlDecl +
                 "<Error><Code>AccessDenied</Code><Message>no</Message><Resource>/b</Resource>"
                 "<RequestId>REQ</RequestId><HostId>dep</HostId></Error>"},
        {.name = "custom JSON message, no region",
         .kind = writer::customJSON,
         .code = ErrXVorexAdminConfigBadJSON,
         .path = "/vorex/admin/v1/config",
         .region = "us-east-1",
         .bucket = "b",
         .object = "o",
         .message = "line 3: & unexpected",
         .status = 400,
         .contentType = "application/json",
         .body = R"({"Code":"XVorexAdminConfigBadJSON","Message":"line 3: \u0026 unexpected","Key":"o",)"
                 R"("BucketName":"b","Resource":"/vorex/admin/v1/config","RequestId":"REQ","HostId":"dep"})"
                 "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed per row and destroyed at the end of each pass, including the one left by
        // continue, so a row with the UI off does not affect the next.
        settings s(c.region, "dep");
        browserEnabled.store(c.browserUI);
        FakeResponseWriter w;
        w.Header().Set("X-Amz-Request-Id", "REQ");  // as the request-identifier middleware does
        // The id has to be in the header by now, as this is where the writers pick up the REQ seen
        // in the bodies.
        runErrorWriter(c, w);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.body);
        // Rows that expect no hint compare with an empty string, so a Retry-After on a JSON answer
        // or on a redirect would fail here.
        EXPECT_EQ(w.sentHeader.Get("Retry-After"), c.retryAfter);
        EXPECT_EQ(w.sentHeader.Get("Location"), c.location);
        // Checked before the branch because a redirect keeps the request id too.
        EXPECT_EQ(w.sentHeader.Get("X-Amz-Request-Id"), "REQ");
        if (c.status == 307) {
            // The redirect carries nothing of the ordinary answer.
            EXPECT_FALSE(w.sentHeader.Has("Content-Type"));
            EXPECT_FALSE(w.sentHeader.Has("Content-Length"));
            EXPECT_FALSE(w.sentHeader.Has("Server"));
            continue;
        }
        EXPECT_EQ(w.sentHeader.Get("Content-Type"), c.contentType);
        // Counts the bytes of the encoded body, after escaping: "<bad>" in a message adds 11 bytes
        // in XML, as "&lt;bad&gt;", and not 5.
        EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(w.sentHeader.Get("Server"), serverHeader());
        EXPECT_EQ(w.sentHeader.Get("Accept-Ranges"), "bytes");
        // The header follows the stored region even for the custom writers, whose documents omit
        // the Region element although the row sets us-east-1.
        EXPECT_EQ(w.sentHeader.Get("X-Amz-Bucket-Region"), c.region);
    }
}

TEST(ErrorWriters, RequestIDComesFromTheAnswerHeader) {
    settings s("", "");
    FakeResponseWriter with;
    // Set in lower case on purpose: header names are matched regardless of case, so the writer
    // still finds the id.
    with.Header().Set("x-amz-request-id", "16A1B2C3D4E5F607");
    writeErrorResponse(Context::Background(), with, ToAPIErr(ErrInternalError), urlWithPath("/"), false);
    EXPECT_NE(with.body.find("<RequestId>16A1B2C3D4E5F607</RequestId>"), std::string::npos) << with.body;

    // Outside the middleware chain there is no identifier: the elements stay, empty.
    FakeResponseWriter without;
    writeErrorResponse(Context::Background(), without, ToAPIErr(ErrInternalError), urlWithPath("/"), false);
    EXPECT_NE(without.body.find("<RequestId></RequestId><HostId></HostId>"), std::string::npos) << without.body;
    FakeResponseWriter json;
    writeErrorResponseJSON(Context::Background(), json, ToAPIErr(ErrInternalError), urlWithPath("/"));
    // Parsed, not compared as text, since only two members matter here. Indexing a missing member
    // would give null, which does not equal "", so these checks also prove that the members are
    // present.
    auto doc = nlohmann::json::parse(json.body);
    EXPECT_EQ(doc["RequestId"], "");
    EXPECT_EQ(doc["HostId"], "");
}

// Runs an error writer inside the header middleware to show that both ends agree: the id the
// middleware puts on the answer is the one the document reports.
TEST(ErrorWriters, BehindTheMiddlewareTheDocumentNamesTheAnswersRequestID) {
    settings s("ap-south-1", "dep");
    // The handler uses a background context, so the document has no BucketName even though the
    // error is about a bucket.
    auto h = customHeaderHandler([](http::ResponseWriter& w, http::Request& r) {
        writeErrorResponse(Context::Background(), w, ToAPIErr(ErrNoSuchBucket), r.URL, false);
    });
    FakeResponseWriter w;
    http::Request r;
    r.URL.Path = "/missing";
    h(w, r);
    // The id is made during the call and cannot be known beforehand, so it is read back from the
    // sent header and spliced into the expected body.
    std::string id = w.sentHeader.Get("X-Amz-Request-Id");
    // Stops the test on a missing id; otherwise two empty ids would agree with each other and the
    // body comparison could still pass.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, xmlDecl +
                          "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
                          "<Resource>/missing</Resource><Region>ap-south-1</Region><RequestId>" +
                          id + "</RequestId><HostId>dep</HostId></Error>");
    EXPECT_EQ(w.sentHeader.Get("Server"), serverHeader());
    EXPECT_EQ(w.sentHeader.Get("X-Amz-Bucket-Region"), "ap-south-1");
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(w.body.size()));
}

// Line breaks and NUL bytes in a header value must be turned into spaces before the header is
// sent, one space for each byte. Otherwise a value could end its line and start another header.
TEST(ErrorWriters, HeaderValuesNeverSplitTheAnswer) {
    settings s("", "");
    // A decoded path, and a stored metadata value, carrying line breaks.
    FakeResponseWriter redirect;
    writeErrorResponse(Context::Background(), redirect, ToAPIErr(ErrAccessDenied),
                       urlWithPath("/b/x\r\nSet-Cookie: a=b"), true);
    EXPECT_EQ(redirect.status, 307);
    // CR and LF become two spaces, and the rest of the path stays in the Location value as plain
    // text.
    EXPECT_EQ(redirect.sentHeader.Get("Location"), "/vorex/b/x  Set-Cookie: a=b");

    FakeResponseWriter w;
    // The explicit length of 13 (3+1+3+1+5) keeps the NUL and what follows it; built from the bare
    // literal, the string would end after "two".
    w.Header().Add("X-Amz-Meta-Note", std::string("one\ntwo\0three", 13));
    w.Header().Add("X-Amz-Meta-Note", "clean");
    // Stored under exactly this spelling, where the usual canonical form would be "Etag". The
    // replacement of values must not rename the key.
    w.Header().SetExact("ETag", "\"abc\"\r\n");
    w.Header().Set("Content-Disposition", "attachment");
    writeResponse(w, 200, std::nullopt, mimeNone);
    EXPECT_EQ(w.sentHeader.Values("X-Amz-Meta-Note"), (std::vector<std::string>{"one two three", "clean"}));
    EXPECT_EQ(w.sentHeader.Get("Content-Disposition"), "attachment");
    bool sawETag = false;
    // Walks all sent fields, so headers the writer adds itself are covered as well. The view is
    // given a length of 3 because a NUL among the searched characters would otherwise end the set
    // early.
    for (const auto& f : w.sentHeader) {
        if (f.Key == "ETag") sawETag = true;  // the fixed spelling survives the rewrite
        for (const auto& v : f.Values) EXPECT_EQ(v.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);
    }
    EXPECT_TRUE(sawETag);
    // The quotes stay and the trailing CR LF turns into two spaces: replaced bytes are not trimmed
    // away, so the value keeps its length.
    EXPECT_EQ(w.sentHeader.Get("ETag"), "\"abc\"  ");
}

TEST(EncodeResponse, DeclarationThenRecord) {
    APIErrorResponse doc{"Busy", "The service is unavailable. Please retry.", "", "", "/", "", "R", "H"};
    std::string xml = encodeResponse(doc);
    // The first 39 characters are the declaration with its newline, and the root element must
    // follow directly at offset 39.
    EXPECT_EQ(xml.substr(0, 39), xmlDecl);
    EXPECT_EQ(xml.substr(39, 7), "<Error>");
    EXPECT_EQ(encodeResponseJSON(nlohmann::ordered_json{{"a", "<&>"}}), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
}

// An unmatched route is answered with 405 and not 404, in XML or JSON depending on the handler.
// The resource is the request's path.
TEST(NotFoundHandler, AnswersMethodNotAllowed) {
    // Set without the settings helper, so the last line of the test has to clear it by hand. The
    // region is left as found and must be empty, since the expected XML has no Region element.
    clusterDeploymentID.Store("dep");
    http::Request r;
    r.URL.Path = "/bucket/obj";
    utiltest::FakeResponseWriter w;
    w.Header().Set("X-Amz-Request-Id", "REQ1");
    notFoundHandler(w, r);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    EXPECT_EQ(w.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>MethodNotAllowed</Code>"
              "<Message>The specified method is not allowed against this resource.</Message>"
              "<Resource>/bucket/obj</Resource><RequestId>REQ1</RequestId><HostId>dep</HostId></Error>");

    // This writer gets no request id, so only the code and the resource are compared.
    utiltest::FakeResponseWriter j;
    notFoundHandlerJSON(j, r);
    EXPECT_EQ(j.status, 405);
    EXPECT_EQ(j.sentHeader.Get("Content-Type"), "application/json");
    auto doc = nlohmann::json::parse(j.body);
    EXPECT_EQ(doc["Code"], "MethodNotAllowed");
    EXPECT_EQ(doc["Resource"], "/bucket/obj");
    clusterDeploymentID.Store("");
}


}  // namespace
}  // namespace vorex
