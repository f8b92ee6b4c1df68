// With cache drives, the browser's methods and routes read, list, write and
// remove through the disk cache layer; uploads that ask for encryption and
// the write-once check go to the object layer alone.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/url.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/web_token.h"
#include "cmd/crypto/sse.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"
#include "cmd/web/web_handlers.h"

namespace vorex {
namespace {

// A cache layer that forwards everything to the object layer and notes the
// operations it was asked for.
class recordingCache final : public CacheObjectLayer {
public:
    // Shares ownership of the object layer, so the layer lives at least as long as this cache.
    explicit recordingCache(std::shared_ptr<ObjectLayer> obj) : obj_(std::move(obj)) {}

    // Returns a copy made under the lock, so the caller can compare it while other threads may
    // still add entries.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    // Lets a test drop the calls of one step, so that the next comparison covers only its own.
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        calls_.clear();
    }

    // Like the other forwarding methods, it notes the call before passing it on, so an operation
    // that fails is still recorded. Only the operation name is kept here.
    Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) override {
        note("AbortMultipartUpload");
        return obj_->AbortMultipartUpload(ctx, bucket, object, uploadID);
    }
    Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const std::string& uploadID,
                                               const CompletedParts& parts, const ObjectOptions& opts) override {
        note("CompleteMultipartUpload");
        return obj_->CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
    }
    Error DeleteBucket(const Context& ctx, const std::string& bucket) override {
        note("DeleteBucket");
        return obj_->DeleteBucket(ctx, bucket);
    }
    // The object name is part of the entry, so tests can check which objects were removed and in
    // what order.
    Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override {
        note("DeleteObject " + object);
        return obj_->DeleteObject(ctx, bucket, object);
    }
    DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<std::string>& objects) override {
        note("DeleteObjects");
        return obj_->DeleteObjects(ctx, bucket, objects);
    }
    Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override {
        note("GetBucketInfo");
        return obj_->GetBucketInfo(ctx, bucket);
    }
    // Recorded separately from GetObjectNInfo, since a download and a zip read objects through
    // different calls.
    Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                    int64_t length, io::Writer& writer, const std::string& etag,
                    const ObjectOptions& opts) override {
        note("GetObject " + object);
        return obj_->GetObject(ctx, bucket, object, startOffset, length, writer, etag, opts);
    }
    Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const ObjectOptions& opts) override {
        note("GetObjectInfo " + object);
        return obj_->GetObjectInfo(ctx, bucket, object, opts);
    }
    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                            const std::string& object, const HTTPRangeSpec* rs,
                                                            const http::Header& h, LockType lockType,
                                                            const ObjectOptions& opts) override {
        note("GetObjectNInfo " + object);
        return obj_->GetObjectNInfo(ctx, bucket, object, rs, h, lockType, opts);
    }
    Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override {
        note("ListBuckets");
        return obj_->ListBuckets(ctx);
    }
    // The prefix follows a space even when it is empty, so listing a whole bucket is recorded as
    // "ListObjects " with a trailing space.
    Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                        const std::string& marker, const std::string& delimiter,
                                        int maxKeys) override {
        note("ListObjects " + prefix);
        return obj_->ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys);
    }
    Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                            const std::string& continuationToken, const std::string& delimiter,
                                            int maxKeys, bool fetchOwner, const std::string& startAfter) override {
        note("ListObjectsV2");
        return obj_->ListObjectsV2(ctx, bucket, prefix, continuationToken, delimiter, maxKeys, fetchOwner,
                                   startAfter);
    }
    Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const ObjectOptions& opts) override {
        note("NewMultipartUpload");
        return obj_->NewMultipartUpload(ctx, bucket, object, opts);
    }
    Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts) override {
        note("PutObject " + object);
        return obj_->PutObject(ctx, bucket, object, data, opts);
    }
    Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID, int partID, PutObjReader& data,
                                   const ObjectOptions& opts) override {
        note("PutObjectPart");
        return obj_->PutObjectPart(ctx, bucket, object, uploadID, partID, data, opts);
    }
    // Neither noted nor forwarded: it answers with default values, so asking for storage figures
    // leaves no trace in calls().
    CacheStorageInfo StorageInfo(const Context&) override { return {}; }

private:
    // Holds the lock only while appending. The forwarded operation runs after it is released, so a
    // slow or nested call cannot block on this mutex.
    void note(std::string what) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(std::move(what));
    }
    std::shared_ptr<ObjectLayer> obj_;
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// The fixture gives the handlers both an object layer and a cache over that same layer. Data looks
// the same by either way, so only the recorded calls show which one a handler used.
class WebCacheBranch : public ::testing::Test {
protected:
    // The owner is stored before the login that needs it, and the globals changed here are undone
    // in TearDown.
    void SetUp() override {
        ownerCredential.store(std::make_shared<const auth::Credentials>(owner_));
        savedPolicies_ = bucketPolicyStore.load();
        bucketPolicyStore.store(std::make_shared<PolicySys>());
        auto obj = std::static_pointer_cast<ObjectLayer>(layer_.fs);
        cache_ = std::make_shared<recordingCache>(obj);
        // Both closures hold their own shared pointers, so the handlers do not depend on the
        // fixture's members for them. The object layer is handed out bare, which is why work sent
        // there is not recorded.
        h_.ObjectAPI = [obj] { return obj; };
        h_.CacheAPI = [c = cache_] { return std::static_pointer_cast<CacheObjectLayer>(c); };
        auto token = authenticateWeb(owner_.AccessKey, owner_.SecretKey);
        ASSERT_TRUE(token.ok()) << token.err().Message();
        token_ = *token;
        // The bucket and its objects are made on the file system layer directly, so every test
        // begins with an empty call list.
        ASSERT_FALSE(layer_.fs->MakeBucketWithLocation(Context::Background(), "bkt", ""));
        for (const char* name : {"a.txt", "d/x"}) ASSERT_TRUE(layer_.put("bkt", name, name).ok());
    }
    // The write-once flag is cleared here because one test turns it on and it would otherwise
    // block writes in the tests after it.
    void TearDown() override {
        wormEnabled = false;
        bucketPolicyStore.store(savedPolicies_);
        ownerCredential.store(std::make_shared<const auth::Credentials>());
    }

    // Carries the owner token in the Authorization header. The body is empty because the method
    // arguments are passed as C++ objects.
    http::Request rpcRequest() const {
        http::Request r = utiltest::bodyRequest("", 0);
        r.Method = "POST";
        r.URL.Path = "/vorex/webrpc";
        r.Header.Set("Authorization", "Bearer " + token_);
        return r;
    }
    // Builds a request for handlers called without a router, so the path variables a route match
    // would supply are put in Vars by hand. Empty names are left out, as for the zip route, which
    // takes its names from the body.
    http::Request routeRequest(const std::string& method, const std::string& path, std::string body,
                               const std::string& bucket = "", const std::string& object = "") const {
        // Must be read before the body is moved from in the next statement.
        const int64_t size = static_cast<int64_t>(body.size());
        http::Request r = utiltest::bodyRequest(std::move(body), size);
        r.Method = method;
        r.URL.Path = path;
        r.Header.Set("User-Agent", "Mozilla/5.0");
        if (!bucket.empty()) r.Vars["bucket"] = bucket;
        if (!object.empty()) r.Vars["object"] = object;
        return r;
    }

    const auth::Credentials owner_{"webowner", "web-owner-secret", Time{}, "", "enabled"};
    testing::FSLayer layer_;
    std::shared_ptr<recordingCache> cache_;
    webAPIHandlers h_;
    std::string token_;
    std::shared_ptr<PolicySys> savedPolicies_;
};

// The steps share one bucket and depend on their order: listing needs both objects in place, and
// the bucket is deleted only after the removal step has emptied it. Each later step clears the
// record first.
TEST_F(WebCacheBranch, MethodsListAndRemoveThroughTheCache) {
    {
        WebGenericArgs args;
        ListBucketsRep rep;
        http::Request r = rpcRequest();
        ASSERT_FALSE(h_.ListBuckets(r, args, rep));
        ASSERT_EQ(rep.Buckets.size(), 1u);
        EXPECT_EQ(cache_->calls(), Calls{"ListBuckets"});
    }
    {
        cache_->clear();
        ListObjectsArgs args;
        args.BucketName = "bkt";
        ListObjectsRep rep;
        http::Request r = rpcRequest();
        ASSERT_FALSE(h_.ListObjects(r, args, rep));
        EXPECT_EQ(rep.Objects.size(), 2u);  // a.txt and the folder d/
        // The trailing space is the empty prefix of a listing at the top of the bucket.
        EXPECT_EQ(cache_->calls(), Calls{"ListObjects "});
    }
    {
        cache_->clear();
        RemoveObjectArgs args;
        args.BucketName = "bkt";
        args.Objects = {"a.txt", "d/"};
        WebGenericRep rep;
        http::Request r = rpcRequest();
        ASSERT_FALSE(h_.RemoveObject(r, args, rep));
        // A plain name is deleted at once, while a name ending in a slash is listed first and then
        // its contents are deleted one by one. The outer parentheses keep the macro from splitting
        // the list at its commas.
        EXPECT_EQ(cache_->calls(), (Calls{"DeleteObject a.txt", "ListObjects d/", "DeleteObject d/x"}));
        // Checked on the layer beneath, to show that the removals reached the real objects and
        // were not just recorded.
        EXPECT_FALSE(layer_.fs->GetObjectInfo(Context::Background(), "bkt", "a.txt", {}).ok());
        EXPECT_FALSE(layer_.fs->GetObjectInfo(Context::Background(), "bkt", "d/x", {}).ok());
    }
    {
        cache_->clear();
        RemoveBucketArgs args;
        args.BucketName = "bkt";
        WebGenericRep rep;
        http::Request r = rpcRequest();
        ASSERT_FALSE(h_.DeleteBucket(r, args, rep));
        EXPECT_EQ(cache_->calls(), Calls{"DeleteBucket"});
        EXPECT_FALSE(layer_.fs->GetBucketInfo(Context::Background(), "bkt").ok());
    }
}

// Both handlers take the token from the query string here, not from a header, and it is escaped to
// survive as a query value.
TEST_F(WebCacheBranch, DownloadAndZipReadThroughTheCache) {
    http::Request get = routeRequest("GET", "/vorex/download/bkt/a.txt", "", "bkt", "a.txt");
    get.URL.RawQuery = "token=" + QueryEscape(token_);
    utiltest::FakeResponseWriter w;
    h_.Download(w, get);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "a.txt");
    // One combined call supplies both the object's details and its data; a separate GetObjectInfo
    // would make this comparison fail.
    EXPECT_EQ(cache_->calls(), Calls{"GetObjectNInfo a.txt"});

    cache_->clear();
    // The prefix is empty, so the names in the list are full names within the bucket: one object
    // and one folder.
    http::Request zip =
        routeRequest("POST", "/vorex/zip", R"({"bucketname":"bkt","prefix":"","objects":["a.txt","d/"]})");
    zip.URL.RawQuery = "token=" + QueryEscape(token_);
    utiltest::FakeResponseWriter zw;
    h_.DownloadZip(zw, zip);
    EXPECT_EQ(zw.status, 200);
    // Zip data begins with the letters PK, which is enough to show an archive was sent without
    // unpacking it.
    EXPECT_EQ(zw.body.substr(0, 2), "PK");
    // For each object the details are fetched before the data. The folder is expanded by a
    // listing, so d/x is read although the request named only "d/".
    EXPECT_EQ(cache_->calls(), (Calls{"GetObjectInfo a.txt", "GetObject a.txt", "ListObjects d/",
                                      "GetObjectInfo d/x", "GetObject d/x"}));
}

// Three uploads in turn: a plain one, one with an encryption header, and one over an existing
// object while write-once is on. The last relies on the new.txt written by the first.
TEST_F(WebCacheBranch, UploadsGoThroughTheCacheUnlessTheyAskForEncryption) {
    http::Request put = routeRequest("PUT", "/vorex/upload/bkt/new.txt", "fresh", "bkt", "new.txt");
    put.Header.Set("Authorization", "Bearer " + token_);
    utiltest::FakeResponseWriter w;
    h_.Upload(w, put);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cache_->calls(), Calls{"PutObject new.txt"});
    // Each object set up by the fixture holds its own name as content, so "fresh" can only have
    // come from this upload.
    EXPECT_EQ(*layer_.get("bkt", "new.txt"), "fresh");

    // An encryption header sends the upload past the cache (refused here, as
    // the single-directory test layer has no key, but never to the cache).
    cache_->clear();
    http::Request sealed = routeRequest("PUT", "/vorex/upload/bkt/sealed.txt", "secret", "bkt", "sealed.txt");
    sealed.Header.Set("Authorization", "Bearer " + token_);
    // This header is what sets the request apart from the first upload; method, token and route
    // are the same.
    sealed.Header.Set(crypto::SSEHeader, "AES256");
    utiltest::FakeResponseWriter sw;
    h_.Upload(sw, sealed);
    EXPECT_EQ(cache_->calls(), Calls{});

    // The write-once check asks the object layer itself.
    cache_->clear();
    // Turned on only now, after new.txt has been stored, so the next upload meets an existing
    // object.
    wormEnabled = true;
    http::Request again = routeRequest("PUT", "/vorex/upload/bkt/new.txt", "other", "bkt", "new.txt");
    again.Header.Set("Authorization", "Bearer " + token_);
    utiltest::FakeResponseWriter ww;
    h_.Upload(ww, again);
    EXPECT_NE(ww.status, 200);
    // An empty list means that neither the existence check nor the write touched the cache.
    EXPECT_EQ(cache_->calls(), Calls{});
    // The old content proves the refusal came before anything was overwritten.
    EXPECT_EQ(*layer_.get("bkt", "new.txt"), "fresh");
}

}  // namespace
}  // namespace vorex
