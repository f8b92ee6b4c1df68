// The request pipeline against a loopback stand-in: signing by transport,
// retries, region correction, redirects, the SSE-C and trace safeguards.
#include "s3client/api.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "s3client/error_response.h"
#include "s3client/retry.h"
#include "s3client/utils.h"
#include "s3client/pkg/credentials/credentials.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

// Location lookups answer us-east-1; everything else follows `rest`.
FakeS3::Script withLocation(std::function<Answer(const Seen&, int)> rest) {
    // `rest` is captured by value, so the script stays usable after this function returns. The
    // request index is handed on as received, without subtracting lookups. A script that keys on
    // it has to count the lookup that came before.
    return [rest](const Seen& s, int i) -> Answer {
        if (s.target.find("?location=") != std::string::npos) return {200, kLocationUSEast, {}};
        return rest(s, i);
    };
}

// Accepts whatever arrives, so tests built on it judge what the client sent and not how it reacts
// to an answer.
Answer ok(const Seen&, int) { return {200, "", {}}; }

// The object name holds a space and a slash so that path escaping shows: `a b/c.txt` has to arrive
// as `a%20b/c.txt`, with the slash kept. The reader is passed as a raw pointer, so the caller's
// reader must outlive the call, and `len` must be the number of bytes it yields.
requestMetadata putOf(io::Reader* body, int64_t len) {
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "a b/c.txt";
    md.contentBody = body;
    md.contentLength = len;
    return md;
}

// Over plain HTTP the body itself is signed chunk by chunk, so the payload header names the
// streaming algorithm instead of a hash. The test also pins the lookup that precedes the first
// request to a bucket whose region is not yet known.
TEST(ClientPipeline, PlainHTTPPutIsChunkSigned) {
    FakeS3 fake(withLocation(ok));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    io::StringReader body("hello world");
    auto r = c->executeMethod(Context::Background(), "PUT", putOf(&body, 11));
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->StatusCode, 200);
    closeResponse(&*r.resp);

    auto all = fake.seen();
    // One lookup, then the PUT. This has to be an ASSERT, because the indexing below would run
    // past the end if a request were missing.
    ASSERT_EQ(all.size(), 2u);
    // The location lookup: path style, signed for us-east-1 over the empty payload.
    EXPECT_EQ(all[0].target, "/photos/?location=");
    EXPECT_EQ(all[0].header.Get("X-Amz-Content-Sha256"), s3signer::emptySHA256);
    EXPECT_NE(all[0].header.Get("Authorization").find("/us-east-1/s3/aws4_request"), std::string::npos);
    const Seen& put = all[1];
    EXPECT_EQ(put.target, "/photos/a%20b/c.txt");
    EXPECT_EQ(put.header.Get("X-Amz-Content-Sha256"), s3signer::streamingSignAlgorithm);
    // The decoded length counts the payload alone, 11 bytes for "hello world". The bytes on the
    // wire are more, since each chunk is framed with its signature.
    EXPECT_EQ(put.header.Get("X-Amz-Decoded-Content-Length"), "11");
    EXPECT_EQ(put.header.Get("User-Agent"), libraryUserAgent);
    // The framing surrounds the payload, so the body can only be searched here, not compared as a
    // whole.
    EXPECT_NE(put.body.find(";chunk-signature="), std::string::npos);
    EXPECT_NE(put.body.find("hello world"), std::string::npos);
    // The region from the lookup is now cached under the bucket name. `value_or` turns a missing
    // entry into a readable mismatch.
    EXPECT_EQ(c->bucketLocCache().Get("photos").value_or("none"), "us-east-1");
}

// A copy is a PUT without a body: the source travels in a header. With nothing to stream, the
// request must carry an ordinary header signature even though the transport is plain HTTP.
TEST(ClientPipeline, CopyOverPlainHTTPIsNotStreamed) {
    FakeS3 fake(withLocation(ok));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "copy";
    md.customHeader.Set("X-Amz-Copy-Source", "/photos/src");
    // The caller supplies the hash of the empty payload, and the same value must reach the server
    // instead of the streaming marker.
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = c->executeMethod(Context::Background(), "PUT", md);
    ASSERT_FALSE(r.err) << r.err.Message();
    closeResponse(&*r.resp);
    // `operations()` leaves out the location lookup that `seen()` includes, so the copy is the
    // single entry.
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].header.Get("X-Amz-Content-Sha256"), s3signer::emptySHA256);
    // `rfind` with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(ops[0].header.Get("Authorization").rfind("AWS4-HMAC-SHA256 ", 0), 0u);
}

// The default transport offers HTTP/2 over TLS; the server's order of
// preference decides which protocol a connection speaks.
TEST(ClientPipeline, HTTPSSpeaksWhatTheServerPrefers) {
    // Both cases list the same two protocols and differ only in their order, so a different result
    // can come only from the server's preference.
    struct Case {
        std::vector<std::string> serverOrder;
        const char* proto;
    } cases[] = {
        {{"h2", "http/1.1"}, "HTTP/2.0"},
        {{"http/1.1", "h2"}, "HTTP/1.1"},
    };
    for (const auto& tc : cases) {
        // The order is given at construction, so every case needs its own TLS setup, server and
        // client.
        LoopbackTLS tls(tc.serverOrder);
        FakeS3 fake(withLocation([](const Seen&, int) { return Answer{200, "stored", {{"ETag", "\"e\""}}}; }),
                    tls.server);
        InstantClock clock;
        auto c = clientOf(fake.addr(), true, clock);
        c->SetCustomTransport(tls.transport);
        io::StringReader body("hello over TLS");
        auto r = c->executeMethod(Context::Background(), "PUT", putOf(&body, 14));
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.resp->StatusCode, 200);
        EXPECT_EQ(r.resp->Status, "200 OK");
        EXPECT_EQ(r.resp->Proto, tc.proto);
        EXPECT_EQ(r.resp->Header.Get("ETag"), "\"e\"");
        EXPECT_EQ(bodyOf(*r.resp), "stored");
        auto ops = fake.operations();
        ASSERT_EQ(ops.size(), 1u);
        // The protocol is checked at both ends: as the client reports it in the response and as
        // the server saw it in the request.
        EXPECT_EQ(ops[0].proto, tc.proto);
        // Equality works here because the body goes over TLS without chunk framing, unlike the PUT
        // over plain HTTP.
        EXPECT_EQ(ops[0].body, "hello over TLS");
    }
}

// Cookies a server sets come back on the client's later requests, also
// after the transport is replaced; a cookie for another host does not.
TEST(ClientPipeline, CookiesTheServerSetsComeBack) {
    // Index 0 is the location lookup, so index 1 is the first PUT. The region is cached after
    // that, and the later PUTs are not preceded by another lookup.
    FakeS3 fake(withLocation([](const Seen&, int i) {
        if (i == 1)
            return Answer{200, "", {{"Set-Cookie", "route=node2; Path=/"},
                                    {"Set-Cookie", "other=x; Domain=example.com; Path=/"}}};
        return Answer{200, "", {}};
    }));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    // Round 0 receives the cookies, round 1 returns them over the same transport, and round 2
    // returns them over a new one. The cookies therefore have to live in the client and not in the
    // transport.
    for (int round = 0; round < 3; round++) {
        if (round == 2) {
            http::ClientOptions o;
            // Without this, a proxy set in the environment could come between the client and the
            // loopback server.
            o.ProxyFromEnvironment = false;
            c->SetCustomTransport(std::make_shared<http::Client>(o));
        }
        io::StringReader body("x");
        auto r = c->executeMethod(Context::Background(), "PUT", putOf(&body, 1));
        ASSERT_FALSE(r.err) << r.err.Message();
        closeResponse(&*r.resp);
    }
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 3u);
    // The lookup's answer set no cookie, so the first PUT has none to send.
    EXPECT_FALSE(ops[0].header.Has("Cookie"));
    // The exact comparison also proves that `other=x` stayed behind: its domain does not match the
    // server that set it.
    EXPECT_EQ(ops[1].header.Get("Cookie"), "route=node2");
    EXPECT_EQ(ops[2].header.Get("Cookie"), "route=node2");
}

// Over TLS the payload is left out of the signature, for the lookup as well as for the PUT. Over
// plain HTTP the same lookup carries the hash of the empty payload.
TEST(ClientPipeline, HTTPSPutCarriesUnsignedPayload) {
    LoopbackTLS tls;
    FakeS3 fake(withLocation(ok), tls.server);
    InstantClock clock;
    auto c = clientOf(fake.addr(), true, clock);
    // Has to precede the first request, since the lookup already goes over TLS.
    c->SetCustomTransport(tls.transport);
    io::StringReader body("hello world");
    auto r = c->executeMethod(Context::Background(), "PUT", putOf(&body, 11));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.resp->StatusCode, 200);
    closeResponse(&*r.resp);
    auto all = fake.seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(all[1].header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(all[1].body, "hello world");
    // Only the payload is unsigned. The request still carries an Authorization header with the
    // access key in its credential scope.
    EXPECT_NE(all[1].header.Get("Authorization").find("Credential=AKIATESTKEY0123/"), std::string::npos);
}

// A server that keeps answering SlowDown uses up every attempt. The outcome is then not an error
// but the last response, with its body still there for the caller to read.
TEST(ClientPipeline, SlowDownGetsTenAttemptsAndTheLastAnswer) {
    FakeS3 fake(withLocation([](const Seen&, int) { return Answer{503, errorDoc("SlowDown"), {}}; }));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    io::StringReader body("data");  // seekable: rewound before every attempt
    auto r = c->executeMethod(Context::Background(), "PUT", putOf(&body, 4));
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->StatusCode, 503);
    EXPECT_EQ(bodyOf(*r.resp), errorDoc("SlowDown"));
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), static_cast<size_t>(maxRetryAttempts));
    // A body that was not rewound would be used up by the first attempt, and the later requests
    // would arrive without "data". It is a search because the payload is chunk framed over plain
    // HTTP.
    for (const auto& op : ops) EXPECT_NE(op.body.find("data"), std::string::npos);
    // Between n attempts lie n - 1 pauses. The lower bound leaves open whether a pause after the
    // final attempt has been counted by now.
    EXPECT_GE(clock.sleeps(), maxRetryAttempts - 1);
}

// The counterpart of the SlowDown test with the same answer but a reader that cannot go back. A
// second attempt could not send the same bytes, so the first 503 is handed to the caller.
TEST(ClientPipeline, NonSeekableBodyGetsOneAttempt) {
    FakeS3 fake(withLocation([](const Seen&, int) { return Answer{503, errorDoc("SlowDown"), {}}; }));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    OnceReader body("data");
    auto r = c->executeMethod(Context::Background(), "PUT", putOf(&body, 4));
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->StatusCode, 503);
    EXPECT_EQ(fake.operations().size(), 1u);
}

// A missing key will not appear by asking again, so one attempt is enough. The 404 is returned as
// a response with `err` unset; turning it into an error is left to the caller.
TEST(ClientPipeline, NoSuchKeyIsReturnedAtOnceWithItsBody) {
    FakeS3 fake(withLocation([](const Seen&, int) { return Answer{404, errorDoc("NoSuchKey"), {}}; }));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "missing";
    auto r = c->executeMethod(Context::Background(), "GET", md);
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->StatusCode, 404);
    EXPECT_EQ(bodyOf(*r.resp), errorDoc("NoSuchKey"));
    EXPECT_EQ(fake.operations().size(), 1u);
}

// Refuses every signature that is not for eu-west-1, naming that region.
Answer euOnly(const Seen& s, int) {
    // The region is read from the credential scope of the signature, so the answer depends on what
    // the client signed for and not on the URL. A refused request learns the right region from the
    // error document.
    if (s.header.Get("Authorization").find("/eu-west-1/s3/") != std::string::npos) return {200, "", {}};
    return {400, errorDoc("AuthorizationHeaderMalformed", "eu-west-1"), {}};
}

// The lookup says us-east-1, which is cached and used to sign the first GET. The 400 names
// eu-west-1, the cache entry is replaced, and the second GET is signed for the new region and
// succeeds.
TEST(ClientPipeline, AuthorizationHeaderMalformedCorrectsTheCachedRegion) {
    FakeS3 fake(withLocation(euOnly));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "o";
    auto r = c->executeMethod(Context::Background(), "GET", md);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.resp->StatusCode, 200);
    closeResponse(&*r.resp);
    // The refused GET and its repetition; the lookup is not counted.
    EXPECT_EQ(fake.operations().size(), 2u);
    EXPECT_EQ(c->bucketLocCache().Get("photos").value_or("none"), "eu-west-1");
}

TEST(ClientPipeline, RegionRefusalWithoutCacheEntryIsNotRetried) {
    FakeS3 fake(withLocation(euOnly));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "o";
    md.bucketLocation = "us-east-1";  // no lookup, so no cache entry
    auto r = c->executeMethod(Context::Background(), "GET", md);
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.resp);
    // With no cached region to correct, the refusal itself is the result, again as a response and
    // not as an error.
    EXPECT_EQ(r.resp->StatusCode, 400);
    EXPECT_EQ(fake.operations().size(), 1u);
    // The region named in the refusal must not create an entry either.
    EXPECT_FALSE(c->bucketLocCache().Get("photos"));
}

TEST(ClientPipeline, RefusedConnectionsAreRetriedUnlessCancelled) {
    // Declared outside the block because the address is needed after the server is gone.
    std::string addr;
    {
        FakeS3 gone(withLocation(ok));
        addr = gone.addr();
    }  // nothing listens there any more
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "o";
    // With the region given there is no lookup, so the failure counted below belongs to the GET
    // itself.
    md.bucketLocation = "us-east-1";

    InstantClock clock;
    auto c = clientOf(addr, false, clock);
    auto r = c->executeMethod(Context::Background(), "GET", md);
    ASSERT_TRUE(r.err);
    // No attempt got an answer, so there is none to hand back beside the error.
    EXPECT_FALSE(r.resp);
    EXPECT_TRUE(http::IsTransportError(r.err)) << r.err.Message();
    EXPECT_EQ(clock.sleeps(), maxRetryAttempts);  // a pause after each attempt, the last one included

    // A second clock starts its count at zero, apart from the pauses of the first client.
    InstantClock clock2;
    auto c2 = clientOf(addr, false, clock2);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the call, so the retry loop has to notice it instead of running through all
    // its attempts.
    cancel();
    r = c2->executeMethod(ctx, "GET", md);
    ASSERT_TRUE(r.err);
    // At most the pause the timer starts after handing out the first attempt.
    EXPECT_LE(clock2.sleeps(), 1);
}

// The key would cross the network in the clear, so the request must fail before anything is sent.
TEST(ClientPipeline, SSECustomerKeysAreRefusedOverPlainHTTP) {
    FakeS3 fake(withLocation(ok));
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "o";
    md.bucketLocation = "us-east-1";
    md.customHeader.Set("X-Amz-Server-Side-Encryption-Customer-Key", "c2VjcmV0");
    auto r = c->executeMethod(Context::Background(), "GET", md);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(ToErrorResponse(r.err).Code, "InvalidArgument");
    // `seen()` includes lookups, so this rules out every request and not just the GET.
    EXPECT_TRUE(fake.seen().empty());
}

// Answers `hops` redirects (307, same host, no body) before the object.
FakeS3::Script redirects(int hops) {
    // The script keeps no state: the position in the chain travels in the URL. With `hops` = 2,
    // `/photos/o` counts as 0 and leads to `hop=1`, that leads to `hop=2`, and 2 < 2 is false, so
    // the object is served. The 4 skips the length of "hop=".
    return withLocation([hops](const Seen& s, int) -> Answer {
        int n = 0;
        if (auto at = s.target.find("hop="); at != std::string::npos) n = std::stoi(s.target.substr(at + 4));
        if (n < hops) return {307, "", {{"Location", "/photos/o?hop=" + std::to_string(n + 1)}}};
        return {200, "arrived", {}};
    });
}

// The cases sit on both sides of the limit: exactly `maxRedirects` still arrives, one more does
// not.
TEST(ClientPipeline, AtMostFiveRedirectsAreFollowed) {
    struct Case {
        int hops;
        bool arrives;
    } cases[] = {{1, true}, {maxRedirects, true}, {maxRedirects + 1, false}};
    for (const auto& tc : cases) {
        FakeS3 fake(redirects(tc.hops));
        InstantClock clock;
        auto c = clientOf(fake.addr(), false, clock);
        requestMetadata md;
        md.bucketName = "photos";
        md.objectName = "o";
        md.bucketLocation = "us-east-1";
        auto r = c->executeMethod(Context::Background(), "GET", md);
        if (tc.arrives) {
            ASSERT_FALSE(r.err) << tc.hops << ": " << r.err.Message();
            EXPECT_EQ(bodyOf(*r.resp), "arrived");
            // The original request plus one for each redirect followed.
            EXPECT_EQ(fake.operations().size(), static_cast<size_t>(tc.hops + 1));
        } else {
            ASSERT_TRUE(r.err) << tc.hops;
            EXPECT_EQ(r.err.Message(), "stopped after 5 redirects");
            // The original and five followed redirects make six requests. The sixth 307 is
            // received but no longer followed.
            EXPECT_EQ(fake.operations().size(), static_cast<size_t>(maxRedirects + 1));
        }
    }
}

// A redirect may lead neither to a different host nor from HTTPS to plain HTTP. The first two
// cases cover the host, by name and by address; the third starts on TLS and points at `plain`,
// which really listens.
TEST(ClientPipeline, RedirectsToAnotherHostOrDownToHTTPAreRefused) {
    FakeS3 plain(withLocation(ok));
    LoopbackTLS tls;
    struct Case {
        bool secure;
        std::string location;
    } cases[] = {
        {false, "http://localhost:1/photos/o"},
        {false, "http://127.0.0.2/photos/o"},
        {true, "http://" + plain.addr() + "/photos/o"},
    };
    for (const auto& tc : cases) {
        std::string where = tc.location;
        FakeS3 fake(withLocation([where](const Seen&, int) { return Answer{302, "", {{"Location", where}}}; }),
                    tc.secure ? tls.server : nullptr);
        InstantClock clock;
        auto c = clientOf(fake.addr(), tc.secure, clock);
        if (tc.secure) c->SetCustomTransport(tls.transport);
        // Kept for comparison, since a refused redirect must leave the client's endpoint as it
        // was.
        URL before = c->endpointURL();
        requestMetadata md;
        md.bucketName = "photos";
        md.objectName = "o";
        md.bucketLocation = "us-east-1";
        auto r = c->executeMethod(Context::Background(), "GET", md);
        ASSERT_TRUE(r.err) << where;
        EXPECT_NE(r.err.Message().find("refused"), std::string::npos) << r.err.Message();
        EXPECT_EQ(c->endpointURL(), before);
    }
    // An error alone would not prove that nothing was sent. The server the third case points at
    // must not have received a single request.
    EXPECT_TRUE(plain.seen().empty());
}

// Even a redirect within the same host gets a reduced request: the session token and the customer
// key headers go only to the address the caller asked for.
TEST(ClientPipeline, RedirectDropsTheTokenAndCustomerKeys) {
    LoopbackTLS tls;
    // Any target without "moved" is redirected, so the second request ends the chain.
    FakeS3 fake(withLocation([](const Seen& s, int) -> Answer {
                    if (s.target.find("moved") == std::string::npos) {
                        return {301, "", {{"Location", "/photos/moved"}}};
                    }
                    return {200, "here", {}};
                }),
                tls.server);
    // The client is built directly here because the test needs credentials with a session token.
    auto creds = credentials::NewStatic(kAccess, kSecret, "session-token-xyz", credentials::SignerV4);
    auto made = privateNew(fake.addr(), creds, true, "", LookupAuto);
    ASSERT_TRUE(made.ok());
    auto c = *made;
    c->SetCustomTransport(tls.transport);
    requestMetadata md;
    md.bucketName = "photos";
    md.objectName = "o";
    md.bucketLocation = "us-east-1";
    md.customHeader.Set("X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256");
    md.customHeader.Set("X-Amz-Server-Side-Encryption-Customer-Key", "a2V5");
    md.customHeader.Set("X-Amz-Server-Side-Encryption-Customer-Key-Md5", "bWQ1");
    auto r = c->executeMethod(Context::Background(), "GET", md);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(bodyOf(*r.resp), "here");
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 2u);
    // Shows that the headers were there on the first request; otherwise their absence on the
    // second would prove nothing.
    EXPECT_EQ(ops[0].header.Get("X-Amz-Security-Token"), "session-token-xyz");
    EXPECT_EQ(ops[0].header.Get("X-Amz-Server-Side-Encryption-Customer-Key"), "a2V5");
    EXPECT_EQ(ops[1].target, "/photos/moved");
    EXPECT_FALSE(ops[1].header.Has("X-Amz-Security-Token"));
    // Searching every lower-cased header name covers the algorithm, the key and its MD5 at once,
    // however the names are written.
    for (const auto& f : ops[1].header) EXPECT_EQ(ToLower(f.Key).find("customer"), std::string::npos) << f.Key;
    // Following a redirect does not move the client: later requests start from the configured
    // endpoint again.
    EXPECT_EQ(c->endpointURL().Host, fake.addr());
}

TEST(ClientPipeline, TraceRedactsSecretsAndHonoursErrorsOnly) {
    LoopbackTLS tls;
    // The object name selects the answer: 204 for "empty", 404 for "missing" and 200 for
    // everything else.
    FakeS3 fake(withLocation([](const Seen& s, int) -> Answer {
                    if (s.target.find("empty") != std::string::npos) return {204, "", {}};
                    if (s.target.find("missing") != std::string::npos) return {404, errorDoc("NoSuchKey"), {}};
                    return {200, "fine", {}};
                }),
                tls.server);
    auto creds = credentials::NewStatic(kAccess, kSecret, "session-token-xyz", credentials::SignerV4);
    auto made = privateNew(fake.addr(), creds, true, "", LookupAuto);
    ASSERT_TRUE(made.ok());
    auto c = *made;
    c->SetCustomTransport(tls.transport);
    StringWriter out;
    c->TraceOn(&out);
    // Each request carries both kinds of customer key, the object's own and the copy source's, so
    // a dump has every secret at hand to leak. It goes over TLS because such keys are refused over
    // plain HTTP.
    auto get = [&](const std::string& object) {
        requestMetadata md;
        md.bucketName = "photos";
        md.objectName = object;
        md.bucketLocation = "us-east-1";
        md.customHeader.Set("X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256");
        md.customHeader.Set("X-Amz-Server-Side-Encryption-Customer-Key", "c2EagyO6ZUrhjF==");
        md.customHeader.Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "b3RoZXIta2V5");
        auto r = c->executeMethod(Context::Background(), "GET", md);
        EXPECT_FALSE(r.err) << r.err.Message();
        // EXPECT does not end the helper, so a failed request must not lead to reading an absent
        // response.
        std::string body = r.resp ? bodyOf(*r.resp) : "";
        return body;
    };
    EXPECT_EQ(get("missing"), errorDoc("NoSuchKey"));  // the dump leaves the body readable
    EXPECT_NE(out.text.find("---------START-HTTP---------"), std::string::npos);
    EXPECT_NE(out.text.find("<Code>NoSuchKey</Code>"), std::string::npos);
    EXPECT_NE(out.text.find("Credential=**REDACTED**/"), std::string::npos);
    // The access key, the session token and both customer keys must not appear anywhere in the
    // dump.
    for (const char* secret : {kAccess, "session-token-xyz", "c2EagyO6ZUrhjF==", "b3RoZXIta2V5"}) {
        EXPECT_EQ(out.text.find(secret), std::string::npos) << secret;
    }

    // The writer accumulates, so it is emptied before each new expectation.
    out.text.clear();
    c->TraceErrorsOnlyOn(&out);
    EXPECT_EQ(get("plain"), "fine");
    // In errors-only mode an answer of 200 leaves no trace, while the 204 that follows does get
    // dumped.
    EXPECT_TRUE(out.text.empty());
    get("empty");
    EXPECT_NE(out.text.find("204"), std::string::npos);
    // Also ends the errors-only mode: the 404 requested next would otherwise be written.
    c->TraceOff();
    out.text.clear();
    get("missing");
    EXPECT_TRUE(out.text.empty());
}

// A presigned URL carries its secrets in the query and not in headers. `dumpHTTP` is called
// directly on a handmade request and response, so nothing needs to listen at the address.
TEST(ClientPipeline, PresignedQuerySecretsAreRedactedInTheDump) {
    InstantClock clock;
    auto c = clientOf("127.0.0.1:9", false, clock);
    StringWriter out;
    c->TraceOn(&out);
    http::Request req;
    req.Method = "GET";
    auto u = ParseURL(
        "http://127.0.0.1:9/photos/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIATESTKEY0123%2F20200101"
        "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Security-Token=tok123&X-Amz-Signature=abcdef0123");
    ASSERT_TRUE(u.ok());
    req.URL = *u;
    http::ClientResponse resp;
    resp.StatusCode = 200;
    resp.Status = "200 OK";
    resp.Body = io::NopCloser(std::make_unique<io::StringReader>(""));
    ASSERT_FALSE(c->dumpHTTP(req, resp));
    // Parameters that are not secret stay readable, so the query is not simply dropped.
    EXPECT_NE(out.text.find("X-Amz-Algorithm=AWS4-HMAC-SHA256"), std::string::npos);
    for (const char* secret : {"AKIATESTKEY0123", "tok123", "abcdef0123"}) {
        EXPECT_EQ(out.text.find(secret), std::string::npos) << secret << "\n" << out.text;
    }
}

}  // namespace
}  // namespace vorex::s3client
