// The client's operations against the real `vorex` server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/task.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"
#include "s3client/vorex_server_env.h"

namespace vorex::s3client {
namespace {

// Adds nothing to the base fixture; the derived name gives these tests a suite of their own in
// gtest's output and filters.
class ClientOperationsAgainstServer : public ClientAgainstServer {};

// Collects the trace of a client so that its requests can be counted.
class OpsTraceWriter final : public io::Writer {
public:
    // Reports the whole span as written and no error, so tracing cannot disturb the request being
    // traced. The lock lets a request on another task append while count() searches the same
    // string.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        std::lock_guard lk(mu_);
        text_.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    size_t count(const std::string& needle) const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        // The search resumes one character after the start of a match, so overlapping matches
        // would count too ("aa" is found twice in "aaa"). The needle used below cannot overlap
        // itself, so its count is the number of request lines.
        for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) n++;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::string text_;
};

// Stores one small object, a single byte by default, and checks that the ETag comes back without
// its surrounding quotes. ASSERT leaves only this helper: after a failed put the calling test runs
// on, with the failure recorded under the key's name.
void opsPut(Core& core, const std::string& bucket, const std::string& key, const std::string& data = "x") {
    io::StringReader body(data);
    auto r = core.PutObject(bucket, key, &body, static_cast<int64_t>(data.size()), "", "", {}, nullptr);
    ASSERT_TRUE(r.ok()) << key << ": " << r.err().Message();
    EXPECT_FALSE(r->ETag.empty());
    EXPECT_EQ(r->ETag.find('"'), std::string::npos);
}

// 1001 is the smallest count that overflows both limits of 1000 used here, the listing page and
// the delete batch, so one extra object forces a second request of each kind.
TEST_F(ClientOperationsAgainstServer, PutListAndRemoveAThousandAndOne) {
    auto c = client();
    Core core(c);
    ASSERT_FALSE(c->MakeBucket("many", "")) << "make bucket";
    for (int i = 0; i < 1001; i++) {
        char name[32];
        // Zero padding makes the byte order of the keys equal their numeric order, k0000 to k1000.
        // The removal below has to build its names with the same format.
        std::snprintf(name, sizeof name, "k%04d", i);
        opsPut(core, "many", name);
    }
    // A count of 0 asks for a full page of 1000.
    auto page = core.ListObjects("many", "", "", "", 0);
    ASSERT_TRUE(page.ok()) << page.err().Message();
    EXPECT_EQ(page->Contents.size(), 1000u);
    EXPECT_EQ(page->MaxKeys, 1000);
    EXPECT_TRUE(page->IsTruncated);

    // The streaming listing pages on by itself.
    size_t n = 0;
    auto ch = c->ListObjects("many", "", true, nullptr);
    // Recv() yields no value once the channel is closed. A failure arrives as an ordinary entry
    // with Err set, so it is checked before the entry is counted.
    while (auto e = ch->Recv()) {
        ASSERT_FALSE(e->Err) << e->Err.Message();
        n++;
    }
    EXPECT_EQ(n, 1001u);

    // Tracing starts only now, which keeps the earlier puts and listings out of the text. The
    // writer is a local that the client refers to, so TraceOff() has to come before it goes out of
    // scope.
    OpsTraceWriter trace;
    c->TraceOn(&trace);
    auto names = MakeChan<std::string>(0);
    auto out = c->RemoveObjects("many", names);
    // The names go in from their own task because the channel has no buffer and the results are
    // drained further down. Sending from the test body could block both sides. Capturing the
    // channel by value keeps it alive for the task.
    go([names] {
        for (int i = 0; i < 1001; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "k%04d", i);
            names->Send(name);
        }
        // Closing marks the end of the input; the last, partly filled batch can then be sent.
        names->Close();
    });
    std::vector<std::string> failed;
    while (auto e = out->Recv()) failed.push_back(e->ObjectName + ": " + e->Err.Message());
    c->TraceOff();
    // gtest evaluates the streamed message only on failure, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failed.empty()) << failed.front();
    // 1000 keys in the first request and 1 in the second.
    EXPECT_EQ(trace.count("POST /many/?delete"), 2u);

    auto after = core.ListObjectsV2("many", "", "", false, "", 1000, "");
    ASSERT_TRUE(after.ok()) << after.err().Message();
    EXPECT_TRUE(after->Contents.empty());
    EXPECT_FALSE(c->RemoveBucket("many"));
    // An Error converts to false on success, so the line above expects the removal to work.
    // Repeating it shows that the bucket is really gone from the server.
    EXPECT_EQ(ToErrorResponse(c->RemoveBucket("many")).Code, "NoSuchBucket");
}

TEST_F(ClientOperationsAgainstServer, NonRecursiveListingYieldsObjectsThenPrefixes) {
    auto c = client();
    Core core(c);
    ASSERT_FALSE(c->MakeBucket("tree", ""));
    // With a non-recursive listing "a/1" and "c/2" are folded into the prefixes "a/" and "c/",
    // while "b" and "d" stay objects.
    for (const char* k : {"a/1", "b", "c/2", "d"}) opsPut(core, "tree", k);
    for (bool v2 : {false, true}) {
        auto ch = v2 ? c->ListObjectsV2("tree", "", false, nullptr) : c->ListObjects("tree", "", false, nullptr);
        std::vector<std::string> keys;
        while (auto e = ch->Recv()) {
            ASSERT_FALSE(e->Err) << e->Err.Message();
            keys.push_back(e->Key);
        }
        // Objects come first and prefixes after them within the page, not merged into one sorted
        // sequence, which would start with "a/". Both listing versions must agree on this.
        EXPECT_EQ(keys, (std::vector<std::string>{"b", "d", "a/", "c/"})) << v2;
    }
    auto buckets = c->ListBuckets();
    ASSERT_TRUE(buckets.ok()) << buckets.err().Message();
    bool found = false;
    // Looks for the one name instead of comparing the whole list, so other buckets on the server
    // do not matter.
    for (const auto& b : *buckets) found = found || b.Name == "tree";
    EXPECT_TRUE(found);
}

// An empty object through each upload path of the client (the signed
// stream then carries only its final chunk): stored as 0 bytes and read back
// empty. With "Content-Md5" the ETag is the MD5 of nothing; without it (and
// without the compat flag) the server gives 32 random hex digits and "-1".
TEST_F(ClientOperationsAgainstServer, EmptyObjectsUploadAndReadBackEmpty) {
    auto c = client();
    Core core(c);
    ASSERT_FALSE(c->MakeBucket("empties", ""));
    // The hex form of the digest that the put below passes in base64.
    const std::string emptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";

    io::StringReader none("");
    auto put = core.PutObject("empties", "core", &none, 0, "1B2M2Y8AsgTpgAmY7PhCfg==", "", {}, nullptr);
    ASSERT_TRUE(put.ok()) << put.err().Message();
    EXPECT_EQ(put->ETag, emptyMD5);
    EXPECT_EQ(put->Size, 0);

    io::StringReader nothing("");
    // This path returns the number of bytes sent rather than upload details, hence the comparison
    // of *sent with 0.
    auto sent = c->putObjectNoChecksum(Context::Background(), "empties", "plain", nothing, 0, PutObjectOptions{});
    ASSERT_TRUE(sent.ok()) << sent.err().Message();
    EXPECT_EQ(*sent, 0);

    for (const char* key : {"core", "plain"}) {
        requestMetadata get;
        get.bucketName = "empties";
        get.objectName = key;
        // A raw GET shows the headers as the server sent them, so here the ETag still has its
        // quotes, unlike put->ETag above.
        auto g = c->executeMethod(Context::Background(), "GET", get);
        ASSERT_FALSE(g.err) << key << ": " << g.err.Message();
        ASSERT_EQ(g.resp->StatusCode, 200) << key;
        EXPECT_EQ(g.resp->Header.Get("Content-Length"), "0") << key;
        const std::string etag = g.resp->Header.Get("ETag");
        if (std::string_view(key) == "core") {
            EXPECT_EQ(etag, "\"" + emptyMD5 + "\"") << key;
        } else {
            // 36 characters are two quotes, 32 hex digits and "-1".
            EXPECT_TRUE(etag.size() == 36 && etag.ends_with("-1\"")) << key << ": " << etag;
        }
        EXPECT_EQ(testing::bodyOf(*g.resp), "") << key;
    }
    auto listed = core.ListObjectsV2("empties", "", "", false, "", 1000, "");
    ASSERT_TRUE(listed.ok()) << listed.err().Message();
    ASSERT_EQ(listed->Contents.size(), 2u);
    for (const auto& o : listed->Contents) EXPECT_EQ(o.Size, 0) << o.Key;
}

TEST_F(ClientOperationsAgainstServer, ObjectACLReadsAsCannedPrivate) {
    auto c = client();
    Core core(c);
    ASSERT_FALSE(c->MakeBucket("acls", ""));
    opsPut(core, "acls", "o", "hello");
    auto info = c->GetObjectACL("acls", "o");
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_EQ(info->Size, 5);
    // The ACL is reported as a canned name in the metadata, next to the ordinary object details
    // such as the size of "hello", 5.
    EXPECT_EQ(info->Metadata.Get("X-Amz-Acl"), "private");
    EXPECT_EQ(ToErrorResponse(c->GetObjectACL("acls", "missing").err()).Code, "NoSuchKey");
}

TEST_F(ClientOperationsAgainstServer, BucketPolicySetReadAndRemoved) {
    auto c = client();
    ASSERT_FALSE(c->MakeBucket("guarded", ""));
    auto none = c->GetBucketPolicy("guarded");
    ASSERT_TRUE(none.ok()) << none.err().Message();
    // The public call turns the server's NoSuchBucketPolicy into success with an empty string; the
    // lower-case call underneath it, checked next, passes the error through.
    EXPECT_EQ(*none, "");
    EXPECT_EQ(ToErrorResponse(c->getBucketPolicy("guarded").err()).Code, "NoSuchBucketPolicy");

    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
        R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::guarded/public/*"]}]})";
    ASSERT_FALSE(c->SetBucketPolicy("guarded", policy)) << "set";
    auto read = c->GetBucketPolicy("guarded");
    ASSERT_TRUE(read.ok()) << read.err().Message();
    // Searching for the resource path alone keeps the check independent of how the server formats
    // the JSON it returns.
    EXPECT_NE(read->find("guarded/public/*"), std::string::npos) << *read;

    // An empty policy string is a request to remove the policy.
    EXPECT_FALSE(c->SetBucketPolicy("guarded", ""));
    auto gone = c->GetBucketPolicy("guarded");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, "");
    // Removing what is not there is still success; a missing bucket is not.
    EXPECT_FALSE(c->SetBucketPolicy("guarded", ""));
    EXPECT_EQ(ToErrorResponse(c->SetBucketPolicy("no-such-guarded", "")).Code, "NoSuchBucket");
    EXPECT_EQ(ToErrorResponse(c->SetBucketPolicy("guarded", "not json")).StatusCode, 400);
}

TEST_F(ClientOperationsAgainstServer, IncompleteUploadsAreFoundAndAborted) {
    auto c = client();
    ASSERT_FALSE(c->MakeBucket("parts", ""));
    // Two uploads: the exact name and one that shares its prefix.
    for (const char* key : {"obj", "obj-longer"}) {
        requestMetadata md;
        md.bucketName = "parts";
        md.objectName = key;
        // A POST with an empty "uploads" parameter starts a multipart upload. No part follows, so
        // the upload stays incomplete.
        md.queryValues.Set("uploads", "");
        auto r = c->executeMethod(Context::Background(), "POST", md);
        ASSERT_FALSE(r.err) << r.err.Message();
        ASSERT_EQ(r.resp->StatusCode, 200);
        closeResponse(&*r.resp);
    }
    auto ids = c->findUploadIDs("parts", "obj");
    ASSERT_TRUE(ids.ok()) << ids.err().Message();
    // Only "obj" counts: the lookup compares whole keys although "obj-longer" matches the same
    // prefix.
    ASSERT_EQ(ids->size(), 1u);
    std::vector<std::string> listed;
    auto ch = c->ListIncompleteUploads("parts", "obj", true, nullptr);
    while (auto e = ch->Recv()) {
        ASSERT_FALSE(e->Err) << e->Err.Message();
        listed.push_back(e->Key);
    }
    // Sizes are aggregated from the (empty) part listings.
    ASSERT_FALSE(listed.empty());
    // The second argument is a prefix, so "obj-longer" could follow; only the first entry is
    // pinned down.
    EXPECT_EQ(listed.front(), "obj");

    EXPECT_FALSE(c->RemoveIncompleteUpload("parts", "obj"));
    auto left = c->findUploadIDs("parts", "obj");
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
    // The ID was read before the removal, so aborting it again proves that the server has dropped
    // the upload and not merely stopped listing it.
    EXPECT_EQ(ToErrorResponse(c->abortMultipartUpload(Context::Background(), "parts", "obj", (*ids)[0])).Code,
              "NoSuchUpload");
    EXPECT_FALSE(c->RemoveIncompleteUpload("parts", "obj"));  // none left: nothing sent
}

}  // namespace
}  // namespace vorex::s3client
