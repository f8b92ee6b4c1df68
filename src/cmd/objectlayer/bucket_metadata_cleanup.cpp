/*
 * Holds one process-wide function pointer; a call loads it once into a local, so that an install
 * in between cannot change what was tested.
 */
#include "cmd/objectlayer/bucket_metadata_cleanup.h"

#include <atomic>

namespace vorex {

namespace {

std::atomic<BucketMetadataCleanupFn> installedCleanup{nullptr};

}  // namespace

void setBucketMetadataCleanup(BucketMetadataCleanupFn fn) {
    installedCleanup.store(fn);
}

void cleanUpBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& obj) {
    if (BucketMetadataCleanupFn fn = installedCleanup.load()) fn(ctx, bucket, obj);
}

}  // namespace vorex
