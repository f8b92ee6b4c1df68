// The authorisation question put to a bucket policy: who asks, for which
// action, on which bucket and object, with which request facts.
//
// Thread safety: value type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "pkg/policy/action.h"
#include "pkg/policy/condition/condition_values.h"

namespace vorex::policy {

struct Args {
    std::string AccountName;  // empty for a request without credentials
    policy::Action Action;
    std::string BucketName;
    condition::ConditionValues ConditionValues;
    bool IsOwner = false;
    std::string ObjectName;  // empty for a bucket-level question

    // {"account", "action", "bucket", "conditions", "owner", "object"}.
    nlohmann::ordered_json ToJSON() const;
};

}  // namespace vorex::policy
