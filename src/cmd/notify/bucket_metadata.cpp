#include "cmd/notify/bucket_metadata.h"

#include "cmd/config/bucket_policy_config.h"
#include "cmd/notify/notification_config.h"

namespace vorex {

void deleteBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& obj) {
    // The bucket itself is gone already; leftovers of its configuration
    // must not fail the deletion.
    ignoreError(removePolicyConfig(ctx, obj, bucket), "bucket already deleted");
    ignoreError(removeNotificationConfig(ctx, obj, bucket), "bucket already deleted");
    ignoreError(removeListenerConfig(ctx, obj, bucket), "bucket already deleted");
}

}  // namespace vorex
