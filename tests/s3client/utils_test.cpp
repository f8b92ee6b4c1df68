/*
 * Checks the small helpers the S3 client builds on: sorting header names into classes, hiding
 * credentials in authorization text, copying headers, encoding digests, turning an endpoint string
 * into a URL and decoding XML answers. The tests share no state, so their order does not matter.
 * Some helpers return an Error, which tests true when it holds one; EXPECT_FALSE on such a result
 * means success.
 */
#include "s3client/utils.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "base/hash.h"
#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/url.h"
#include "s3client/error_response.h"

namespace vorex::s3client {
namespace {

TEST(HeaderClasses, AmzStandardAndSSE) {
    for (const char* n : {"x-amz-meta-color", "X-Amz-Meta-Color", "X-AMZ-GRANT-READ", "x-amz-grant-full-control",
                          "X-AMZ-ACL", "x-amz-acl", "X-Amz-Server-Side-Encryption",
                          "x-amz-server-side-encryption-customer-key-md5"}) {
        EXPECT_TRUE(isAmzHeader(n)) << n;
    }
    // Near misses: x-amz-meta lacks the final dash and a name after it, and x-amz-acl-extra goes
    // past a name that must match whole.
    for (const char* n : {"x-amz-storage-class", "x-amz-meta", "content-type", "x-amz-acl-extra"}) {
        EXPECT_FALSE(isAmzHeader(n)) << n;
    }
    EXPECT_TRUE(isStandardHeader("Content-Type"));
    EXPECT_TRUE(isStandardHeader("X-Amz-Website-Redirect-Location"));
    EXPECT_FALSE(isStandardHeader("x-amz-meta-a"));
    EXPECT_TRUE(isSSEHeader("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id"));
    EXPECT_FALSE(isSSEHeader("x-amz-acl"));
}

TEST(RedactSignature, HidesSecretsOnly) {
    EXPECT_EQ(redactSignature("AWS4-HMAC-SHA256 Credential=ABCD1234KEY/20200101/us-east-1/s3/aws4_request, "
                              "SignedHeaders=host;x-amz-date, Signature=0a1b2c3d4e5f"),
              "AWS4-HMAC-SHA256 Credential=**REDACTED**/20200101/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-date, Signature=**REDACTED**");
    // A key with lower-case letters does not match the key pattern.
    EXPECT_EQ(redactSignature("AWS4-HMAC-SHA256 Credential=lowerkey/20200101/us-east-1/s3/aws4_request, "
                              "SignedHeaders=host, Signature=ff"),
              "AWS4-HMAC-SHA256 Credential=lowerkey/20200101/us-east-1/s3/aws4_request, "
              "SignedHeaders=host, Signature=**REDACTED**");
    // Text in the older key:signature form is replaced whole by a fixed string, and empty input
    // gives that same string.
    EXPECT_EQ(redactSignature("AWS AKID:c2lnbmF0dXJl"), "AWS **REDACTED**:**REDACTED**");
    EXPECT_EQ(redactSignature(""), "AWS **REDACTED**:**REDACTED**");
}

TEST(HeaderCopies, FilterLeavesTheSourceAlone) {
    http::Header h;
    h.Set("Etag", "\"abc\"");
    h.Add("X-Amz-Meta-A", "1");
    h.Add("X-Amz-Meta-A", "2");
    // The name to drop is given in lower case and still removes Etag; both values of the other
    // header stay, in order.
    http::Header f = filterHeader(h, {"etag"});
    EXPECT_FALSE(f.Has("Etag"));
    EXPECT_EQ(f.Values("X-Amz-Meta-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h.Get("Etag"), "\"abc\"");
    http::Header c = cloneHeader(h);
    // Set replaces two values by one in the copy; the source still counting two shows that the
    // value lists are not shared.
    c.Set("X-Amz-Meta-A", "changed");
    EXPECT_EQ(h.Values("X-Amz-Meta-A").size(), 2u);
}

TEST(Digests, WireForms) {
    // SHA-256 goes out as 64 lower-case hex digits, MD5 as base64 of the 16 raw digest bytes,
    // which makes 24 characters with padding.
    EXPECT_EQ(sum256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sumMD5Base64(AsBytes("hello")), "XUFAKrxLKna5cZ2REBfFkg==");
}

TEST(CloseResponse, NoAnswerDoesNothing) {
    // There is nothing to assert: the test passes if a null pointer and a default-made response
    // both return normally.
    closeResponse(nullptr);
    http::ClientResponse r;
    closeResponse(&r);
}

}  // namespace
}  // namespace vorex::s3client

namespace vorex::s3client {
namespace {

// Gives the refusal text, or an empty string when the endpoint is accepted, so an unexpected
// success shows up as a mismatch.
std::string endpointError(std::string_view endpoint, bool secure = false) {
    auto u = getEndpointURL(endpoint, secure);
    return u.ok() ? "" : u.err().Message();
}

TEST(GetEndpointURL, AcceptsHostsAndPorts) {
    struct okCase {
        std::string endpoint;
        bool secure;
        std::string url;
    };
    for (const auto& c : std::vector<okCase>{
             {"play.example.com:9000", false, "http://play.example.com:9000"},
             {"s3.amazonaws.com", true, "https://s3.amazonaws.com"},
             {"192.168.1.1", false, "http://192.168.1.1"},
             {"[::1]:9000", true, "https://[::1]:9000"},
             {"localhost:", false, "http://localhost:"},
             {"storage.googleapis.com", true, "https://storage.googleapis.com"},
         }) {
        auto u = getEndpointURL(c.endpoint, c.secure);
        ASSERT_TRUE(u.ok()) << c.endpoint << ": " << u.err().Message();
        EXPECT_EQ(u->String(), c.url);
    }
}

TEST(GetEndpointURL, RefusesWhatIsNoEndpoint) {
    const std::string notHost = " does not follow ip address or domain name standards.";
    EXPECT_EQ(endpointError("bad-host-.example.com-"), "Endpoint: bad-host-.example.com-" + notHost);
    // Without a port the whole string is taken as the host, and the slash fails the host check.
    // With :9000 before the path, as two lines below, the host passes and the path check refuses
    // it.
    EXPECT_EQ(endpointError("example.com/path"), "Endpoint: example.com/path" + notHost);
    EXPECT_EQ(endpointError(""), "Endpoint: " + notHost);
    EXPECT_EQ(endpointError("example.com:9000/path"), "Endpoint url cannot have fully qualified paths.");
    EXPECT_EQ(endpointError("bucket.s3.amazonaws.com"), "Amazon S3 endpoint should be 's3.amazonaws.com'.");
    EXPECT_EQ(endpointError("www.googleapis.com"),
              "Google Cloud Storage endpoint should be 'storage.googleapis.com'.");
    // The split's own text for an IPv6 address without brackets.
    EXPECT_EQ(endpointError("fe80::1"), "address fe80::1: too many colons in address");

    auto u = getEndpointURL("bad_", false);
    ASSERT_FALSE(u.ok());
    const ErrorResponse r = ToErrorResponse(u.err());
    EXPECT_EQ(r.Code, "InvalidArgument");
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(r.RequestID, "vorex");
}

TEST(IsValidEndpointURL, EmptyAndPaths) {
    EXPECT_EQ(isValidEndpointURL(URL{}).Message(), "Endpoint url cannot be empty.");
    auto slash = ParseURL("http://h.example/");
    ASSERT_TRUE(slash.ok());
    // Despite its name the function returns an Error, so false means the URL is accepted: a lone
    // slash is allowed, while /a is refused.
    EXPECT_FALSE(isValidEndpointURL(*slash));
    auto deep = ParseURL("http://h.example/a");
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(isValidEndpointURL(*deep).Message(), "Endpoint url cannot have fully qualified paths.");
}

TEST(RegionEndpoints, DualStackHostsAndChina) {
    const auto& m = regionEndpoints();
    // The exact count makes adding or removing a region fail here until this number is changed
    // too.
    EXPECT_EQ(m.size(), 21u);
    EXPECT_EQ(m.at("us-east-1"), "s3.dualstack.us-east-1.amazonaws.com");
    EXPECT_EQ(m.at("us-gov-east-1"), "s3.dualstack.us-gov-east-1.amazonaws.com");
    EXPECT_EQ(m.at("cn-northwest-1"), "s3.cn-northwest-1.amazonaws.com.cn");
    EXPECT_FALSE(m.contains("mars-1"));
}

}  // namespace
}  // namespace vorex::s3client

namespace vorex::s3client {
namespace {

TEST(XMLDecoder, HandsTheRootToTheRecordAndPassesErrorsOn) {
    std::string bucket;
    auto decodeName = [&](const pugi::xml_node& root) -> Error {
        // Refusing a wrong root gives the callback an error of its own, so the test can tell it,
        // passed on unchanged, from a syntax error raised by the parsing.
        if (std::string_view(root.name()) != "ListBucketResult") return Error::New("unexpected root");
        bucket = root.child("Name").text().as_string();
        return {};
    };
    io::BytesReader good(io::AsBytes("<ListBucketResult><Name>bkt</Name></ListBucketResult>"));
    EXPECT_FALSE(xmlDecoder(good, decodeName));
    EXPECT_EQ(bucket, "bkt");

    io::BytesReader other(io::AsBytes("<Error/>"));
    EXPECT_EQ(xmlDecoder(other, decodeName).Message(), "unexpected root");
    for (std::string_view bad : {"", "<a>", "not xml"}) {
        io::BytesReader r(io::AsBytes(bad));
        auto err = xmlDecoder(r, decodeName);
        ASSERT_TRUE(err) << bad;
        EXPECT_TRUE(err.Message().starts_with("XML syntax error")) << err.Message();
    }
}

TEST(XMLDecoder, RefusesOversizedDocuments) {
    // The tags add 7 bytes to a text of exactly the limit, so the document is 7 bytes too long. It
    // is well formed, which leaves its size as the reason for the refusal, and the callback must
    // not run.
    std::string doc = "<a>" + std::string(static_cast<size_t>(maxXMLDocumentSize), 'x') + "</a>";
    io::BytesReader r(io::AsBytes(doc));
    bool called = false;
    auto err = xmlDecoder(r, [&](const pugi::xml_node&) -> Error {
        called = true;
        return {};
    });
    ASSERT_TRUE(err);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vorex::s3client
