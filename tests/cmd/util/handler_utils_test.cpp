/*
 * Runs the request helpers on in-memory requests and a recording response writer, then the tracing
 * wrappers around small handlers. A trace test subscribes to the hub first, calls the wrapped
 * handler and takes the record from its channel, comparing it with what the client received.
 * Region, deployment ID, distributed mode and peer address are process-wide values, so the tests
 * that set them put them back at the end.
 */
#include "cmd/util/handler_utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/server/http_trace.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

// The announced length is independent of the text, so a case can claim an unknown length (-1) or a
// size that the body does not have.
http::Request bodyRequest(std::string body, int64_t contentLength) {
    http::Request r;
    r.Method = "PUT";
    r.Body = io::NopCloser(std::make_unique<io::StringReader>(std::move(body)));
    r.ContentLength = contentLength;
    return r;
}

TEST(ParseLocationConstraint, BodiesAndRegions) {
    // This region is the answer when the request names no location of its own.
    serverRegion.Store("us-east-1");
    struct Case {
        std::string name, body;
        int64_t length;
        std::string wantLocation;
        APIErrorCode wantCode;
    };
    const std::string withNS =
        R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>)";
    // The announced length matters for an empty body: 0 means no document was sent and yields the
    // server's region, while -1 makes the parser read, find nothing and report malformed XML. On
    // failure the location stays empty instead of falling back to the region.
    const std::vector<Case> cases = {
        {"empty body, length 0", "", 0, "us-east-1", ErrNone},
        {"invalid body, length 10", "not xml!!!", 10, "", ErrMalformedXML},
        {"empty body of unknown length", "", -1, "", ErrMalformedXML},
        {"location", withNS, static_cast<int64_t>(withNS.size()), "eu-west-1", ErrNone},
        {"no location", "<CreateBucketConfiguration/>", -1, "us-east-1", ErrNone},
        {"other document", "<Other/>", 8, "", ErrMalformedXML},
    };
    for (const auto& c : cases) {
        auto r = bodyRequest(c.body, c.length);
        auto got = parseLocationConstraint(r);
        EXPECT_EQ(got.location, c.wantLocation) << c.name;
        EXPECT_EQ(got.code, c.wantCode) << c.name;
    }
    serverRegion.Store("");
}

TEST(MetadataDirective, OnlyExactCopyOrReplace) {
    struct Case {
        const char* value;  // null: no header
        bool valid;
    };
    // A missing header is valid but a present, empty one is not, which is why the table uses a
    // null pointer for absence.
    const std::vector<Case> cases = {{nullptr, true}, {"COPY", true}, {"REPLACE", true},
                                     {"copy", false}, {"", false},    {"MOVE", false}};
    for (const auto& c : cases) {
        http::Header h;
        if (c.value) h.Set("X-Amz-Metadata-Directive", c.value);
        EXPECT_EQ(isMetadataDirectiveValid(h), c.valid) << (c.value ? c.value : "(none)");
    }
}

TEST(Path2BucketAndObject, SplitsAtTheFirstSlash) {
    // The leading slash is dropped before the split, so "/b/o/x" gives bucket "b" and object
    // "o/x", whose own slash survives.
    EXPECT_EQ(path2BucketAndObject("/b/o/x"), (BucketAndObject{"b", "o/x"}));
    EXPECT_EQ(path2BucketAndObject("b"), (BucketAndObject{"b", ""}));
    EXPECT_EQ(path2BucketAndObject("/b/"), (BucketAndObject{"b", ""}));
    EXPECT_EQ(path2BucketAndObject(""), (BucketAndObject{"", ""}));
}

TEST(ExtractMetadata, HeadersQueriesAndDefaults) {
    http::Request r;
    // The query mixes user metadata, standard fields in two spellings and one unrelated name,
    // which must be dropped.
    r.URL.RawQuery = "x-amz-meta-colour=green&cache-control=no-cache&Content-Type=text%2Fplain&other=1";
    r.Header.Add("X-Amz-Meta-Fruit", "red");
    r.Header.Add("X-Amz-Meta-Fruit", "blue");
    r.Header.Set("X-Vorex-Meta-Origin", "lab");
    r.Header.Set("Content-Type", "image/png");  // overrides the query's
    r.Header.Set("Expires", "tomorrow");
    r.Header.Set("Authorization", "not metadata");
    auto md = extractMetadata(Context::Background(), r);
    ASSERT_TRUE(md.ok());
    // User metadata keeps the spelling of its source, while standard fields are stored in lower
    // case, so the query's Content-Type and the header's land on one key and the header wins.
    // Repeated headers are joined with a comma, as in "red,blue".
    const std::map<std::string, std::string> want = {
        {"X-Amz-Meta-Fruit", "red,blue"}, {"X-Vorex-Meta-Origin", "lab"}, {"x-amz-meta-colour", "green"},
        {"cache-control", "no-cache"},    {"content-type", "image/png"},  {"expires", "tomorrow"},
    };
    EXPECT_EQ(*md, want);

    http::Request bare;
    auto md2 = extractMetadata(Context::Background(), bare);
    ASSERT_TRUE(md2.ok());
    // A request without a content type still gets one, so the result is not empty even for a bare
    // request.
    EXPECT_EQ(*md2, (std::map<std::string, std::string>{{"content-type", "application/octet-stream"}}));

    std::map<std::string, std::string> target;
    // A null source is reported as an error instead of being treated as an empty set of headers.
    EXPECT_EQ(extractMetadataFromMap(Context::Background(), nullptr, target), errInvalidArguments);
}

TEST(TrimAwsChunkedContentEncoding, DropsExactElements) {
    EXPECT_EQ(trimAwsChunkedContentEncoding("aws-chunked,gzip"), "gzip");
    EXPECT_EQ(trimAwsChunkedContentEncoding("aws-chunked"), "");
    EXPECT_EQ(trimAwsChunkedContentEncoding(""), "");
    // The second element carries a leading blank and so is not exactly "aws-chunked"; the whole
    // value comes back unchanged.
    EXPECT_EQ(trimAwsChunkedContentEncoding("gzip, aws-chunked"), "gzip, aws-chunked");
}

TEST(ValidateFormFieldSize, LimitIsOneMebibyteOnTheFirstValue) {
    http::Header h;
    // A value of exactly the limit passes; the signature below is one byte longer and fails.
    h.Set("Policy", std::string(maxFormFieldSize, 'a'));
    h.Add("Policy", std::string(maxFormFieldSize + 5, 'b'));  // only the first value counts
    EXPECT_FALSE(validateFormFieldSize(Context::Background(), h));
    h.Set("X-Amz-Signature", std::string(maxFormFieldSize + 1, 'c'));
    Error err = validateFormFieldSize(Context::Background(), h);
    EXPECT_EQ(err, errDataLargerThanExpected);
    EXPECT_EQ(err.Message(), "Data size larger than expected");
}

std::string readAll(io::Reader& r) {
    auto data = io::ReadAll(r);
    EXPECT_TRUE(data.ok());
    return std::string(data->begin(), data->end());
}

TEST(ExtractPostPolicyFormValues, FileAsTextField) {
    http::MultipartForm form;
    // Several values of a text field named "file" are joined in order, so "hel" and "lo" make a
    // content of 3 + 2 = 5 bytes. The size is known here, unlike for a streamed file part.
    form.Values["file"] = {"hel", "lo"};
    form.Values["key"] = {"a.txt"};
    auto got = extractPostPolicyFormValues(Context::Background(), std::move(form));
    ASSERT_FALSE(got.err);
    ASSERT_NE(got.reader, nullptr);
    EXPECT_EQ(got.fileSize, 5);
    EXPECT_EQ(got.fileName, "");
    EXPECT_EQ(readAll(*got.reader), "hello");
    EXPECT_EQ(got.formValues.Get("Key"), "a.txt");
}

// Builds a form with one text field and one file part under the given name. The body and both
// readers are static because the file content is read through them after this function returns.
// Each call replaces them, so an earlier form's file must be read out before the next call.
http::MultipartForm formWithFile(const std::string& partName) {
    static std::string body;
    body =
        "--XX\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nobj\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"" +
        partName +
        "\"; filename=\"dir/photo.jpg\"\r\n\r\nJPEGDATA\r\n"
        "--XX--\r\n";
    static std::unique_ptr<io::StringReader> src;
    static std::unique_ptr<http::MultipartReader> mr;
    src = std::make_unique<io::StringReader>(body);
    mr = std::make_unique<http::MultipartReader>(*src, "XX");
    auto form = http::ReadFormUntilFile(*mr);
    EXPECT_TRUE(form.ok());
    return std::move(*form);
}

TEST(ExtractPostPolicyFormValues, FilePart) {
    auto got = extractPostPolicyFormValues(Context::Background(), formWithFile("file"));
    ASSERT_FALSE(got.err);
    ASSERT_NE(got.reader, nullptr);
    // The directory in the submitted "dir/photo.jpg" is removed and only the last element is kept.
    EXPECT_EQ(got.fileName, "photo.jpg");
    // The part is streamed and its length is not known before it has been read, hence -1.
    EXPECT_EQ(got.fileSize, -1);
    EXPECT_EQ(readAll(*got.reader), "JPEGDATA");
    EXPECT_EQ(got.formValues.Get("Key"), "obj");

    auto other = extractPostPolicyFormValues(Context::Background(), formWithFile("upload"));
    EXPECT_FALSE(other.err);
    EXPECT_EQ(other.reader, nullptr);  // the caller answers that one file must be sent
    EXPECT_EQ(other.fileSize, 0);

    http::MultipartForm big;
    // The size limit applies to form fields even when the form holds no file.
    big.Values["policy"] = {std::string(maxFormFieldSize + 1, 'p')};
    EXPECT_EQ(extractPostPolicyFormValues(Context::Background(), std::move(big)).err,
              errDataLargerThanExpected);
}

TEST(GetRedirectPostRawQuery, SortedFormEncoding) {
    ObjectInfo oi;
    oi.Bucket = "photos";
    oi.Name = "a b/c.jpg";
    oi.ETag = "abc";
    // Keys come out in sorted order and the ETag is wrapped in quotes before encoding, giving
    // %22abc%22. A space becomes a plus sign and the slash in the name becomes %2F.
    EXPECT_EQ(getRedirectPostRawQuery(oi), "bucket=photos&etag=%22abc%22&key=a+b%2Fc.jpg");
}

TEST(ExtractRespElements, FromTheAnswerHeaders) {
    utiltest::FakeResponseWriter w;
    // Both keys are present even when the headers are not set, so readers of the map find empty
    // values instead of missing entries.
    EXPECT_EQ(extractRespElements(w),
              (std::map<std::string, std::string>{{"content-length", ""}, {"requestId", ""}}));
    w.Header().Set("X-Amz-Request-Id", "ABC");
    w.Header().Set("Content-Length", "12");
    EXPECT_EQ(extractRespElements(w),
              (std::map<std::string, std::string>{{"content-length", "12"}, {"requestId", "ABC"}}));
}

TEST(GetResource, VirtualHostBuckets) {
    struct Case {
        std::string path, host;
        std::vector<std::string> domains;
        std::string want;
        bool fails = false;
    };
    const std::vector<std::string> one = {"example.com"};
    // A host of the form bucket.domain puts the bucket in front of the path, after any port is
    // removed. Domains are tried in order: "xyz.abc.example.com" yields bucket "xyz" under the
    // first one. For "x.abc.example.com" the first would yield "x", too short for a bucket name,
    // so the second applies and gives "x.abc".
    const std::vector<Case> cases = {
        {"/a/b", "photos.example.com:9000", one, "/photos/a/b"},
        {"/a/b", "photos.example.com", one, "/photos/a/b"},
        {"/a/b", "example.com", one, "/a/b"},
        {"/a/b", "photos.example.com", {}, "/a/b"},
        {"/a/b", "photos.other.org", one, "/a/b"},
        {"/", "photos.example.com", one, "/photos/"},
        {"/a/b", "xyz.abc.example.com", {"abc.example.com", "example.com"}, "/xyz/a/b"},
        {"/a/b", "x.abc.example.com", {"abc.example.com", "example.com"}, "/x.abc/a/b"},
        // Not valid bucket names: treated as path-style requests.
        {"/a/b", "..example.com", one, "/a/b"},
        {"/a/b", "x/../../etc.example.com", one, "/a/b"},
        {"/a/b", "192.168.1.1.example.com", one, "/a/b"},
        {"/a/b", "ab.example.com", one, "/a/b"},  // too short
        {"/a/b", "[::1", one, "", true},
    };
    for (const auto& c : cases) {
        auto got = getResource(c.path, c.host, c.domains);
        // The host "[::1" has an unclosed bracket and cannot be split into name and port, which is
        // an error and not a path-style request.
        if (c.fails) {
            EXPECT_FALSE(got.ok()) << c.host;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.host << ": " << got.err().Message();
        EXPECT_EQ(*got, c.want) << c.host;
    }
}

TEST(GetHostName, OwnEndpointInDistributedMode) {
    http::Request r;
    r.Host = "client-facing:9000";
    EXPECT_EQ(getHostName(r).host, "client-facing:9000");
    // The peer address replaces the request's Host only in distributed mode; the first check ran
    // without it.
    isDistributedErasure.store(true);
    localPeerAddress.Store("node2:9000");
    EXPECT_EQ(getHostName(r).host, "node2:9000");
    localPeerAddress.Store("node2:notaport");
    auto bad = getHostName(r);
    // A peer address that cannot be parsed yields the request's Host together with an error, so
    // the caller has a usable name in either case.
    EXPECT_EQ(bad.host, "client-facing:9000");
    EXPECT_TRUE(bad.err);
    // Later trace tests expect the node name from the request's Host, so the mode must not stay
    // on.
    isDistributedErasure.store(false);
    localPeerAddress.Store("");
}

TEST(NotFoundHandler, AnswersMethodNotAllowed) {
    clusterDeploymentID.Store("dep");
    http::Request r;
    r.URL.Path = "/bucket/obj";
    utiltest::FakeResponseWriter w;
    // The error document takes its request ID from the response headers, so it has to be set
    // before the handler runs.
    w.Header().Set("X-Amz-Request-Id", "REQ1");
    notFoundHandler(w, r);
    EXPECT_EQ(w.status, 405);
    // The headers are checked as they stood when the status was written, since a content type set
    // later would not reach a client.
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    EXPECT_EQ(w.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>MethodNotAllowed</Code>"
              "<Message>The specified method is not allowed against this resource.</Message>"
              "<Resource>/bucket/obj</Resource><RequestId>REQ1</RequestId><HostId>dep</HostId></Error>");

    utiltest::FakeResponseWriter j;
    notFoundHandlerJSON(j, r);
    EXPECT_EQ(j.status, 405);
    EXPECT_EQ(j.sentHeader.Get("Content-Type"), "application/json");
    // Parsing the answer keeps the check independent of key order and spacing.
    auto doc = nlohmann::json::parse(j.body);
    EXPECT_EQ(doc["Code"], "MethodNotAllowed");
    EXPECT_EQ(doc["Resource"], "/bucket/obj");
    clusterDeploymentID.Store("");
}

// ---- tracing --------------------------------------------------------------------------

http::Request tracedRequest(std::string body) {
    // The announced length is 11 for every body, which matches "hello world" and is the
    // Content-Length that the full trace is checked for.
    auto r = bodyRequest(std::move(body), 11);
    r.URL.Path = "/bucket/obj";
    r.URL.RawQuery = "uploads=&X-Amz-Signature=deadbeef";
    r.Host = "node1.example.com:9000";
    r.RemoteAddr = "192.0.2.1:5555";
    // This header, the two below it and the query's signature carry secrets that a trace must
    // blank; the date is there to show that ordinary fields pass unchanged.
    r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIA/x, Signature=ff");
    r.Header.Set("X-Amz-Security-Token", "session");
    r.Header.Set("X-Amz-Server-Side-Encryption-Customer-Key", "a2V5");
    r.Header.Set("X-Amz-Date", "20200101T000000Z");
    return r;
}

// Reads the request body to its end before answering, because a trace holds only the body bytes
// that the handler has read. Status and answer are captured by value, so the returned handler does
// not depend on the caller's arguments.
http::Handler echoHandler(int status, std::string answer) {
    return [status, answer](http::ResponseWriter& w, http::Request& r) {
        auto in = io::ReadAll(*r.Body);
        EXPECT_TRUE(in.ok());
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(status);
        (void)w.WriteString(answer);
    };
}

// The channel is declared first because the subscription's initialiser uses it, and members are
// destroyed in reverse order. Its buffer lets a record wait until the test fetches it after the
// handler has returned.
struct Subscriber {
    std::shared_ptr<Chan<trace::Info>> ch = MakeChan<trace::Info>(8);
    pubsub::Subscription sub = traceHub.Subscribe(ch);
};

TEST(HTTPTrace, NobodySubscribesNothingIsRecorded) {
    // The test depends on no subscription being left over from earlier tests, so this is checked
    // first.
    ASSERT_FALSE(traceHub.HasSubscribers());
    bool called = false;
    auto h = httpTraceAll("s3.PutObject", [&](http::ResponseWriter& w, http::Request&) {
        called = true;
        w.WriteHeader(204);
    });
    auto r = tracedRequest("hello world");
    utiltest::FakeResponseWriter w;
    h(w, r);
    EXPECT_TRUE(called);
    EXPECT_EQ(w.status, 204);
}

TEST(HTTPTrace, AllRecordsBodiesWithSecretsBlanked) {
    Subscriber s;
    auto r = tracedRequest("hello world");
    // The encoding is set in the request's own field and not as a header; the trace has to add it
    // to the recorded headers, as it does with Host and Content-Length.
    r.TransferEncoding = {"chunked"};
    utiltest::FakeResponseWriter w;
    httpTraceAll("s3.PutObject", echoHandler(200, "stored"))(w, r);
    EXPECT_EQ(w.body, "stored");  // the answer still reaches the client

    // This receive does not wait, so the record must be in the channel by the time the wrapped
    // handler returns.
    auto t = s.ch->TryRecv();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->FuncName, "s3.PutObject");
    EXPECT_EQ(t->NodeName, "node1.example.com");
    EXPECT_EQ(t->ReqInfo.Method, "PUT");
    EXPECT_EQ(t->ReqInfo.Path, "/bucket/obj");
    EXPECT_EQ(t->ReqInfo.RawQuery, "uploads=&X-Amz-Signature=");
    EXPECT_EQ(t->ReqInfo.Client, "192.0.2.1:5555");
    EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "hello world");
    const http::Header& rh = t->ReqInfo.Headers;
    // Get answers an empty string for an absent field too, so presence and value are checked
    // separately: the name stays and its value is blanked.
    EXPECT_TRUE(rh.Has("Authorization"));
    EXPECT_EQ(rh.Values("Authorization"), std::vector<std::string>{""});
    EXPECT_EQ(rh.Get("X-Amz-Security-Token"), "");
    EXPECT_EQ(rh.Get("X-Amz-Server-Side-Encryption-Customer-Key"), "");
    EXPECT_EQ(rh.Get("X-Amz-Date"), "20200101T000000Z");
    EXPECT_EQ(rh.Get("Content-Length"), "11");
    EXPECT_EQ(rh.Get("Host"), "node1.example.com:9000");
    EXPECT_EQ(rh.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(t->RespInfo.StatusCode, 200);
    EXPECT_EQ(t->RespInfo.Headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "stored");
    EXPECT_FALSE(t->ReqInfo.Time.IsZero());
    // Equal times are allowed, as a fast handler can finish within one clock step.
    EXPECT_FALSE(t->RespInfo.Time < t->ReqInfo.Time);

    std::string json = trace::ToJSON(*t);
    // Searching the serialised record also catches a secret that was blanked in one field but
    // copied into another.
    EXPECT_EQ(json.find("deadbeef"), std::string::npos);
    EXPECT_EQ(json.find("session"), std::string::npos);
    EXPECT_EQ(json.find("AKIA"), std::string::npos);
}

TEST(HTTPTrace, HeadersOnlyKeepsThePlaceholderExceptForErrors) {
    Subscriber s;
    {
        auto r = tracedRequest("hello world");
        utiltest::FakeResponseWriter w;
        httpTraceHdrs("s3.GetObject", echoHandler(200, "object data"))(w, r);
        auto t = s.ch->TryRecv();
        ASSERT_TRUE(t.has_value());
        // Both bodies are replaced by a fixed marker in the record, while the client still gets
        // the real data.
        EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "<BODY>");
        EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<BODY>");
        EXPECT_EQ(w.body, "object data");
    }
    {
        auto r = tracedRequest("hello world");
        utiltest::FakeResponseWriter w;
        httpTraceHdrs("s3.GetObject", echoHandler(404, "<Error>NoSuchKey</Error>"))(w, r);
        auto t = s.ch->TryRecv();
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->RespInfo.StatusCode, 404);
        // For an error status the response body is recorded even in headers-only mode, since it
        // carries the reason for the failure.
        EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<Error>NoSuchKey</Error>");
    }
}

TEST(HTTPTrace, CredentialBodiesAreNeverRecorded) {
    Subscriber s;
    auto r = tracedRequest("Action=AssumeRole");
    utiltest::FakeResponseWriter w;
    const std::string answer =
        "<AssumeRoleResponse><Credentials><AccessKeyId>AK</AccessKeyId>"
        "<SecretAccessKey>very-secret</SecretAccessKey><SessionToken>tok</SessionToken></Credentials>"
        "</AssumeRoleResponse>";
    httpTraceAll("sts.AssumeRole", echoHandler(200, answer))(w, r);
    auto t = s.ch->TryRecv();
    ASSERT_TRUE(t.has_value());
    // The same wrapper that records bodies elsewhere hides this answer because it contains new
    // credentials. The request body holds none here and stays in the record.
    EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<BODY>");
    EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "Action=AssumeRole");
    EXPECT_EQ(w.body, answer);

    auto login = tracedRequest(R"({"username":"u","secretKey":"p"})");
    utiltest::FakeResponseWriter w2;
    httpTraceAll("web.Login", echoHandler(200, "{}"))(w2, login);
    auto t2 = s.ch->TryRecv();
    ASSERT_TRUE(t2.has_value());
    // For a login the secret travels in the opposite direction, so here it is the request body
    // that is replaced.
    EXPECT_EQ(std::string(t2->ReqInfo.Body.begin(), t2->ReqInfo.Body.end()), "<BODY>");
}

TEST(HTTPTrace, HandlerWritingNothingIsRecordedAs200) {
    Subscriber s;
    auto r = tracedRequest("");
    utiltest::FakeResponseWriter w;
    httpTraceAll("s3.HeadBucket", [](http::ResponseWriter&, http::Request&) {})(w, r);
    auto t = s.ch->TryRecv();
    ASSERT_TRUE(t.has_value());
    // The handler sets no status, and the record shows the 200 that HTTP servers send by default
    // instead of zero.
    EXPECT_EQ(t->RespInfo.StatusCode, 200);
    EXPECT_TRUE(t->ReqInfo.Body.empty());  // bodies recorded, nothing read
}

}  // namespace
}  // namespace vorex
