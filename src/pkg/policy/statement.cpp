/*
 * Decides whether one statement applies to a request, and checks, compares and converts
 * statements. FromJSON fills a default statement member by member and returns it only after
 * isValid accepts it, so absent members are caught there. Validate adds the check against a
 * concrete bucket. IsAllowed assumes a valid statement and does not check again.
 */
#include "pkg/policy/statement.h"

#include <nlohmann/json.hpp>

#include "pkg/policy/document.h"

namespace vorex::policy {

Statement NewStatement(Effect effect, Principal principal, ActionSet actions, ResourceSet resources,
                       condition::Functions conditions) {
    // The Sid stays empty and nothing is checked; call isValid before relying on the result.
    return Statement{ID(), std::move(effect), std::move(principal), std::move(actions), std::move(resources),
                     std::move(conditions)};
}

bool operator==(const Statement& a, const Statement& b) {
    // Conditions are compared through their text form, as in the overlap check of Policy::isValid.
    return a.SID == b.SID && a.Effect == b.Effect && a.Principal == b.Principal && a.Actions == b.Actions &&
           a.Resources == b.Resources && a.Conditions.String() == b.Conditions.String();
}

bool Statement::IsAllowed(const Args& args) const {
    // Every part has to match, and conditions are evaluated last, only for a request that
    // principal, action and resource already cover.
    auto matches = [&] {
        if (!Principal.Match(args.AccountName)) return false;
        if (!Actions.Contains(args.Action)) return false;
        if (!Resources.Match(resourceQuestionText(args.BucketName, args.ObjectName), args.ConditionValues)) {
            return false;
        }
        // A condition that cannot judge the request fails closed: it never
        // opens an Allow and never lifts a Deny.
        return Effect == Allow ? Conditions.Evaluate(args.ConditionValues)
                               : Conditions.EvaluateToDeny(args.ConditionValues);
    };
    // A matching Allow gives true and a matching Deny false; without a match the results are
    // reversed. A true from a Deny statement is therefore no permission by itself.
    return Effect.IsAllowed(matches());
}

Error Statement::isValid() const {
    if (!Effect.IsValid()) return Error::New("invalid Effect " + Effect.String());
    if (!Principal.IsValid()) return Error::New("invalid Principal " + Principal.String());
    if (Actions.IsEmpty()) return Error::New("Action must not be empty");
    if (Resources.IsEmpty()) return Error::New("Resource must not be empty");
    // Collected once, because the same keys are checked against every action below.
    const condition::KeySet keys = Conditions.Keys();
    for (const Action& a : Actions) {
        bool fits = a.isObjectAction() ? Resources.objectResourceExists() : Resources.bucketResourceExists();
        if (!fits) {
            return Error::New("unsupported Resource found " + Resources.String() + " for action " + a.String());
        }
        if (Error err = checkConditionKeys(keys, bucketActionKeys(a), a.String())) return err;
    }
    return {};
}

Error Statement::Validate(std::string_view bucket) const {
    if (Error err = isValid()) return err;
    return Resources.Validate(bucket);
}

std::string Statement::String() const {
    return "{" + SID.String() + " " + Effect.String() + " " + Principal.String() + " " + Actions.String() + " " +
           Resources.String() + " " + Conditions.String() + "}";
}

Result<JSON> Statement::ToJSON() const {
    // The shared writer handles the common members; the callback supplies the principal, and its
    // error is passed back to the writer.
    return writeStatement(*this, [this](JSON& out) -> Error {
        Result<JSON> principal = Principal.ToJSON();
        if (!principal.ok()) return principal.err();
        out["Principal"] = std::move(*principal);
        return {};
    });
}

Result<Statement> Statement::FromJSON(const JSON& j, bool strict) {
    Statement s;
    Error err = readObject(j, "Statement", {"Sid", "Effect", "Principal", "Action", "Resource", "Condition"},
                           strict, [&](std::string_view name, const JSON& v) -> Error {
                               // Only the principal is decoded here; the other declared members go
                               // to the shared reader.
                               if (name != "Principal") return readStatementMember(name, v, s);
                               // The qualified name is needed because plain `Principal` would find
                               // the data member of Statement. `strict` is passed on so that
                               // undeclared members inside the principal are treated alike.
                               Result<policy::Principal> p = Principal::FromJSON(v, strict);
                               if (!p.ok()) return p.err();
                               s.Principal = std::move(*p);
                               return {};
                           });
    if (err) return err;
    if (Error invalid = s.isValid()) return invalid;
    return s;
}

}  // namespace vorex::policy
