// Where a bucket's policy is stored: the object "buckets/<bucket>/policy.json"
// of the meta bucket, and its removal when the bucket is deleted.
//
// Thread safety: safe from any task; the object layer does its own locking.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

class ObjectLayer;

inline constexpr std::string_view bucketPolicyConfig = "policy.json";

// Deletes the bucket's stored policy through obj.DeleteObject. An invalid
// bucket name gives BucketNameInvalid and deletes nothing (the name is part of
// the stored path); ObjectNotFound becomes BucketPolicyNotFound; any other
// error is returned as it comes.
Error removePolicyConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket);

}  // namespace vorex
