// Client construction, addressing and request building, without a server.
#include "s3client/api.h"

#include <gtest/gtest.h>

#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"

namespace vorex::s3client {
namespace {

// Returns null after recording a failure, because the ASSERT macros cannot be used in a function
// that returns a value. A caller that wants to stop there has to check the pointer itself.
std::shared_ptr<Client> mustClient(const std::string& endpoint, bool secure) {
    auto c = NewV4(endpoint, "AKIATESTKEY0123", "secret-key-0123456789", secure);
    EXPECT_TRUE(c.ok()) << c.err().Message();
    return c.ok() ? *c : nullptr;
}

TEST(ClientAddressing, TargetURLs) {
    // A port is dropped from the URL only when it is the default of the scheme: 443 goes under
    // https and 80 under http, but 443 stays under http. A bucket without an object keeps its
    // trailing slash. Query keys come out sorted, and a space becomes %20, not a plus sign.
    struct Case {
        std::string endpoint;
        bool secure;
        std::string bucket, object;
        Values query;
        std::string want;
    } cases[] = {
        {"example.test:443", true, "b", "a b/c", {}, "https://example.test/b/a%20b/c"},
        {"example.test:9000", true, "b", "", {}, "https://example.test:9000/b/"},
        {"example.test:80", false, "b", "o", {}, "http://example.test/b/o"},
        {"example.test:443", false, "b", "o", {}, "http://example.test:443/b/o"},
        {"127.0.0.1:9000", false, "", "", {}, "http://127.0.0.1:9000/"},
        {"127.0.0.1:9000", false, "b", "", {{"uploads", {""}}, {"prefix", {"x y"}}},
         "http://127.0.0.1:9000/b/?prefix=x%20y&uploads="},
    };
    for (const auto& tc : cases) {
        auto c = mustClient(tc.endpoint, tc.secure);
        ASSERT_TRUE(c);
        // These hosts use path style, with the bucket as the first path segment, so the flag
        // passed on to makeTargetURL is false in each case.
        bool vhost = c->isVirtualHostStyleRequest(c->endpointURL(), tc.bucket);
        EXPECT_FALSE(vhost) << tc.endpoint;
        auto u = c->makeTargetURL(tc.bucket, tc.object, "us-east-1", vhost, tc.query);
        ASSERT_TRUE(u.ok()) << u.err().Message();
        EXPECT_EQ(u->String(), tc.want);
    }
}

TEST(ClientAddressing, ConstructionErrorsAndRegion) {
    EXPECT_EQ(ToErrorResponse(NewV4("bad-", "a", "b", false).err()).Code, "InvalidArgument");
    // An IPv6 address without brackets is refused; which error it gives is left open here.
    EXPECT_FALSE(NewV4("::1", "a", "b", false).ok());
    auto c = mustClient("127.0.0.1:9000", false);
    // No region was given, so region() stays empty, while getDefaultLocation() still supplies
    // us-east-1 as the value to fall back on.
    EXPECT_EQ(c->region(), "");
    EXPECT_EQ(c->getDefaultLocation(), "us-east-1");
    EXPECT_EQ(c->overrideSignerType(), credentials::SignerV4);
    auto core = NewCore("127.0.0.1:9000", "a", "b", true);
    ASSERT_TRUE(core.ok());
    EXPECT_TRUE((*core)->secure());
}

TEST(ClientRequests, UserAgentAndAppInfo) {
    auto c = mustClient("127.0.0.1:9000", false);
    http::Request r;
    // An empty version makes the app info count for nothing, so the header stays the bare library
    // string. Once name and version are both present they are appended as "tool/1.2" after a
    // space.
    c->SetAppInfo("tool", "");
    c->setUserAgent(r);
    EXPECT_EQ(r.Header.Get("User-Agent"), libraryUserAgent);
    c->SetAppInfo("tool", "1.2");
    c->setUserAgent(r);
    EXPECT_EQ(r.Header.Get("User-Agent"), std::string(libraryUserAgent) + " tool/1.2");
}

TEST(ClientRequests, PresignedRequests) {
    // The same metadata goes to three clients that differ in their credentials, so the different
    // outcomes below come from the signer alone.
    requestMetadata md;
    md.presignURL = true;
    md.expires = 600;
    md.bucketName = "b";
    md.objectName = "o";
    md.bucketLocation = "us-east-1";

    // Empty keys make the client anonymous. A presigned URL carries a signature, which cannot be
    // made without a key, so the request is refused with a message of its own.
    auto anon = privateNew("127.0.0.1:9000", credentials::NewStatic("", "", "", credentials::SignerV4), false, "",
                           LookupAuto);
    ASSERT_TRUE(anon.ok());
    auto r = (*anon)->newRequest("GET", md);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ToErrorResponse(r.err()).Message, "Presigned URLs cannot be generated with anonymous credentials.");

    auto streaming = privateNew("127.0.0.1:9000", credentials::NewStatic("ak", "sk", "", credentials::SignerStreamingV4),
                                false, "", LookupAuto);
    ASSERT_TRUE(streaming.ok());
    r = (*streaming)->newRequest("GET", md);
    ASSERT_TRUE(r.ok());
    // With the streaming signer newRequest succeeds but returns the request without a signature,
    // neither in the query nor in an Authorization header.
    EXPECT_TRUE(r->URL.RawQuery.empty());
    EXPECT_FALSE(r->Header.Has("Authorization"));

    auto v4 = mustClient("127.0.0.1:9000", false);
    r = v4->newRequest("GET", md);
    ASSERT_TRUE(r.ok());
    // With V4 the signature travels in the query. No User-Agent is set, since whoever uses the URL
    // later sends headers of their own.
    EXPECT_NE(r->URL.RawQuery.find("X-Amz-Signature="), std::string::npos);
    EXPECT_FALSE(r->Header.Has("User-Agent"));
}

TEST(ClientRequests, BodiesAndSigning) {
    auto c = mustClient("127.0.0.1:9000", false);
    io::StringReader body("abc");
    requestMetadata md;
    md.bucketName = "b";
    md.objectName = "o";
    md.bucketLocation = "us-east-1";
    md.contentBody = &body;
    md.contentLength = 0;  // no body even though one is given
    auto r = c->newRequest("", md);
    ASSERT_TRUE(r.ok());
    // An empty method turns into POST.
    EXPECT_EQ(r->Method, "POST");
    EXPECT_FALSE(r->Body);
    EXPECT_EQ(r->Header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");

    // A length of -1 stands for unknown: the body is attached and -1 is passed on as the content
    // length, whereas the 0 above dropped the body.
    md.contentLength = -1;
    md.contentMD5Base64 = "kAFQmDzST7DWlj99KOF/cg==";
    r = c->newRequest("POST", md);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Body);
    EXPECT_EQ(r->ContentLength, -1);
    EXPECT_EQ(r->Header.Get("Content-Md5"), md.contentMD5Base64);

    // An https client addressed on port 443 signs the host without the port.
    auto s = mustClient("example.test:443", true);
    auto loc = s->getBucketLocationRequest("photos");
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->URL.String(), "https://example.test/photos/?location=");
    EXPECT_EQ(loc->Header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    // Only the request loses the port; the endpoint kept by the client still has it.
    EXPECT_EQ(s->endpointURL().Host, "example.test:443");
    // The same lookup over plain http sends the hash of an empty body, where the https client
    // above sent UNSIGNED-PAYLOAD.
    auto plain = c->getBucketLocationRequest("photos");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->Header.Get("X-Amz-Content-Sha256"), s3signer::emptySHA256);
}

}  // namespace
}  // namespace vorex::s3client
