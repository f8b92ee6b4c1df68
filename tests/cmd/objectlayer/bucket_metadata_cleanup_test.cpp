/*
 * Tests the replaceable hook that removes a bucket's metadata records. setBucketMetadataCleanup
 * stores one function for the whole process, and cleanUpBucketMetadata calls it, or does nothing
 * once nullptr has been set. The recorder appends to a shared vector and leaves the object layer
 * alone, so an empty deleted list shows that the record removal did not run as well.
 */
#include "cmd/objectlayer/bucket_metadata_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/notify/bucket_metadata.h"
#include "cmd/objectlayer/fake_object_layer.h"

namespace vorex {
namespace {

std::vector<std::string> cleanedBuckets;

void recordCleanup(const Context&, const std::string& bucket, ObjectLayer&) {
    cleanedBuckets.push_back(bucket);
}

TEST(BucketMetadataCleanup, RunsTheInstalledCleanupOnly) {
    objtest::FakeObjectLayer obj;
    Context ctx;
    cleanedBuckets.clear();
    setBucketMetadataCleanup(recordCleanup);
    cleanUpBucketMetadata(ctx, "photos", obj);
    EXPECT_EQ(cleanedBuckets, std::vector<std::string>{"photos"});
    EXPECT_TRUE(obj.deleted.empty());

    setBucketMetadataCleanup(nullptr);  // none installed: the deletion leaves the records alone
    cleanUpBucketMetadata(ctx, "photos", obj);
    EXPECT_EQ(cleanedBuckets.size(), 1u);
    EXPECT_TRUE(obj.deleted.empty());
    // Puts the record removal back: the hook outlives this test, and the next one expects three
    // deletions from it.
    setBucketMetadataCleanup(deleteBucketMetadata);
}

// The process initialisation installs the removal of the stored policy and
// notification records.
TEST(BucketMetadataCleanup, ProcessInitInstallsTheRecordRemoval) {
    objtest::FakeObjectLayer obj;
    Context ctx;
    cleanUpBucketMetadata(ctx, "bucket", obj);
    ASSERT_EQ(obj.deleted.size(), 3u);
    EXPECT_EQ(obj.deleted[0].second, "buckets/bucket/policy.json");
}

}  // namespace
}  // namespace vorex
