/*
 * Checks version 4 signing from both ends: whole requests against known signatures, and the
 * helpers that build the canonical request, the scope and the string to sign. SignV4 changes the
 * request it is given, adding headers and rewriting the query, while PreSignV4 puts everything
 * into the query. Most tests therefore build a fresh request, sign it at kExampleTime and read the
 * result back from the same object. The fixed time matters because the date enters both the scope
 * and the signature.
 */
#include "s3client/pkg/s3signer/request_signature_v4.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "base/strings.h"
#include "s3client/pkg/s3signer/signer_test_util.h"

namespace vorex::s3signer {
namespace {

using testutil::clientRequest;
using testutil::kEmptySHA256;
using testutil::kExampleAccess;
using testutil::kExampleSecret;
using testutil::kExampleTime;

// Expected values computed by Debian's python3-botocore for the same
// requests (tests/s3client/pkg/s3signer/botocore_sign.py).
TEST(SignV4, ExampleRequestsAtTheDocumentedTime) {
    struct exampleCase {
        std::string name;
        std::string method;
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string authorization;
    };
    // The scope in the credential carries the date of kExampleTime and the region passed to
    // SignV4, so changing either one breaks these strings along with the signatures.
    const std::string cred = "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE0001/20130524/us-east-1/s3/aws4_request, ";
    // The PUT case sends Content-Length, Content-Type and User-Agent, yet none of them appears in
    // its SignedHeaders, while Date does. No case supplies x-amz-date: the signer has to add it
    // before it collects the headers, or it would be missing from the list.
    const std::vector<exampleCase> cases = {
        {"GET object with a range", "GET", "http://examplebucket.s3.amazonaws.com/test.txt",
         {{"Range", "bytes=0-9"}, {"X-Amz-Content-Sha256", std::string(kEmptySHA256)}},
         cred + "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                "Signature=a41e817ccd925e307fea047da1fa662a3c258778f2c197c9b9cfabd1120d220c"},
        {"PUT object", "PUT", "http://examplebucket.s3.amazonaws.com/test$file.text",
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"},
          {"X-Amz-Content-Sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
          {"Content-Length", "35"},
          {"Content-Type", "text/plain"},
          {"User-Agent", "vorex-test"}},
         cred + "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
                "Signature=3e695c6fe2948e965d08aa8fe1117becc19d2cc3bcd7c3a3f06d3a08190947b2"},
        {"GET bucket listing", "GET", "http://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2",
         {{"X-Amz-Content-Sha256", std::string(kEmptySHA256)}},
         cred + "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                "Signature=e6f5033a33f4b24d7b643951d38494babfc9d9b0e2f42cd68d1de8c0182a5266"},
    };
    for (const auto& c : cases) {
        auto req = clientRequest(c.method, c.url, c.headers);
        SignV4(req, kExampleAccess, kExampleSecret, "", "us-east-1", kExampleTime);
        EXPECT_EQ(req.Header.Get("Authorization"), c.authorization) << c.name;
        EXPECT_EQ(req.Header.Get("X-Amz-Date"), "20130524T000000Z") << c.name;
    }
}

TEST(PreSignV4, ExampleRequestAtTheDocumentedTime) {
    auto req = clientRequest("GET", "https://examplebucket.s3.amazonaws.com/test.txt");
    // The lifetime of 86400 seconds is one day and goes into the query as it is. Only host is
    // signed, and the slashes inside the credential are escaped as %2F.
    PreSignV4(req, kExampleAccess, kExampleSecret, "", "us-east-1", 86400, kExampleTime);
    EXPECT_EQ(req.URL.RawQuery,
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE0001%2F20130524%2Fus-east-1%2Fs3%2F"
              "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-"
              "Signature=6f6f3ca8566e65ac665a62879a3c94361d920eaaf535ad165832cbc869fc4219");
    EXPECT_FALSE(req.Header.Has("Authorization"));
}

TEST(PostPresignSignatureV4, ExamplePolicy) {
    EXPECT_EQ(PostPresignSignatureV4("eyJleHBpcmF0aW9uIjoiMjAxMy0wOC0wNlQxMjowMDowMC4wMDBaIn0=", kExampleTime,
                                     kExampleSecret, "us-east-1"),
              "d5c0cc9788456f6b4486b1e4257975689e185a2fe1902873df04238b585c1896");
}

TEST(SignV4, TrimAllNormalisesWhiteSpace) {
    EXPECT_EQ(signV4TrimAll("  a \t  b\n\nc  "), "a b c");
    // White space is recognised by code point, not by byte: the leading one is dropped and the
    // inner one becomes a plain space. The letters x and y are not hex digits, so they end the
    // escapes before them; a letter from a to f would be read as part of the escape.
    EXPECT_EQ(signV4TrimAll("\xc2\xa0x\xe3\x80\x80y"), "x y");  // no-break space, ideographic space
    EXPECT_EQ(signV4TrimAll(""), "");
    EXPECT_EQ(signV4TrimAll(" \t "), "");
}

TEST(SignV4, CanonicalHeadersTrimValuesAndJoinRepeatedOnes) {
    auto req = clientRequest("GET", "http://host.example:9000/b/o",
                             {{"X-Amz-Meta-A", "  one   two\t three "}, {"X-Amz-Meta-B", "x"}});
    // The second value is trimmed before it is joined, giving x,y with no space after the comma.
    // The host line keeps the port from the URL.
    req.Header.Add("X-Amz-Meta-B", " y ");
    EXPECT_EQ(getCanonicalHeaders(req, v4SkippedHeaders()),
              "host:host.example:9000\nx-amz-meta-a:one two three\nx-amz-meta-b:x,y\n");
    EXPECT_EQ(getSignedHeaders(req, v4SkippedHeaders()), "host;x-amz-meta-a;x-amz-meta-b");
}

TEST(SignV4, NoHeadersSignsHostOnlyAndTheHostFieldWins) {
    auto req = clientRequest("GET", "http://h.example/b");
    EXPECT_EQ(getCanonicalHeaders(req, v4SkippedHeaders()), "host:h.example\n");
    EXPECT_EQ(getSignedHeaders(req, v4SkippedHeaders()), "host");
    // Once set, the Host field replaces the URL's host in the canonical headers, port included.
    req.Host = "other.example:8080";
    EXPECT_EQ(getCanonicalHeaders(req, v4SkippedHeaders()), "host:other.example:8080\n");
}

TEST(SignV4, SkippedHeadersInAnyCaseAreNeverSigned) {
    auto req = clientRequest("PUT", "http://h/b/o");
    // These four names are stored in unusual spellings, so a skip test that compared case exactly
    // would let them into the signed list. Content-Md5 and X-Amz-Content-Sha256 are not skipped
    // and must appear there.
    req.Header.SetExact("content-length", "3");
    req.Header.SetExact("CONTENT-TYPE", "text/plain");
    req.Header.SetExact("user-agent", "x");
    req.Header.SetExact("authorization", "old");
    req.Header.Set("Content-Md5", "abc");
    req.Header.Set("X-Amz-Content-Sha256", "abc");
    SignV4(req, "AK", "SK", "", "us-east-1", kExampleTime);
    const std::string auth = req.Header.Get("Authorization");
    // The comma at the end of the searched text closes the list, so an extra header sorted after
    // x-amz-date would fail the check too.
    EXPECT_NE(auth.find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date,"), std::string::npos)
        << auth;
    EXPECT_EQ(req.Header.Values("Authorization").size(), 1u);
}

TEST(SignV4, QueryIsSentAsSigned) {
    // Signing rewrites the query into its canonical form: keys are sorted, a plus sign is read as
    // a space and written as %20, a bare flag gains an equals sign, and the tilde stays unescaped.
    // The server has to see the same text that was signed.
    auto req = clientRequest("GET", "http://h/b?z=a+b&y=%2B%2F%3D~&flag&a=1");
    SignV4(req, "AK", "SK", "", "us-east-1", kExampleTime);
    EXPECT_EQ(req.URL.RawQuery, "a=1&flag=&y=%2B%2F%3D~&z=a%20b");
}

TEST(SignV4, QueryOrderIsThatOfTheEncodedPairs) {
    // "[" sorts after "A" as a byte but its escape "%5B" sorts before it;
    // repeated keys are ordered by value.
    EXPECT_EQ(canonicalQuery("xA=1&x%5B=2&k=b&k=a"), "k=a&k=b&x%5B=2&xA=1");
}

TEST(SignV4, SigningTwiceInTheSameSecondIsStable) {
    auto req = clientRequest("GET", "http://h/b/o?x=1");
    SignV4(req, "AK", "SK", "tok", "us-east-1", kExampleTime);
    const std::string first = req.Header.Get("Authorization");
    // X-Amz-Date has whole seconds, so 400 ms later it still reads the same. The second call
    // starts with the headers left by the first and must replace them, not add to them; the old
    // Authorization must also stay out of the new signature.
    SignV4(req, "AK", "SK", "tok", "us-east-1", kExampleTime.Add(std::chrono::milliseconds(400)));
    EXPECT_EQ(req.Header.Get("Authorization"), first);
    EXPECT_EQ(req.Header.Values("Authorization").size(), 1u);
    EXPECT_EQ(req.Header.Values("X-Amz-Date").size(), 1u);
    EXPECT_EQ(req.Header.Get("X-Amz-Security-Token"), "tok");
}

TEST(SignV4, EmptyPathIsSignedAsSlash) {
    auto a = clientRequest("GET", "http://h");
    auto b = clientRequest("GET", "http://h/");
    SignV4(a, "AK", "SK", "", "us-east-1", kExampleTime);
    SignV4(b, "AK", "SK", "", "us-east-1", kExampleTime);
    EXPECT_EQ(a.Header.Get("Authorization"), b.Header.Get("Authorization"));
}

TEST(SignV4, MissingCredentialsLeaveTheRequestUntouched) {
    // Either credential being empty is enough to make both signers return early. The query is out
    // of order on purpose: if it were canonicalised before the check, it would come back as
    // a=1&b=2.
    for (auto [ak, sk] : {std::pair{"", "SK"}, std::pair{"AK", ""}}) {
        auto req = clientRequest("GET", "http://h/b?b=2&a=1");
        SignV4(req, ak, sk, "tok", "us-east-1", kExampleTime);
        EXPECT_TRUE(req.Header.Empty());
        EXPECT_EQ(req.URL.RawQuery, "b=2&a=1");
        PreSignV4(req, ak, sk, "tok", "us-east-1", 60, kExampleTime);
        EXPECT_EQ(req.URL.RawQuery, "b=2&a=1");
    }
}

TEST(PreSignV4, SignatureComesLastAndTheTokenOnlyWhenGiven) {
    for (std::string token : {std::string(), std::string("sess/tok+en")}) {
        // The URL already carries an X-Amz-Expires of 5, which the 3600 passed to the call has to
        // override.
        auto req = clientRequest("GET", "http://h/b/o?z=1&X-Amz-Expires=5");
        PreSignV4(req, "AK", "SK", token, "us-east-1", 3600, kExampleTime);
        const std::string q = req.URL.RawQuery;
        const auto sig = q.rfind("&X-Amz-Signature=");
        // A fatal check, since the arithmetic below would be meaningless with npos.
        ASSERT_NE(sig, std::string::npos);
        // The prefix &X-Amz-Signature= has 17 characters. Exactly 64 must remain after it, the hex
        // form of a 32-byte SHA-256 HMAC, so no parameter can follow the signature.
        EXPECT_EQ(q.size() - sig - 17, 64u);
        // Equal positions mean that the first X-Amz-Expires in the query is the new one.
        EXPECT_EQ(q.find("X-Amz-Expires=3600"), q.find("X-Amz-Expires="));
        EXPECT_EQ(Contains(q, "X-Amz-Security-Token=sess%2Ftok%2Ben"), !token.empty()) << q;
        // Upper case sorts before lower case, so the X-Amz- parameters precede z.
        EXPECT_LT(q.find("X-Amz-SignedHeaders=host"), q.find("z=1"));
    }
}

TEST(SignV4, BuildingBlocks) {
    EXPECT_EQ(getScope("eu-west-1", kExampleTime), "20130524/eu-west-1/s3/aws4_request");
    auto req = clientRequest("GET", "http://h/");
    // Without an X-Amz-Content-Sha256 header the payload counts as unsigned; with one, its value
    // is taken unchanged, even if it is no real hash.
    EXPECT_EQ(getHashedPayload(req), "UNSIGNED-PAYLOAD");
    req.Header.Set("X-Amz-Content-Sha256", "abc");
    EXPECT_EQ(getHashedPayload(req), "abc");
    auto canon = clientRequest("GET", "http://h/a b/c");
    // The first empty line is the empty query. The second follows the header block, whose last
    // header already ends in a newline.
    EXPECT_EQ(getCanonicalRequest(canon, v4SkippedHeaders()), "GET\n/a%20b/c\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD");
    // The canonical request itself ("x" here) is not part of the string to sign; only its SHA-256
    // hash is, as the last line.
    EXPECT_EQ(getStringToSignV4(kExampleTime, "r", "x"),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/r/s3/aws4_request\n" + getSHA256Hash("x"));
}

}  // namespace
}  // namespace vorex::s3signer
