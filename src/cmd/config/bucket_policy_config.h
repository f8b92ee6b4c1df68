// Where a bucket's policy is stored: the object "buckets/<bucket>/policy.json"
// of the meta bucket, written, read and removed through an object layer.
//
// Thread safety: safe from any task; the object layer does its own locking.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/policy/policy.h"

namespace vorex {

class ObjectLayer;

inline constexpr std::string_view bucketPolicyConfig = "policy.json";

// Deletes the bucket's stored policy through obj.DeleteObject. An invalid
// bucket name gives BucketNameInvalid and deletes nothing (the name is part of
// the stored path); ObjectNotFound becomes BucketPolicyNotFound; any other
// error is returned as it comes.
Error removePolicyConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket);

// Stores the policy as compact JSON, replacing any earlier one. An invalid
// bucket name gives BucketNameInvalid and writes nothing; otherwise the
// encoding's or the store's error.
Error savePolicyConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket, const policy::Policy& p);

// The stored policy, read strictly and validated against the bucket. No
// stored document gives BucketPolicyNotFound; other read and parse errors
// pass through.
Result<policy::Policy> getPolicyConfig(ObjectLayer& obj, const std::string& bucket);

}  // namespace vorex
