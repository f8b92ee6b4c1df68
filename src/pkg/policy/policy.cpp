/*
 * Checks, reads, writes and evaluates whole bucket policies, leaving the work on single statements
 * to Statement and the common document handling to helpers from document.h. ParseConfig reads
 * strictly and then validates against the bucket, while UnmarshalJSON does no bucket check.
 * Evaluation does not validate the policy first, so callers should pass one that has been read or
 * checked.
 */
#include "pkg/policy/policy.h"

#include <nlohmann/json.hpp>

#include "pkg/policy/document.h"

namespace vorex::policy {

JSON Args::ToJSON() const {
    return writeArgs(*this);
}

bool Policy::IsAllowed(const Args& args) const {
    return statementsAllow(Statements, args);
}

Error Policy::isValid() const {
    if (Error err = checkVersion(Version)) return err;
    for (const Statement& s : Statements) {
        if (Error err = s.isValid()) return err;
    }
    // Compares each unordered pair once: three statements give (0,1), (0,2) and (1,2). A pair is
    // refused only if principals, actions, resources and conditions all coincide. Effects are not
    // compared, so an Allow and a Deny can also clash.
    for (size_t i = 0; i < Statements.size(); i++) {
        const Statement& a = Statements[i];
        for (size_t j = i + 1; j < Statements.size(); j++) {
            const Statement& b = Statements[j];
            // The intersection holds patterns present in both sets, not names that both would
            // match: "*" and "alice" have nothing in common here.
            set::StringSet principals = a.Principal.Intersection(b.Principal);
            if (principals.IsEmpty()) continue;
            ActionSet actions = a.Actions.Intersection(b.Actions);
            if (actions.IsEmpty()) continue;
            ResourceSet resources = a.Resources.Intersection(b.Resources);
            if (resources.IsEmpty()) continue;
            if (a.Conditions.String() != b.Conditions.String()) continue;
            return Error::New("duplicate principal " + principals.String() + ", actions " + actions.String() +
                              ", resouces " + resources.String() + " found in statements " + a.String() + ", " +
                              b.String());
        }
    }
    return {};
}

Error Policy::Validate(std::string_view bucket) const {
    if (Error err = isValid()) return err;
    for (const Statement& s : Statements) {
        if (Error err = s.Validate(bucket)) return err;
    }
    return {};
}

Result<JSON> Policy::ToJSON() const {
    return writeDocument(*this);
}

Result<std::string> Policy::MarshalJSON() const {
    return marshalDocument(*this);
}

Result<Policy> Policy::FromJSON(const JSON& j, bool strict) {
    return readDocument<Policy, Statement>(j, strict);
}

Error Policy::UnmarshalJSON(std::string_view text) {
    return unmarshalDocument<Policy, Statement>(text, *this);
}

ParsedPolicy ParseConfig(std::string_view text, std::string_view bucket) {
    Result<Policy> p = parseDocument<Policy, Statement>(text, /*strict=*/true);
    if (!p.ok()) return {std::nullopt, p.err()};
    // Must run before the policy is moved into the result, since Validate reads it.
    Error err = p->Validate(bucket);
    return {std::move(*p), std::move(err)};
}

ParsedPolicy ParseConfig(io::Reader& reader, std::string_view bucket) {
    Result<std::vector<uint8_t>> data = io::ReadAll(reader);
    if (!data.ok()) return {std::nullopt, data.err()};
    // The view borrows the buffer in `data`, which lives until the inner call has returned.
    return ParseConfig(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), bucket);
}

}  // namespace vorex::policy
