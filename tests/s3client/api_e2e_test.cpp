// The client against the real server: the `vorex` executable started on a
// free loopback port over a temporary directory.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes_reader.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"
#include "s3client/utils.h"
#include "s3client/vorex_server_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

TEST_F(ClientAgainstServer, ChunkSignedPutThenGetAndRegion) {
    auto c = client();
    auto mb = makeBucket(*c, "federated");
    ASSERT_FALSE(mb.err) << mb.err.Message();
    // An answer from the server, even a refusal, is not an `err`, so the status needs its own
    // check after each call.
    ASSERT_EQ(mb.resp->StatusCode, 200) << bodyOf(*mb.resp);
    closeResponse(&*mb.resp);

    // Several signed chunks: the server checks every chunk signature.
    std::string data(200 * 1024 + 17, 'x');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    io::StringReader body(data);
    requestMetadata put;
    put.bucketName = "federated";
    // The slash must stay a separator and the space must be escaped in the same way for the URL
    // and for the signature, or the server would refuse the request.
    put.objectName = "dir/a b.txt";
    // The metadata holds only a pointer, so `body` has to outlive the call.
    put.contentBody = &body;
    put.contentLength = static_cast<int64_t>(data.size());
    auto p = c->executeMethod(Context::Background(), "PUT", put);
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_EQ(p.resp->StatusCode, 200) << bodyOf(*p.resp);
    closeResponse(&*p.resp);
    // The region was stored in the client's cache in the course of the calls above; "none" would
    // show up in the message if it had not been.
    EXPECT_EQ(c->bucketLocCache().Get("federated").value_or("none"), "us-east-1");

    requestMetadata get;
    get.bucketName = "federated";
    get.objectName = "dir/a b.txt";
    auto g = c->executeMethod(Context::Background(), "GET", get);
    ASSERT_FALSE(g.err) << g.err.Message();
    ASSERT_EQ(g.resp->StatusCode, 200);
    EXPECT_EQ(bodyOf(*g.resp), data);

    // A second client starts without the first one's cache, so the region has to come from the
    // server.
    auto fresh = client();
    auto loc = fresh->GetBucketLocation(Context::Background(), "federated");
    ASSERT_TRUE(loc.ok()) << loc.err().Message();
    EXPECT_EQ(*loc, "us-east-1");
}

TEST_F(ClientAgainstServer, RefusalsComeBackAsAnswers) {
    auto c = client();
    auto mb = makeBucket(*c, "answers");
    ASSERT_FALSE(mb.err);
    closeResponse(&*mb.resp);

    requestMetadata get;
    get.bucketName = "answers";
    get.objectName = "missing";
    auto g = c->executeMethod(Context::Background(), "GET", get);
    // The missing key is a normal answer with status 404 and an XML body, which the test decodes
    // itself.
    ASSERT_FALSE(g.err) << g.err.Message();
    ASSERT_EQ(g.resp->StatusCode, 404);
    std::string text = bodyOf(*g.resp);
    ErrorResponse er;
    ASSERT_TRUE(decodeErrorResponse(text, er)) << text;
    EXPECT_EQ(er.Code, "NoSuchKey");

    auto wrong = client("not-the-secret-key");
    // With the region filled in beforehand, the request that meets the wrong key is the GET itself
    // and not a region lookup ahead of it.
    get.bucketLocation = "us-east-1";
    auto w = wrong->executeMethod(Context::Background(), "GET", get);
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.resp->StatusCode, 403);
    closeResponse(&*w.resp);

    // Unlike executeMethod, this call turns the server's refusal into an error that carries its
    // code.
    auto nb = c->GetBucketLocation(Context::Background(), "no-such-bucket-here");
    ASSERT_FALSE(nb.ok());
    EXPECT_EQ(ToErrorResponse(nb.err()).Code, "NoSuchBucket");
}

}  // namespace
}  // namespace vorex::s3client
