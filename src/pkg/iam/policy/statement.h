// A statement of an identity policy: an effect for some actions and
// resources under an optional condition block. The identity holding the
// policy is the principal, so there is no principal field.
//
// Thread safety: immutable once read; share freely.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/iam/policy/action.h"
#include "pkg/iam/policy/resource.h"
#include "pkg/policy/condition/func.h"
#include "pkg/policy/effect.h"

namespace vorex::iampolicy {

using policy::ID;
using policy::Effect;
using policy::Allow;
using policy::Deny;

// The authorisation question: the bucket language's six fields, with an
// identity-policy action, and the claims of a temporary credential's token.
struct Args {
    std::string AccountName;
    iampolicy::Action Action;
    std::string BucketName;
    condition::ConditionValues ConditionValues;
    bool IsOwner = false;
    std::string ObjectName;
    // A JSON object, or null for requesters without a token. Evaluation
    // does not read it.
    std::shared_ptr<const nlohmann::json> Claims;

    // {"account", "action", "bucket", "conditions", "owner", "object", "claims"}.
    nlohmann::ordered_json ToJSON() const;
};

struct Statement {
    ID SID;
    policy::Effect Effect;
    ActionSet Actions;
    ResourceSet Resources;
    condition::Functions Conditions;

    // Whether the statement matches `args`, through Effect.IsAllowed.
    bool IsAllowed(const Args& args) const;
    // The statement rules; the first failure.
    Error isValid() const;
    Error Validate() const { return isValid(); }
    // "{sid effect actions resources conditions}".
    std::string String() const;

    Result<nlohmann::ordered_json> ToJSON() const;
    // In strict mode an undeclared member ("Principal" among them) is refused.
    static Result<Statement> FromJSON(const nlohmann::ordered_json& j, bool strict);

    friend bool operator==(const Statement& a, const Statement& b);
};

Statement NewStatement(Effect effect, ActionSet actions, ResourceSet resources, condition::Functions conditions);

}  // namespace vorex::iampolicy
