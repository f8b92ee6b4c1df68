/*
 * Checks that deleting a bucket's metadata tries all three files in a fixed order, even when each
 * removal fails.
 */
#include "cmd/notify/bucket_metadata.h"

#include <gtest/gtest.h>

#include "cmd/objectlayer/fake_object_layer.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

TEST(BucketMetadata, DeleteBucketMetadataRemovesAllInOrder) {
    objtest::FakeObjectLayer obj;
    obj.deleteObject = [](const std::string&, const std::string&) -> Error { return errDiskNotFound; };
    Context ctx;
    deleteBucketMetadata(ctx, "bucket", obj);  // errors are ignored; every removal is tried
    // The fake records failed removals too, so three entries mean that no error cut the sequence
    // short.
    ASSERT_EQ(obj.deleted.size(), 3u);
    EXPECT_EQ(obj.deleted[0].second, "buckets/bucket/policy.json");
    EXPECT_EQ(obj.deleted[1].second, "buckets/bucket/notification.xml");
    EXPECT_EQ(obj.deleted[2].second, "buckets/bucket/listener.json");
}

}  // namespace
}  // namespace vorex
