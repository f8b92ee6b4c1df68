/*
 * Turns a bucket's name into the path of its policy document and removes, writes or reads that
 * document through the object layer. The three functions check the name before they join the path,
 * and they join the same parts, so what one stores the others find. Reading takes the bytes
 * through the policy parser to a policy value. An absent document comes back as
 * BucketPolicyNotFound from both reading and removal.
 */
#include "cmd/config/bucket_policy_config.h"

#include <string_view>

#include "base/strings.h"
#include "cmd/config/config_object.h"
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
    if (err.As<ObjectNotFound>() != nullptr) return BucketPolicyNotFound(bucket);
    return err;
}

Error savePolicyConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket, const policy::Policy& p) {
    if (!IsValidBucketName(bucket)) return BucketNameInvalid(bucket);
    auto text = p.MarshalJSON();
    if (!text.ok()) return text.err();
    // The span made from this pointer only borrows the encoded text, so `text` must stay alive
    // until saveConfig returns.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
    return saveConfig(ctx, obj, pathJoin(bucketConfigPrefix, bucket, bucketPolicyConfig),
                      std::span<const uint8_t>(bytes, text->size()));
}

Result<policy::Policy> getPolicyConfig(ObjectLayer& obj, const std::string& bucket) {
    if (!IsValidBucketName(bucket)) return BucketNameInvalid(bucket);
    auto data = readConfig(Context(), obj, pathJoin(bucketConfigPrefix, bucket, bucketPolicyConfig));
    if (!data.ok()) {
        if (data.err() == errConfigFileNotFound) return BucketPolicyNotFound(bucket);
        return data.err();
    }
    auto parsed = policy::ParseConfig(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), bucket);
    // The error is tested first; only then is the policy moved out of the parse result.
    if (parsed.err) return parsed.err;
    return std::move(*parsed.policy);
}

}  // namespace vorex
