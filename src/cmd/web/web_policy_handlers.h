// The argument and reply records of the browser's bucket policy methods:
// the canned policy of one prefix, of every prefix the bucket's policy
// names, and the change of one prefix's canned policy. The methods are
// members of webAPIHandlers (web_handlers.h).
//
// Thread safety: values.
#pragma once

#include <string>
#include <vector>

#include "cmd/web/json_rpc.h"
#include "cmd/web/web_context.h"

namespace vorex {

struct GetBucketPolicyArgs final : ToKeyValuer {
    std::string BucketName;
    std::string Prefix;
    static Result<GetBucketPolicyArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};
struct GetBucketPolicyRep {
    std::string UIVersion;
    std::string Policy;
    nlohmann::json ToJSON() const { return {{"uiVersion", UIVersion}, {"policy", Policy}}; }
};

struct ListAllBucketPoliciesArgs final : ToKeyValuer {
    std::string BucketName;
    static Result<ListAllBucketPoliciesArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};
// One prefix and its canned policy (not the canned package's document).
struct BucketAccessPolicy {
    std::string Bucket;
    std::string Prefix;
    std::string Policy;
};
struct ListAllBucketPoliciesRep {
    std::string UIVersion;
    std::vector<BucketAccessPolicy> Policies;  // null in JSON when empty
    nlohmann::json ToJSON() const;
};

struct SetBucketPolicyWebArgs final : ToKeyValuer {
    std::string BucketName;
    std::string Prefix;
    std::string Policy;
    static Result<SetBucketPolicyWebArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};

}  // namespace vorex
