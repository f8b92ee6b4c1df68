/*
 * Converts between the two policy models by writing one as JSON and reading it as the other, so
 * only what the JSON form carries gets across.
 */
#include "cmd/policy/bucket_access_policy.h"

#include <string>

#include "cmd/policy/policy_sys.h"

namespace vorex {

Result<clientpolicy::BucketAccessPolicy> PolicyToBucketAccessPolicy(const policy::Policy* p) {
    clientpolicy::BucketAccessPolicy out;
    // Handled first because the marshalling below dereferences p.
    if (!p) {
        out.Version = std::string(defaultPolicyVersion);
        return out;
    }
    auto text = p->MarshalJSON();
    if (!text.ok()) return text.err();
    if (Error err = out.UnmarshalJSON(*text)) return err;
    return out;
}

Result<policy::Policy> BucketAccessPolicyToPolicy(const clientpolicy::BucketAccessPolicy& p) {
    policy::Policy out;
    if (Error err = out.UnmarshalJSON(p.MarshalJSON())) return err;
    return out;
}

}  // namespace vorex
