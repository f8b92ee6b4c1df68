// A statement of a bucket policy: an effect for some principals, actions
// and resources, under an optional condition block.
//
// Thread safety: immutable once read; share freely.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/policy/action.h"
#include "pkg/policy/args.h"
#include "pkg/policy/condition/func.h"
#include "pkg/policy/effect.h"
#include "pkg/policy/principal.h"
#include "pkg/policy/resource.h"

namespace vorex::policy {

struct Statement {
    ID SID;
    policy::Effect Effect;
    policy::Principal Principal;
    ActionSet Actions;
    ResourceSet Resources;
    condition::Functions Conditions;

    // Whether the statement matches `args`, through Effect.IsAllowed: for a
    // "Deny" statement false means it matches.
    bool IsAllowed(const Args& args) const;
    // The statement rules; the first failure.
    Error isValid() const;
    // isValid, then every resource against `bucket`.
    Error Validate(std::string_view bucket) const;
    // "{sid effect principal actions resources conditions}".
    std::string String() const;

    // The error of isValid or of a member that cannot be written; "Sid" and
    // "Condition" are left out when empty.
    Result<nlohmann::ordered_json> ToJSON() const;
    // Every member read by its own reader, then isValid. In strict mode an
    // undeclared member of the statement or its principal is refused.
    static Result<Statement> FromJSON(const nlohmann::ordered_json& j, bool strict);

    friend bool operator==(const Statement& a, const Statement& b);
};

Statement NewStatement(Effect effect, Principal principal, ActionSet actions, ResourceSet resources,
                       condition::Functions conditions);

}  // namespace vorex::policy
