/*
 * Tests the bucket and object sub-resources that answer with fixed documents, empty bodies or a
 * fixed error. The first test encodes the documents directly. The others send requests in process
 * through the real S3 router over an erasure set and check status, body and headers. The fixture
 * replaces the process-wide owner credential, credential store and object layer, so it must put
 * them back before the set is destroyed. Together the tests show that authorization and the
 * existence of the bucket or object are checked before any fixed answer is given.
 */
#include "cmd/api/acl_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/router.h"
#include "base/strings.h"
#include "base/xml.h"
#include "cmd/api/api_router.h"
#include "cmd/auth/signature_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using sigtest::kOwner;
using sigtest::kRegion;
using sigtest::kUser;

// The owner's ID and display name are written as empty elements, while the grantee leaves its
// empty ones out. The comparison is on exact bytes, so element order and the place of the
// namespace attribute count.
const std::string aclDocument =
    "<AccessControlPolicy><Owner><ID></ID><DisplayName></DisplayName></Owner><AccessControlList><Grant>"
    "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">"
    "<Type>CanonicalUser</Type></Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList>"
    "</AccessControlPolicy>";
const std::string corsDocument = "<CORSConfiguration></CORSConfiguration>";
// One tag with an empty key and value, not an empty tag set.
const std::string taggingDocument = "<Tagging><TagSet><Tag><Key></Key><Value></Value></Tag></TagSet></Tagging>";

TEST(ACLDocuments, EncodeAsTheFixedAnswers) {
    // Takes any type with an EncodeXML method, so the fixed answers and the hand-made records go
    // through the same writer.
    auto encode = [](const auto& doc) {
        XMLWriter x;
        doc.EncodeXML(x);
        return std::move(x).str();
    };
    EXPECT_EQ(encode(fixedACLAnswer()), aclDocument);
    EXPECT_EQ(encode(fixedCORSAnswer()), corsDocument);
    EXPECT_EQ(encode(fixedTaggingAnswer()), taggingDocument);

    // The optional parts of the records, as other answers would fill them.
    grantee g{std::string(xmlSchemaInstanceNS), "Group", "Group", "id1", "name & co", "http://x/y"};
    // With all fields filled, the ID, display name and URI appear after the type, and the
    // ampersand in the name comes out escaped.
    XMLWriter x;
    g.EncodeXML(x);
    EXPECT_EQ(std::move(x).str(),
              "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><Type>Group</Type>"
              "<ID>id1</ID><DisplayName>name &amp; co</DisplayName><URI>http://x/y</URI></Grantee>");
    // Each list entry becomes an element of its own, so the two methods give two AllowedMethod
    // elements. The negative age is written as it is.
    corsConfiguration cors{{corsRule{{"h1"}, {"GET", "PUT"}, {"*"}, {"e1"}, -5}}};
    EXPECT_EQ(encode(cors),
              "<CORSConfiguration><CORSRule><AllowedHeaders>h1</AllowedHeaders><AllowedMethod>GET</AllowedMethod>"
              "<AllowedMethod>PUT</AllowedMethod><AllowedOrigin>*</AllowedOrigin><ExposeHeader>e1</ExposeHeader>"
              "<MaxAgeSeconds>-5</MaxAgeSeconds></CORSRule></CORSConfiguration>");
}

// The S3 routes over a real erasure set with the bucket "photos" holding
// "a.jpg"; requests are signed for the owner unless a test says otherwise.
class SubresourceHandlers : public ::testing::Test {
protected:
    // The bucket and object are stored before the set is published, and the routes are registered
    // last. The final check catches a route that could not be registered, which would otherwise
    // show up as puzzling answers in the tests.
    void SetUp() override {
        savedOwner_ = ownerCredential.load();
        ownerCredential.store(std::make_shared<const auth::Credentials>(kOwner));
        credentialStore.store(std::make_shared<const sigtest::fakeStore>(std::vector<auth::Credentials>{kUser}));
        ASSERT_FALSE(set_.xl.MakeBucketWithLocation(Context::Background(), "photos", ""));
        ASSERT_TRUE(set_.put("photos", "a.jpg", "jpeg bytes").ok());
        publish(true);
        registerAPIRouter(router_, true, false);
        ASSERT_FALSE(router_.Err());
    }
    // The object layer is withdrawn first, because the published pointer does not own the set,
    // which is destroyed with the fixture. The credential store is reset to null, not to an
    // earlier value.
    void TearDown() override {
        publish(false);
        ownerCredential.store(savedOwner_);
        credentialStore.store(nullptr);
    }

    // The set as the active object layer (it outlives every request here).
    void publish(bool on) {
        // Built from an empty owner, the shared pointer carries the set's address but no reference
        // count, so dropping it deletes nothing. That is also why it must not stay published after
        // set_ is gone.
        setObjectLayer(on ? std::shared_ptr<ObjectLayer>(std::shared_ptr<void>(), &set_.xl) : nullptr);
    }

    // wrongSecret uses the owner's access key with another secret, so the key is known but the
    // signature does not match. user signs correctly as someone other than the owner. anonymous
    // sends no Authorization header.
    enum class signer { owner, user, wrongSecret, anonymous };

    // Builds a request without a body, signs it unless it is anonymous, and runs it through the
    // router on this thread. The returned writer therefore holds the complete answer.
    utiltest::FakeResponseWriter serve(const std::string& method, const std::string& target,
                                       signer who = signer::owner) {
        http::Request r = sigtest::makeRequest(method, target, "localhost:9000", {});
        const Time now = UTCNow();
        if (who != signer::anonymous) {
            auth::Credentials cred = who == signer::user ? kUser : kOwner;
            if (who == signer::wrongSecret) cred.SecretKey = "not-the-owner-secret";
            // The date header is among the signed headers, so it has to be set before the
            // signature is computed. The header, the signature and the Authorization line all use
            // the same moment.
            r.Header.Set("X-Amz-Date", FormatISO8601Basic(now));
            const std::vector<std::string> names = {"host", "x-amz-date"};
            const std::string sig = sigtest::signV4(r, names, emptySHA256, now, cred, kRegion);
            // The signed header list must name the same headers in the same order as names above,
            // or the server would compute another signature.
            r.Header.Set("Authorization",
                         sigtest::authorizationV4(cred.AccessKey, now, kRegion, serviceS3, "host;x-amz-date", sig));
        }
        utiltest::FakeResponseWriter w;
        router_.ServeHTTP(w, r);
        return w;
    }

    // The 6 is the length of the opening tag. For "<Code>NoSuchKey</Code>" b is 0 and e is 15, so
    // 15 - 0 - 6 = 9 characters are cut out from position 6. A body without both tags gives "".
    static std::string codeOf(const std::string& body) {
        auto b = body.find("<Code>");
        auto e = body.find("</Code>");
        return b == std::string::npos || e == std::string::npos ? "" : body.substr(b + 6, e - b - 6);
    }

    sigtest::regionScope region_{kRegion};
    testing::XLSet set_{4};
    http::Router router_;

private:
    // The owner credential found at SetUp, put back by TearDown.
    std::shared_ptr<const auth::Credentials> savedOwner_;
};

TEST_F(SubresourceHandlers, DocumentsOnExistingBucketsAndObjects) {
    // The bucket is reached with and without a trailing slash, and both must give the same
    // document. The object's ACL and tagging answers are the same as the bucket's.
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {"/photos?acl", aclDocument},
        {"/photos/?acl", aclDocument},
        {"/photos/a.jpg?acl", aclDocument},
        {"/photos?cors", corsDocument},
        {"/photos?tagging", taggingDocument},
        {"/photos/a.jpg?tagging", taggingDocument},
    };
    for (const Case& c : cases) {
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.status, 200) << c.target << ": " << w.body;
        EXPECT_EQ(w.body, c.body) << c.target;
        // The document alone: no declaration, no headers of its own.
        EXPECT_FALSE(w.sentHeader.Has("Content-Type")) << c.target;
        EXPECT_FALSE(w.sentHeader.Has("Content-Length")) << c.target;
        EXPECT_FALSE(w.sentHeader.Has("Server")) << c.target;
    }
}

TEST_F(SubresourceHandlers, MissingBucketsAndObjects) {
    // The bucket is checked before the object: an object in a missing bucket gives NoSuchBucket,
    // and NoSuchKey needs an existing bucket. Versioning and lifecycle are listed to show that
    // even an answer with no stored data behind it needs the bucket to exist.
    struct Case {
        std::string target;
        int status;
        std::string code;
    } cases[] = {
        {"/nobucket?acl", 404, "NoSuchBucket"},
        {"/nobucket/a.jpg?acl", 404, "NoSuchBucket"},
        {"/photos/missing.jpg?acl", 404, "NoSuchKey"},
        {"/photos/missing.jpg?tagging", 404, "NoSuchKey"},
        {"/nobucket?cors", 404, "NoSuchBucket"},
        {"/nobucket?tagging", 404, "NoSuchBucket"},
        {"/nobucket?versioning", 404, "NoSuchBucket"},
        {"/nobucket?lifecycle", 404, "NoSuchBucket"},
        // Names that are no bucket never reach past the drives' checks.
        {"/..?acl", 404, "NoSuchBucket"},
        {"/.?versioning", 404, "NoSuchBucket"},
    };
    for (const Case& c : cases) {
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.status, c.status) << c.target << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.target;
    }
}

// The empty answers: 200 with the common headers and nothing else.
TEST_F(SubresourceHandlers, EmptyAnswers) {
    // The two DELETE requests answer 200 here, not 204.
    const std::pair<std::string, std::string> cases[] = {
        {"GET", "/photos?versioning"},   {"GET", "/photos?website"},        {"GET", "/photos?accelerate"},
        {"GET", "/photos?requestPayment"}, {"GET", "/photos?logging"},
        {"GET", "/photos?replication"},  {"DELETE", "/photos?tagging"},     {"DELETE", "/photos?website"},
    };
    for (const auto& [method, target] : cases) {
        auto w = serve(method, target);
        EXPECT_EQ(w.status, 200) << method << " " << target << ": " << w.body;
        EXPECT_EQ(w.body, "") << target;
        // These answers state their zero length and name the server, whereas the fixed documents
        // are sent with neither header.
        EXPECT_EQ(w.sentHeader.Get("Content-Length"), "0") << target;
        EXPECT_FALSE(w.sentHeader.Has("Content-Type")) << target;
        EXPECT_TRUE(HasPrefix(w.sentHeader.Get("Server"), "Vorex/")) << target;
    }
}

// A bucket has no lifecycle rules: S3 clients expect that said as an error.
TEST_F(SubresourceHandlers, LifecycleIsNoSuchConfiguration) {
    auto w = serve("GET", "/photos?lifecycle");
    EXPECT_EQ(w.status, 404) << w.body;
    EXPECT_EQ(codeOf(w.body), "NoSuchLifecycleConfiguration") << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    // The bucket's checks still come first.
    auto anon = serve("GET", "/photos?lifecycle", signer::anonymous);
    // An unsigned request is refused with 403 before it could learn about the lifecycle
    // configuration.
    EXPECT_EQ(anon.status, 403) << anon.body;
}

// Every answer here reads as the bucket's policy would: refused requests get
// the refusal, for objects too, and for the empty answers as well.
TEST_F(SubresourceHandlers, RefusedRequests) {
    // The codes tell the refusals apart. A bad signature gives SignatureDoesNotMatch, while a
    // valid signature from a user without access gives AccessDenied, as a request with no
    // signature does.
    struct Case {
        signer who;
        std::string target;
        int status;
        std::string code;
    } cases[] = {
        {signer::anonymous, "/photos?acl", 403, "AccessDenied"},
        {signer::anonymous, "/photos/a.jpg?acl", 403, "AccessDenied"},
        {signer::anonymous, "/photos?cors", 403, "AccessDenied"},
        {signer::anonymous, "/photos/a.jpg?tagging", 403, "AccessDenied"},
        {signer::anonymous, "/photos?versioning", 403, "AccessDenied"},
        // A refused anonymous request learns that the bucket does not exist.
        {signer::anonymous, "/nobucket?versioning", 404, "NoSuchBucket"},
        {signer::wrongSecret, "/photos?acl", 403, "SignatureDoesNotMatch"},
        {signer::wrongSecret, "/photos?versioning", 403, "SignatureDoesNotMatch"},
        {signer::user, "/photos?acl", 403, "AccessDenied"},
    };
    for (const Case& c : cases) {
        auto w = serve("GET", c.target, c.who);
        EXPECT_EQ(w.status, c.status) << c.target << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.target;
    }
}

TEST_F(SubresourceHandlers, BeforeTheObjectLayerIsPublished) {
    // TearDown withdraws the layer a second time, which does no harm as it just stores null again.
    publish(false);
    for (const std::string target : {"/photos?acl", "/photos/a.jpg?tagging", "/photos?cors", "/photos?versioning"}) {
        // The requests carry the owner's valid signature, so the 503 is due to the absent object
        // layer and not to a refusal. Retry-After tells the client to come back after 120 seconds.
        auto w = serve("GET", target);
        EXPECT_EQ(w.status, 503) << target;
        EXPECT_EQ(codeOf(w.body), "XVorexServerNotInitialized") << target;
        EXPECT_EQ(w.sentHeader.Get("Retry-After"), "120") << target;
    }
}

}  // namespace
}  // namespace vorex
