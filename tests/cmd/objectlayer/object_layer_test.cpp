/*
 * Tests the pieces around the object layer that need no real storage: record sorting, folder info,
 * the readers, version 2 listing, the published layer and the removal of bucket configuration. The
 * contract and configuration tests run on a FakeObjectLayer, whose listObjects and deleteObject
 * hooks decide what a call returns and whose deleted list records what was to be removed. Hooks
 * and list are changed between calls on one fake, so the steps inside a test depend on their
 * order. The published layer is shared by the whole process and is set back to null.
 */
#include "cmd/objectlayer/object_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/notify/notification_config.h"
#include "cmd/objectlayer/fake_object_layer.h"
#include "cmd/objectlayer/object_api_common.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

TEST(ObjectLayerRecords, CompletedPartsSortByNumber) {
    CompletedParts parts = {{3, "c"}, {1, "a"}, {2, "b"}};
    sortCompletedParts(parts);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].PartNumber, 1);
    EXPECT_EQ(parts[1].PartNumber, 2);
    EXPECT_EQ(parts[2].PartNumber, 3);
    // The ETag has to move together with its part number.
    EXPECT_EQ(parts[2].ETag, "c");
}

TEST(ObjectLayerRecords, BucketsSortByName) {
    std::vector<BucketInfo> b = {{"b", {}}, {"B", {}}, {"a", {}}, {"ab", {}}};
    std::sort(b.begin(), b.end(), byBucketName{});
    std::vector<std::string> names;
    for (const auto& x : b) names.push_back(x.Name);
    // Names compare by byte, so upper-case "B" comes before "a", and "a" comes before the longer
    // "ab".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST(ObjectLayerRecords, DirObjectInfo) {
    std::map<std::string, std::string> meta = {{"etag", "abc"}, {"x-amz-meta-k", "v"}};
    // Taken before the call: a folder has no stored time here, so its ModTime is the current time
    // and cannot be earlier than this.
    const Time before = UTCNow();
    ObjectInfo info = dirObjectInfo("bucket", "dir/", 0, meta);
    EXPECT_EQ(info.ETag, "abc");
    EXPECT_EQ(meta.count("etag"), 0u);  // taken out of the caller's map
    EXPECT_EQ(info.UserDefined, (std::map<std::string, std::string>{{"x-amz-meta-k", "v"}}));
    EXPECT_EQ(info.Bucket, "bucket");
    EXPECT_EQ(info.Name, "dir/");
    EXPECT_EQ(info.Size, 0);
    EXPECT_TRUE(info.IsDir);
    // The map names no content type, so the default is filled in.
    EXPECT_EQ(info.ContentType, "application/octet-stream");
    EXPECT_FALSE(info.ModTime.Before(before));
    EXPECT_TRUE(info.ContentEncoding.empty());
    EXPECT_TRUE(info.Expires.IsZero());

    std::map<std::string, std::string> none;
    // A missing ETag and an empty one both give the MD5 of no data. The empty entry is still taken
    // out of the map.
    EXPECT_EQ(dirObjectInfo("b", "d/", 0, none).ETag, "d41d8cd98f00b204e9800998ecf8427e");
    std::map<std::string, std::string> empty = {{"etag", ""}};
    EXPECT_EQ(dirObjectInfo("b", "d/", 0, empty).ETag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(empty.empty());
}

TEST(ObjectLayerRecords, GetObjectReaderCleansUpOnceInReverse) {
    std::vector<int> order;
    {
        auto r = std::make_unique<GetObjectReader>(
            ObjectInfo{}, std::make_unique<io::StringReader>("data"),
            std::vector<std::function<void()>>{[&] { order.push_back(1); }, [&] { order.push_back(2); }});
        // Larger than the four bytes of data, so the first read returns them all. The end is
        // reported only by the second read, and the clean-up must wait for it.
        std::vector<uint8_t> buf(16);
        io::ReadResult res = r->Read(buf);
        EXPECT_EQ(res.n, 4u);
        EXPECT_TRUE(order.empty());
        res = r->Read(buf);
        EXPECT_EQ(res.err, io::ErrEOF);
        EXPECT_EQ(order, (std::vector<int>{2, 1}));  // the end of the data ran the clean-up
        EXPECT_FALSE(r->Close());
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1}));  // neither Close nor the destructor ran it again

    // A reader dropped early still releases what it holds.
    order.clear();
    {
        // Neither read nor closed, so only the destructor is left to run the clean-up.
        GetObjectReader r(ObjectInfo{}, std::make_unique<io::StringReader>("data"),
                          {[&] { order.push_back(1); }});
    }
    EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST(ObjectLayerRecords, PutObjReaderReadsItsReader) {
    auto raw = hash::NewReader(std::make_unique<io::StringReader>("payload"), 7, "", "", 7, true);
    ASSERT_TRUE(raw.ok());
    std::shared_ptr<hash::Reader> shared = std::move(*raw);
    // The same reader is given for both roles, so bytes read through p also pass through
    // rawReader, which therefore has an MD5 afterwards.
    PutObjReader p(shared, shared);
    EXPECT_EQ(p.Size(), 7);
    auto all = io::ReadAll(p);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(std::string(all->begin(), all->end()), "payload");
    EXPECT_FALSE(p.rawReader->MD5Current().empty());
}

TEST(ObjectLayerContract, ListObjectsV2UsesVersion1Listing) {
    objtest::FakeObjectLayer obj;
    std::string gotMarker;
    // Stands in for the version 1 listing and keeps the marker it was given, which shows how
    // ListObjectsV2 maps its arguments.
    obj.listObjects = [&](const std::string&, const std::string&, const std::string& marker,
                          const std::string&, int) -> Result<ListObjectsInfo> {
        gotMarker = marker;
        ListObjectsInfo v1;
        v1.IsTruncated = true;
        v1.NextMarker = "next";
        v1.Objects.push_back(ObjectInfo{});
        v1.Prefixes = {"p/"};
        return v1;
    };
    Context ctx;
    // With an empty token the start-after name "k" becomes the marker, and the version 1
    // NextMarker comes back as the next token.
    auto v2 = obj.ListObjectsV2(ctx, "b", "", "", "/", 10, true, "k");
    ASSERT_TRUE(v2.ok());
    EXPECT_EQ(gotMarker, "k");
    EXPECT_EQ(v2->ContinuationToken, "");
    EXPECT_EQ(v2->NextContinuationToken, "next");
    EXPECT_TRUE(v2->IsTruncated);
    EXPECT_EQ(v2->Objects.size(), 1u);
    EXPECT_EQ(v2->Prefixes, (std::vector<std::string>{"p/"}));

    // With both given, the token wins over "k": a continued listing goes on from where it stopped.
    v2 = obj.ListObjectsV2(ctx, "b", "", "token", "/", 10, false, "k");
    ASSERT_TRUE(v2.ok());
    EXPECT_EQ(gotMarker, "token");
    EXPECT_EQ(v2->ContinuationToken, "token");

    obj.listObjects = [](const std::string& b, const std::string&, const std::string&, const std::string&,
                         int) -> Result<ListObjectsInfo> { return BucketNotFound(b); };
    // An error of the version 1 listing comes through with its type kept.
    EXPECT_NE(obj.ListObjectsV2(ctx, "b", "", "", "", 1, false, "").err().As<BucketNotFound>(), nullptr);
}

TEST(ObjectLayerContract, PublishedObjectLayer) {
    // Holds only if nothing in this process has published a layer before, which is why the test
    // ends by setting null again.
    EXPECT_EQ(newObjectLayerFn(), nullptr);
    auto obj = std::make_shared<objtest::FakeObjectLayer>();
    setObjectLayer(obj);
    EXPECT_EQ(newObjectLayerFn(), obj);
    setObjectLayer(nullptr);
    EXPECT_EQ(newObjectLayerFn(), nullptr);
}

TEST(BucketMetadata, RemovePolicyConfig) {
    objtest::FakeObjectLayer obj;
    Context ctx;
    EXPECT_FALSE(removePolicyConfig(ctx, obj, "bucket"));
    ASSERT_EQ(obj.deleted.size(), 1u);
    // The policy is an object in the system bucket, filed under the name of the bucket it belongs
    // to.
    EXPECT_EQ(obj.deleted[0],
              (std::pair<std::string, std::string>{".vorex.sys", "buckets/bucket/policy.json"}));

    obj.deleteObject = [](const std::string& b, const std::string& o) -> Error {
        return ObjectNotFound(b, o);
    };
    Error e = removePolicyConfig(ctx, obj, "bucket");
    // A missing policy file becomes BucketPolicyNotFound and names the user's bucket, not the
    // system bucket where the file was looked up. Other errors pass unchanged, as the full disk
    // below shows.
    ASSERT_NE(e.As<BucketPolicyNotFound>(), nullptr);
    EXPECT_EQ(e.As<BucketPolicyNotFound>()->Bucket, "bucket");

    obj.deleteObject = [](const std::string&, const std::string&) -> Error { return errDiskFull; };
    EXPECT_EQ(removePolicyConfig(ctx, obj, "bucket"), errDiskFull);

    // A name that would leave the bucket's own directory deletes nothing.
    obj.deleted.clear();
    // As part of the path, ".." would turn buckets/../policy.json into a file outside the bucket's
    // directory.
    EXPECT_NE(removePolicyConfig(ctx, obj, "..").As<BucketNameInvalid>(), nullptr);
    EXPECT_TRUE(obj.deleted.empty());
}

TEST(BucketMetadata, RemoveNotificationAndListenerConfig) {
    objtest::FakeObjectLayer obj;
    Context ctx;
    EXPECT_FALSE(removeNotificationConfig(ctx, obj, "bucket"));
    EXPECT_FALSE(removeListenerConfig(ctx, obj, "bucket"));
    ASSERT_EQ(obj.deleted.size(), 2u);
    EXPECT_EQ(obj.deleted[0],
              (std::pair<std::string, std::string>{".vorex.sys", "buckets/bucket/notification.xml"}));
    EXPECT_EQ(obj.deleted[1],
              (std::pair<std::string, std::string>{".vorex.sys", "buckets/bucket/listener.json"}));

    // Errors of the delete come as they are, ObjectNotFound included.
    obj.deleteObject = [](const std::string& b, const std::string& o) -> Error {
        return ObjectNotFound(b, o);
    };
    EXPECT_NE(removeNotificationConfig(ctx, obj, "bucket").As<ObjectNotFound>(), nullptr);
    EXPECT_NE(removeListenerConfig(ctx, obj, "bucket").As<ObjectNotFound>(), nullptr);

    // Both check the bucket name before building the stored path.
    obj.deleted.clear();
    // "x" and "A" would do no harm in a path but are refused as well: the full rules for bucket
    // names apply, not just a check for dots.
    for (const std::string bad : {"A", "..", "a/../b", "x"}) {
        // The hook still answers ObjectNotFound, so getting BucketNameInvalid shows that the name
        // is checked before the delete.
        EXPECT_NE(removeNotificationConfig(ctx, obj, bad).As<BucketNameInvalid>(), nullptr) << bad;
        EXPECT_NE(removeListenerConfig(ctx, obj, bad).As<BucketNameInvalid>(), nullptr) << bad;
    }
    EXPECT_TRUE(obj.deleted.empty());
}

}  // namespace
}  // namespace vorex
