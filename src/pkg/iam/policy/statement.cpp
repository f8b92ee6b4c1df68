/*
 * Evaluates one policy statement against a request and enforces the rules a statement must meet.
 * Evaluation tests action, then resource, then conditions, stopping at the first miss, and lets
 * the effect turn the result into the answer. Reading fills a blank statement member by member and
 * validates it at the end, so FromJSON returns a statement only when isValid accepts it.
 */
#include "pkg/iam/policy/statement.h"

#include <nlohmann/json.hpp>

#include "pkg/policy/document.h"
#include "pkg/policy/resource.h"

namespace vorex::iampolicy {

using policy::JSON;

JSON Args::ToJSON() const {
    JSON out = policy::writeArgs(*this);
    // Null claims are written as an empty object, so the member is present for requesters without
    // a token too.
    out["claims"] = Claims ? JSON(*Claims) : JSON::object();
    return out;
}

Statement NewStatement(Effect effect, ActionSet actions, ResourceSet resources, condition::Functions conditions) {
    return Statement{ID(), std::move(effect), std::move(actions), std::move(resources), std::move(conditions)};
}

bool operator==(const Statement& a, const Statement& b) {
    // Conditions are compared through their text form, the same test Policy::isValid uses for
    // duplicates.
    return a.SID == b.SID && a.Effect == b.Effect && a.Actions == b.Actions && a.Resources == b.Resources &&
           a.Conditions.String() == b.Conditions.String();
}

bool Statement::IsAllowed(const Args& args) const {
    auto matches = [&] {
        if (!Actions.Match(args.Action)) return false;
        // A bucket-level question ends in "/", so that "B/*" answers it too.
        std::string resource = args.ObjectName.empty()
                                   ? args.BucketName + "/"
                                   : policy::resourceQuestionText(args.BucketName, args.ObjectName);
        if (!Resources.Match(resource, args.ConditionValues)) return false;
        // A condition that cannot judge the request fails closed: it never
        // opens an Allow and never lifts a Deny.
        return Effect == Allow ? Conditions.Evaluate(args.ConditionValues)
                               : Conditions.EvaluateToDeny(args.ConditionValues);
    };
    return Effect.IsAllowed(matches());
}

Error Statement::isValid() const {
    if (!Effect.IsValid()) return Error::New("invalid Effect " + Effect.String());
    if (Actions.IsEmpty()) return Error::New("Action must not be empty");
    if (Resources.IsEmpty()) return Error::New("Resource must not be empty");
    if (Error err = Resources.Validate()) return err;
    // The keys are gathered once for the whole block but checked against each action separately,
    // so a key allowed for one action can still be refused because of another in the same
    // statement.
    const condition::KeySet keys = Conditions.Keys();
    for (const Action& a : Actions) {
        if (Error err = policy::checkConditionKeys(keys, identityActionKeys(a), a.String())) return err;
    }
    return {};
}

std::string Statement::String() const {
    return "{" + SID.String() + " " + Effect.String() + " " + Actions.String() + " " + Resources.String() + " " +
           Conditions.String() + "}";
}

Result<JSON> Statement::ToJSON() const {
    return policy::writeStatement(*this, nullptr);
}

Result<Statement> Statement::FromJSON(const JSON& j, bool strict) {
    Statement s;
    Error err = policy::readObject(j, "Statement", {"Sid", "Effect", "Action", "Resource", "Condition"}, strict,
                                   [&](std::string_view name, const JSON& v) {
                                       return policy::readStatementMember(name, v, s);
                                   });
    if (err) return err;
    // A member missing from the JSON keeps its default: with a valid effect but no "Action", the
    // set is empty and the result is "Action must not be empty".
    if (Error invalid = s.isValid()) return invalid;
    return s;
}

}  // namespace vorex::iampolicy
