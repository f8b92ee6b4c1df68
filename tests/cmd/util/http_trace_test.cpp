/*
 * Runs handlers inside httpTraceAll and httpTraceHdrs and checks the record that reaches a
 * subscriber of traceHub. A test has to subscribe before it sends the request, since nothing is
 * recorded while nobody listens; the record is then waiting in the channel when the wrapped
 * handler returns. The checks cover what is kept (names, headers, bodies, status, times), what is
 * blanked because it is secret, and that a recycled record starts clean. The hub is shared by the
 * whole process, so each subscription lives only as long as its test.
 */
#include "cmd/util/http_trace.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "cmd/util/fake_response_writer.h"

namespace vorex {
namespace {

using utiltest::bodyRequest;

// Mixes secret fields with harmless ones such as X-Amz-Date, so a test can tell blanking from
// dropping everything. The declared length is fixed at 11, the size of "hello world", whatever
// body is passed.
http::Request tracedRequest(std::string body) {
    auto r = bodyRequest(std::move(body), 11);
    r.URL.Path = "/bucket/obj";
    r.URL.RawQuery = "uploads=&X-Amz-Signature=deadbeef";
    r.Host = "node1.example.com:9000";
    r.RemoteAddr = "192.0.2.1:5555";
    r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIA/x, Signature=ff");
    r.Header.Set("X-Amz-Security-Token", "session");
    r.Header.Set("X-Amz-Server-Side-Encryption-Customer-Key", "a2V5");
    r.Header.Set("X-Amz-Date", "20200101T000000Z");
    return r;
}

// Despite its name it answers with a fixed text. It reads the request body to the end first,
// because a body the handler leaves unread does not show up in the record.
http::Handler echoHandler(int status, std::string answer) {
    return [status, answer](http::ResponseWriter& w, http::Request& r) {
        auto in = io::ReadAll(*r.Body);
        EXPECT_TRUE(in.ok());
        // Header fields have to be set before WriteHeader, which sends them with the status.
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(status);
        (void)w.WriteString(answer);
    };
}

struct Subscriber {
    // Declared before sub, which is built from it and is destroyed first, so the subscription ends
    // while the channel still exists. Room for 8 records is more than a test here leaves waiting
    // at once.
    std::shared_ptr<Chan<TraceRecord>> ch = MakeChan<TraceRecord>(8);
    pubsub::Subscription sub = traceHub.Subscribe(ch);

    // The next record delivered, or none.
    TraceRecord Next() {
        // TryRecv does not wait. Null therefore means that the request just finished delivered no
        // record.
        auto rec = ch->TryRecv();
        return rec ? std::move(*rec) : nullptr;
    }
};

TEST(HTTPTrace, NobodySubscribesNothingIsRecorded) {
    // A subscription left over from another test would make the wrapper record and void this case.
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
    r.TransferEncoding = {"chunked"};
    utiltest::FakeResponseWriter w;
    httpTraceAll("s3.PutObject", echoHandler(200, "stored"))(w, r);
    EXPECT_EQ(w.body, "stored");  // the answer still reaches the client

    auto t = s.Next();
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->FuncName, "s3.PutObject");
    // The port is cut from the request's Host.
    EXPECT_EQ(t->NodeName, "node1.example.com");
    EXPECT_EQ(t->ReqInfo.Method, "PUT");
    EXPECT_EQ(t->ReqInfo.Path, "/bucket/obj");
    // The signature loses its value but keeps its key, and the harmless part of the query stays as
    // sent.
    EXPECT_EQ(t->ReqInfo.RawQuery, "uploads=&X-Amz-Signature=");
    EXPECT_EQ(t->ReqInfo.Client, "192.0.2.1:5555");
    EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "hello world");
    const http::Header& rh = t->ReqInfo.Headers;
    EXPECT_TRUE(rh.Has("Authorization"));
    // Only the access key stays: who asked, never the signature.
    EXPECT_EQ(rh.Values("Authorization"), std::vector<std::string>{"AKIA"});
    EXPECT_EQ(rh.Get("X-Amz-Security-Token"), "");
    EXPECT_EQ(rh.Get("X-Amz-Server-Side-Encryption-Customer-Key"), "");
    EXPECT_EQ(rh.Get("X-Amz-Date"), "20200101T000000Z");
    EXPECT_EQ(rh.Get("Content-Length"), "11");
    // Host and Transfer-Encoding were set as fields of the request, not as headers; the record
    // lists them among its headers all the same.
    EXPECT_EQ(rh.Get("Host"), "node1.example.com:9000");
    EXPECT_EQ(rh.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(t->RespInfo.StatusCode, 200);
    EXPECT_EQ(t->RespInfo.Headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "stored");
    EXPECT_FALSE(t->ReqInfo.Time.IsZero());
    // Written as "not earlier" because both times may be equal when the handler finishes within
    // one clock step.
    EXPECT_FALSE(t->RespInfo.Time < t->ReqInfo.Time);

    // Searching the serialised record catches a secret in whichever field it might have slipped
    // into, not only in those checked above.
    std::string json = trace::ToJSON(*t);
    EXPECT_EQ(json.find("deadbeef"), std::string::npos);
    EXPECT_EQ(json.find("session"), std::string::npos);
    EXPECT_EQ(json.find("Signature=ff"), std::string::npos);
}

// Secret fields are found in any spelling; fields that only look like them
// (the same length, the same initial) keep their values.
TEST(HTTPTrace, RedactionFindsSecretFieldsInAnySpelling) {
    const struct {
        const char* key;
        const char* value;
        const char* recorded;
    } cases[] = {
        {"authorization", "AWS AKID:sig", "AKID"},
        {"x-amz-security-token", "tok", ""},
        {"X-AMZ-SERVER-SIDE-ENCRYPTION-CUSTOMER-KEY", "a2V5", ""},
        {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "a2V5", ""},
        {"x-vorex-internal-sealed-key", "sealed", ""},
        {"X-Amz-Content-Sha256", "abc", "abc"},
        {"X-Amz-Meta-Internal", "m", "m"},
        {"Authorizatio", "AWS AKID:sig", "AWS AKID:sig"},
        {"A", "a", "a"},
    };
    trace::Info info;
    for (const auto& c : cases) {
        // The same rows go into both header sets, since an answer can carry secret fields as well
        // as a request.
        info.ReqInfo.Headers.SetExact(c.key, c.value);
        info.RespInfo.Headers.SetExact(c.key, c.value);
    }
    redactTraceInfo(info);
    for (const auto& c : cases) {
        // Comparing the list of values shows that a blanked field is still there with one empty
        // value, rather than removed.
        EXPECT_EQ(info.ReqInfo.Headers.Values(c.key), std::vector<std::string>{c.recorded}) << c.key;
        EXPECT_EQ(info.RespInfo.Headers.Values(c.key), std::vector<std::string>{c.recorded}) << c.key;
    }
}

TEST(HTTPTrace, HeadersOnlyKeepsThePlaceholderExceptForErrors) {
    Subscriber s;
    {
        auto r = tracedRequest("hello world");
        utiltest::FakeResponseWriter w;
        // A successful answer leaves the placeholder for both bodies, while the client still
        // receives the real data.
        httpTraceHdrs("s3.GetObject", echoHandler(200, "object data"))(w, r);
        auto t = s.Next();
        ASSERT_TRUE(t != nullptr);
        EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "<BODY>");
        EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<BODY>");
        EXPECT_EQ(w.body, "object data");
    }
    {
        auto r = tracedRequest("hello world");
        utiltest::FakeResponseWriter w;
        // The same wrapper with status 404: the answer's text now replaces the placeholder, so the
        // trace shows why the request failed.
        httpTraceHdrs("s3.GetObject", echoHandler(404, "<Error>NoSuchKey</Error>"))(w, r);
        auto t = s.Next();
        ASSERT_TRUE(t != nullptr);
        EXPECT_EQ(t->RespInfo.StatusCode, 404);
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
    // httpTraceAll keeps both bodies for s3.PutObject; under this operation name it must keep
    // neither, although the status is 200 and the client gets the full answer.
    httpTraceAll("sts.AssumeRole", echoHandler(200, answer))(w, r);
    auto t = s.Next();
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<BODY>");
    // A security-token request may carry a web identity token: neither body is kept.
    EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "<BODY>");
    EXPECT_EQ(w.body, answer);

    // Here the secret is in the request: the login body holds the password.
    auto login = tracedRequest(R"({"username":"u","secretKey":"p"})");
    utiltest::FakeResponseWriter w2;
    httpTraceAll("web.Login", echoHandler(200, "{}"))(w2, login);
    auto t2 = s.Next();
    ASSERT_TRUE(t2 != nullptr);
    EXPECT_EQ(std::string(t2->ReqInfo.Body.begin(), t2->ReqInfo.Body.end()), "<BODY>");
}

TEST(HTTPTrace, HandlerWritingNothingIsRecordedAs200) {
    Subscriber s;
    auto r = tracedRequest("");
    utiltest::FakeResponseWriter w;
    httpTraceAll("s3.HeadBucket", [](http::ResponseWriter&, http::Request&) {})(w, r);
    auto t = s.Next();
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->RespInfo.StatusCode, 200);
    // An empty body differs from "<BODY>": the placeholder would mean that bodies were not being
    // recorded.
    EXPECT_TRUE(t->ReqInfo.Body.empty());  // bodies recorded, nothing read
}

// A record handed back is filled again for a later request: nothing of the
// earlier request (its header fields, query, bodies, answer) stays in it.
TEST(HTTPTrace, RecycledRecordCarriesNothingOver) {
    Subscriber s;
    // Several rounds hand back records with query, chunked encoding, extra header, error status
    // and both bodies filled in, so that the request after the loop can be given a used one.
    for (int i = 0; i < 4; ++i) {
        auto r = tracedRequest("hello world");
        r.TransferEncoding = {"chunked"};
        r.Header.Set("X-Amz-Meta-Old", "stale");
        utiltest::FakeResponseWriter w;
        httpTraceAll("s3.PutObject", [](http::ResponseWriter& w, http::Request& r) {
            (void)io::ReadAll(*r.Body);
            w.Header().Set("X-Old-Answer", "stale");
            w.WriteHeader(404);
            (void)w.WriteString("<Error>NoSuchKey</Error>");
        })(w, r);
        auto t = s.Next();
        ASSERT_TRUE(t != nullptr);
        // Proves that the stale field really was recorded; without this its absence later would
        // mean nothing.
        ASSERT_EQ(t->ReqInfo.Headers.Get("X-Amz-Meta-Old"), "stale");
        // The record is given up here and may be filled again, so t must not be read afterwards.
        recycleTraceInfo(std::move(t));
    }

    // Differs from the earlier requests in method, path, host and client, and leaves out the
    // query, the chunked encoding and the extra headers. Whatever it does not set itself could
    // only come from an old record.
    auto r = utiltest::bodyRequest("", 0);
    r.Method = "GET";
    r.URL.Path = "/other/key";
    r.Host = "node2.example.com";
    r.RemoteAddr = "192.0.2.9:6000";
    utiltest::FakeResponseWriter w;
    httpTraceHdrs("s3.GetObject",
                  [](http::ResponseWriter& w, http::Request&) { (void)w.WriteString("object data"); })(w, r);
    auto t = s.Next();
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->FuncName, "s3.GetObject");
    EXPECT_EQ(t->NodeName, "node2.example.com");
    EXPECT_EQ(t->ReqInfo.Method, "GET");
    EXPECT_EQ(t->ReqInfo.Path, "/other/key");
    EXPECT_EQ(t->ReqInfo.RawQuery, "");
    EXPECT_EQ(t->ReqInfo.Client, "192.0.2.9:6000");
    std::vector<std::string> keys;
    for (const auto& f : t->ReqInfo.Headers) keys.push_back(f.Key);
    // The complete list of keys is compared, so a leftover field of any name fails, not just
    // X-Amz-Meta-Old.
    EXPECT_EQ(keys, (std::vector<std::string>{"Content-Length", "Host"}));
    EXPECT_EQ(t->ReqInfo.Headers.Get("Content-Length"), "0");
    EXPECT_EQ(t->ReqInfo.Headers.Get("Host"), "node2.example.com");
    EXPECT_EQ(std::string(t->ReqInfo.Body.begin(), t->ReqInfo.Body.end()), "<BODY>");
    // This handler sets no status, so an uncleared 404 from the loop would show up here.
    EXPECT_EQ(t->RespInfo.StatusCode, 200);
    EXPECT_FALSE(t->RespInfo.Headers.Has("X-Old-Answer"));
    EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<BODY>");
    EXPECT_FALSE(t->ReqInfo.Time.IsZero());
    EXPECT_FALSE(t->RespInfo.Time < t->ReqInfo.Time);
}

}  // namespace
}  // namespace vorex
