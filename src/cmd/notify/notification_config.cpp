/*
 * Deletes a bucket's stored notification and listener files. Both public functions differ only in
 * the file name they pass to one helper, which checks the bucket name before building the path.
 */
#include "cmd/notify/notification_config.h"

#include "base/strings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {
namespace {

Error removeBucketConfigFile(const Context& ctx, ObjectLayer& obj, const std::string& bucket,
                             std::string_view file) {
    // A name such as ".." would reach another bucket's files once joined.
    if (!IsValidBucketName(bucket)) return BucketNameInvalid(bucket);
    // The delete is addressed to the meta bucket; the user's bucket is only one segment of the
    // object path within it.
    return obj.DeleteObject(ctx, std::string(systemMetaBucket), pathJoin(bucketConfigPrefix, bucket, file));
}

}  // namespace

Error removeNotificationConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket) {
    return removeBucketConfigFile(ctx, obj, bucket, bucketNotificationConfig);
}

Error removeListenerConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket) {
    return removeBucketConfigFile(ctx, obj, bucket, bucketListenerConfig);
}

}  // namespace vorex
