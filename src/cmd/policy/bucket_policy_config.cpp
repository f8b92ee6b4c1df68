/*
 * Deletes a bucket's stored policy object and turns the object layer's missing-object error into
 * the policy-specific one.
 */
#include "cmd/policy/bucket_policy_config.h"

#include "base/strings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {

Error removePolicyConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket) {
    // A name such as ".." would reach another bucket's files once joined.
    if (!IsValidBucketName(bucket)) return BucketNameInvalid(bucket);
    const std::string policyPath = pathJoin(bucketConfigPrefix, bucket, bucketPolicyConfig);
    Error err = obj.DeleteObject(ctx, std::string(systemMetaBucket), policyPath);
    // After a successful delete err is empty, so this test does not match and the empty error is
    // returned below.
    if (err.As<ObjectNotFound>() != nullptr) return BucketPolicyNotFound(bucket);
    return err;
}

}  // namespace vorex
