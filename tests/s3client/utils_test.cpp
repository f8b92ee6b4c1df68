#include "s3client/utils.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/http/client.h"

namespace vorex::s3client {
namespace {

TEST(HeaderClasses, AmzStandardAndSSE) {
    for (const char* n : {"x-amz-meta-color", "X-Amz-Meta-Color", "X-AMZ-GRANT-READ", "x-amz-grant-full-control",
                          "X-AMZ-ACL", "x-amz-acl", "X-Amz-Server-Side-Encryption",
                          "x-amz-server-side-encryption-customer-key-md5"}) {
        EXPECT_TRUE(isAmzHeader(n)) << n;
    }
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
    EXPECT_EQ(redactSignature("AWS AKID:c2lnbmF0dXJl"), "AWS **REDACTED**:**REDACTED**");
    EXPECT_EQ(redactSignature(""), "AWS **REDACTED**:**REDACTED**");
}

TEST(HeaderCopies, FilterLeavesTheSourceAlone) {
    http::Header h;
    h.Set("Etag", "\"abc\"");
    h.Add("X-Amz-Meta-A", "1");
    h.Add("X-Amz-Meta-A", "2");
    http::Header f = filterHeader(h, {"etag"});
    EXPECT_FALSE(f.Has("Etag"));
    EXPECT_EQ(f.Values("X-Amz-Meta-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h.Get("Etag"), "\"abc\"");
    http::Header c = cloneHeader(h);
    c.Set("X-Amz-Meta-A", "changed");
    EXPECT_EQ(h.Values("X-Amz-Meta-A").size(), 2u);
}

TEST(Digests, WireForms) {
    EXPECT_EQ(sum256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sumMD5Base64(AsBytes("hello")), "XUFAKrxLKna5cZ2REBfFkg==");
}

TEST(CloseResponse, NoAnswerDoesNothing) {
    closeResponse(nullptr);
    http::ClientResponse r;
    closeResponse(&r);
}

}  // namespace
}  // namespace vorex::s3client
