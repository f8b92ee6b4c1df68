/*
 * Checks version 2 signing against fixed strings, from the pieces of the signed text up to whole
 * requests. The first tests look at the resource line and the x-amz- headers alone; later ones
 * sign a request in place and read back its Authorization header or rewritten query. Known
 * signatures hold for one instant only, so the time is passed in or preset in a Date header.
 */
#include "s3client/pkg/s3signer/request_signature_v2.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "s3client/pkg/s3signer/signer_test_util.h"

namespace vorex::s3signer {
namespace {

using testutil::clientRequest;
using testutil::kExampleAccess;
using testutil::kExampleSecret;

std::string resourceOf(const http::Request& r, bool virtualHost) {
    std::string buf;
    writeCanonicalizedResource(buf, r, virtualHost);
    return buf;
}

TEST(SignV2, ResourceInBothAddressingStyles) {
    // The bucket is the first host label here and the first path segment in the next request, so
    // both give the same resource.
    auto vhost = clientRequest("GET", "http://bkt.s3.example.com:9000/photos/a b.jpg");
    auto path = clientRequest("GET", "http://s3.example.com/bkt/photos/a b.jpg");
    EXPECT_EQ(resourceOf(vhost, true), "/bkt/photos/a%20b.jpg");
    EXPECT_EQ(resourceOf(path, false), "/bkt/photos/a%20b.jpg");
    // A host without a dot has no bucket label, so nothing goes before the path even with
    // virtualHost true.
    auto dotless = clientRequest("GET", "http://localhost:9000/photos/x");
    EXPECT_EQ(resourceOf(dotless, true), "/photos/x");
    // The Host field wins over the host in the URL, so the bucket turns from bkt into other.
    vhost.Host = "other.example.com";
    EXPECT_EQ(resourceOf(vhost, true), "/other/photos/a%20b.jpg");
}

TEST(SignV2, SubResourcesInTheirListOrder) {
    struct resourceCase {
        std::string query;
        std::string suffix;
    };
    // Only listed sub-resources survive: max-keys and prefix vanish. Values are written decoded
    // (v%2F1 becomes v/1), an empty value loses its equals sign, and the first of two versionId
    // values is used.
    for (const auto& c : std::vector<resourceCase>{
             {"uploadId=X&partNumber=3&max-keys=5", "?partNumber=3&uploadId=X"},
             {"uploads", "?uploads"},
             {"prefix=a", ""},
             {"acl=&versionId=v%2F1&versionId=v2", "?acl&versionId=v/1"},
             {"response-content-type=text%2Fplain&delete", "?delete&response-content-type=text/plain"},
         }) {
        auto r = clientRequest("GET", "http://h/b/o?" + c.query);
        EXPECT_EQ(resourceOf(r, false), "/b/o" + c.suffix) << c.query;
    }
}

TEST(SignV2, AmzHeadersAreLowerCasedSortedAndJoined) {
    auto r = clientRequest("PUT", "http://h/b/o", {{"X-Amz-Meta-Color", "red"}, {"X-Amz-Acl", "private"}});
    r.Header.Add("X-Amz-Meta-Color", "blue");
    // Host lacks the x-amz- prefix, so it must not reach the output.
    r.Header.Set("Host", "ignored");
    std::string buf;
    writeCanonicalizedHeaders(buf, r);
    EXPECT_EQ(buf, "x-amz-acl:private\nx-amz-meta-color:red,blue\n");
}

TEST(SignV2, StringToSignAndKnownSignature) {
    // Expected signature computed by python3-botocore for the same request.
    auto r = clientRequest("GET", "http://bkt.s3.amazonaws.com/photos/puppy.jpg",
                           {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}});
    EXPECT_EQ(stringToSignV2(r, true), "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/bkt/photos/puppy.jpg");
    SignV2(r, kExampleAccess, kExampleSecret, true);
    EXPECT_EQ(r.Header.Get("Authorization"), "AWS AKIDEXAMPLE0001:xFLqdiKQ6AbNelR+UCvED5TOuh4=");
    EXPECT_EQ(r.Header.Get("Date"), "Tue, 27 Mar 2007 19:36:42 +0000");
}

TEST(SignV2, DateIsAddedOnlyWhenAbsent) {
    auto r = clientRequest("GET", "http://h/b");
    SignV2(r, "AK", "SK", false, Time::Date(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(r.Header.Get("Date"), "Thu, 02 Jan 2020 03:04:05 GMT");
    // An X-Amz-Date header joins the x-amz- lines but does not blank the Date line.
    r.Header.Set("X-Amz-Date", "20200102T030405Z");
    EXPECT_TRUE(stringToSignV2(r, false).starts_with("GET\n\n\nThu, 02 Jan 2020 03:04:05 GMT\nx-amz-date:"));
}

TEST(PreSignV2, KnownSignatureAndUrlShape) {
    auto r = clientRequest("GET", "http://bkt.s3.amazonaws.com/photos/puppy.jpg");
    // Expires is the start time plus the lifetime in seconds: 1175139600 + 20 = 1175139620.
    PreSignV2(r, kExampleAccess, kExampleSecret, 20, true, Time::FromUnix(1175139600));
    EXPECT_EQ(r.URL.RawQuery,
              "AWSAccessKeyId=AKIDEXAMPLE0001&Expires=1175139620&Signature=OkJAHYEeF9WuHqlTO6OL2RtI4Z4%3D");
}

TEST(PreSignV2, AccessKeyNameFollowsTheHost) {
    auto r = clientRequest("GET", "http://bkt.storage.googleapis.com/o?x=a%20b");
    PreSignV2(r, "AK", "SK", 60, true, Time::FromUnix(1000));
    EXPECT_TRUE(r.URL.RawQuery.starts_with("Expires=1060&GoogleAccessId=AK&x=a%20b&Signature=")) << r.URL.RawQuery;
    // The prefix &Signature= is 11 characters long; what follows must have its base64 plus and
    // equals signs escaped.
    const std::string sig = r.URL.RawQuery.substr(r.URL.RawQuery.rfind("&Signature=") + 11);
    EXPECT_EQ(sig.find_first_of("+="), std::string::npos) << sig;
}

TEST(SignV2, MissingCredentialsLeaveTheRequestUntouched) {
    // Both calls share one request, each lacking a different credential, so a change by either
    // would show.
    auto r = clientRequest("GET", "http://h/b?acl");
    SignV2(r, "", "SK", false);
    PreSignV2(r, "AK", "", 60, false);
    EXPECT_TRUE(r.Header.Empty());
    EXPECT_EQ(r.URL.RawQuery, "acl");
}

TEST(PostPresignSignatureV2, ExamplePolicy) {
    EXPECT_EQ(PostPresignSignatureV2("eyVhhOXkdkO3oM0lKisxHsExAb1kZQ3aMiHrFxqdCIhiXH5ySMXnDv1=", kExampleSecret),
              "ndO6pvhsN8+0KwDbZWj13g05o0Y=");
}

}  // namespace
}  // namespace vorex::s3signer
