// The conversion between a bucket policy and the canned-policy package's
// document model, through their JSON forms, for the browser's canned prefix
// policies.
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include "base/result.h"
#include "pkg/policy/policy.h"
#include "s3client/pkg/policy/bucket_policy.h"

namespace vorex {

// Null: an empty document with the version "2012-10-17". Otherwise the
// policy's JSON read into the model; the writer's or the reader's error.
Result<clientpolicy::BucketAccessPolicy> PolicyToBucketAccessPolicy(const policy::Policy* p);
// The model's JSON read with the policy package's ordinary reader
// (undeclared members skipped, every validity rule applied).
Result<policy::Policy> BucketAccessPolicyToPolicy(const clientpolicy::BucketAccessPolicy& p);

}  // namespace vorex
