/*
 * Decides requests against an identity policy document, checks and converts that document, and
 * supplies the built-in policies. Text given to ParseConfig is decoded strictly and then validated
 * as a separate step, so the decoded policy can be returned beside a validation error. Evaluation
 * and JSON conversion are delegated to the shared policy templates, while the rule against
 * duplicate statements is applied here.
 */
#include "pkg/iam/policy/policy.h"

#include <nlohmann/json.hpp>

#include "pkg/policy/document.h"

namespace vorex::iampolicy {

using policy::JSON;

bool Policy::IsAllowed(const Args& args) const {
    return policy::statementsAllow(Statements, args);
}

Error Policy::isValid() const {
    if (Error err = policy::checkVersion(Version)) return err;
    for (const Statement& s : Statements) {
        if (Error err = s.isValid()) return err;
    }
    // Visits each unordered pair once: three statements give (0,1), (0,2) and (1,2). A pair is
    // refused when it shares an action, a resource and the same condition text. Effect is not
    // compared, so an Allow and a Deny that agree in all three are refused as well.
    for (size_t i = 0; i < Statements.size(); i++) {
        const Statement& a = Statements[i];
        for (size_t j = i + 1; j < Statements.size(); j++) {
            const Statement& b = Statements[j];
            ActionSet actions = a.Actions.Intersection(b.Actions);
            if (actions.IsEmpty()) continue;
            ResourceSet resources = a.Resources.Intersection(b.Resources);
            if (resources.IsEmpty()) continue;
            if (a.Conditions.String() != b.Conditions.String()) continue;
            return Error::New("duplicate actions " + actions.String() + ", resources " + resources.String() +
                              " found in statements " + a.String() + ", " + b.String());
        }
    }
    return {};
}

Error Policy::Validate() const {
    if (Error err = isValid()) return err;
    for (const Statement& s : Statements) {
        if (Error err = s.Validate()) return err;
    }
    return {};
}

Result<JSON> Policy::ToJSON() const {
    return policy::writeDocument(*this);
}

Result<std::string> Policy::MarshalJSON() const {
    return policy::marshalDocument(*this);
}

Result<Policy> Policy::FromJSON(const JSON& j, bool strict) {
    return policy::readDocument<Policy, Statement>(j, strict);
}

Error Policy::UnmarshalJSON(std::string_view text) {
    return policy::unmarshalDocument<Policy, Statement>(text, *this);
}

ParsedPolicy ParseConfig(std::string_view text) {
    Result<Policy> p = policy::parseDocument<Policy, Statement>(text, /*strict=*/true);
    if (!p.ok()) return {std::nullopt, p.err()};
    // Must run before the next line moves the policy out. Callers have to test err, not the
    // presence of a policy.
    Error err = p->Validate();
    return {std::move(*p), std::move(err)};
}

ParsedPolicy ParseConfig(io::Reader& reader) {
    Result<std::vector<uint8_t>> data = io::ReadAll(reader);
    if (!data.ok()) return {std::nullopt, data.err()};
    // The view borrows data's buffer, which stays alive until the parse has returned.
    return ParseConfig(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

namespace {

// The pattern "*" has no slash and its bucket name holds a star, so it counts as both a bucket and
// an object resource.
Policy canned(ActionSet actions) {
    return Policy{ID(), std::string(policy::DefaultVersion),
                  {NewStatement(Allow, std::move(actions), NewResourceSet({NewResource("*", "")}), {})}};
}

}  // namespace

const Policy& ReadWrite() {
    static const Policy p = canned(NewActionSet({AllActions}));
    return p;
}

const Policy& ReadOnly() {
    static const Policy p = canned(NewActionSet({GetBucketLocationAction, GetObjectAction}));
    return p;
}

const Policy& WriteOnly() {
    static const Policy p = canned(NewActionSet({PutObjectAction}));
    return p;
}

const std::vector<std::pair<std::string, Policy>>& DefaultPolicies() {
    static const std::vector<std::pair<std::string, Policy>> all{
        {"readwrite", ReadWrite()},
        {"readonly", ReadOnly()},
        {"writeonly", WriteOnly()},
    };
    return all;
}

}  // namespace vorex::iampolicy
