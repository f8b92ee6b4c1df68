/*
 * Parses the JSON policy of a browser form upload and checks the submitted form fields against it.
 * parsePostPolicyForm turns both ways of writing a condition into one map, from a lower-case name
 * with its "$" to a list of operator and value pairs. checkPostPolicy then tests the expiry,
 * refuses fields that no condition names, and tests the conditions, stopping at the first failure.
 * The two halves share the spelling of those names, so a change to how keys are stored must be
 * made in the lookups too.
 */
#include "cmd/api/post_policy.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json_detail.h"
#include "base/strings.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace postpolicy_json {

using json = nlohmann::ordered_json;

// Used only for error texts. Signed, unsigned and floating numbers all fall to the default.
std::string typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::object: return "object";
        case json::value_t::array: return "array";
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "bool";
        case json::value_t::null: return "null";
        default: return "number";
    }
}

// Gives an empty string for a value of another type, where get would throw. Callers that must tell
// the two apart test is_string themselves.
std::string toString(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string toLowerString(const json& v) { return ToLower(toString(v)); }

// A limit may be written as a number or as text: 1024 and "1024" both give 1024.
Result<int64_t> toInteger(const json& v) {
    if (v.is_string()) return ParseInt(v.get<std::string>());
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return Error::New("Invalid number format");
        return int64_t(u);
    }
    if (v.is_number_float()) {
        // The literal below rounds to 2^63, one above INT64_MAX, so the strict comparison keeps
        // the cast in range.
        const double d = v.get<double>();
        // Outside the range of int64 the truncation has no value.
        if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18)) return Error::New("Invalid number format");
        // The cast cuts toward zero: 10.9 gives 10.
        return int64_t(d);
    }
    return Error::New("Invalid number format");
}

Error unknownType(const json& cond) {
    return Error::New("Unknown type " + typeName(cond) + " of conditional field value " + cond.dump() +
                      " found in POST policy form");
}

}  // namespace postpolicy_json

Result<PostPolicyForm> parsePostPolicyForm(std::string_view policy) {
    using namespace postpolicy_json;
    json doc = ParseJSON(policy);
    if (doc.is_discarded()) return Error::New("invalid character in POST policy document");
    if (!doc.is_object()) return Error::New("POST policy document is not an object");
    // Keys match without regard to case; the last one of a name wins.
    json expiration = "";
    json conditions = json::array();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = ToLower(it.key());
        if (key == "expiration") expiration = it.value();
        // A null list counts as an empty one. Such a policy names no field, so the check lets
        // through only the exempt ones.
        if (key == "conditions") conditions = it.value().is_null() ? json::array() : it.value();
    }
    // A missing expiration keeps its default, which is a string, so it passes here and is left to
    // ParseRFC3339.
    if (!expiration.is_string()) return Error::New("POST policy expiration is not a string");
    if (!conditions.is_array()) return Error::New("POST policy conditions are not a list");

    PostPolicyForm form;
    auto t = ParseRFC3339(expiration.get<std::string>());
    if (!t.ok()) return t.err();
    form.Expiration = *t;

    for (const json& cond : conditions) {
        if (cond.is_object()) {
            for (auto it = cond.begin(); it != cond.end(); ++it) {
                if (!it.value().is_string()) return unknownType(cond);
                // The short form {"acl": "private"} is stored as "$acl" with "eq" and "private".
                // Conditions on the same name are appended, not replaced.
                form.Conditions.Policies["$" + ToLower(it.key())].push_back({"eq", it.value().get<std::string>()});
            }
        } else if (cond.is_array()) {
            if (cond.size() != 3) {
                return Error::New("Malformed conditional fields " + cond.dump() + " of type " + typeName(cond) +
                                  " found in POST policy form");
            }
            // An operator that is not a string becomes empty here and ends in unknownType below.
            const std::string op = toLowerString(cond[0]);
            if (op == "eq" || op == "starts-with") {
                // Checked before storing, because toString would otherwise turn a number into an
                // empty value without an error.
                for (const json& e : cond) {
                    if (!e.is_string()) return unknownType(cond);
                }
                // Only the name is lower-cased; the value keeps its case because it is compared
                // exactly.
                form.Conditions.Policies[toLowerString(cond[1])].push_back({op, toString(cond[2])});
            } else if (op == "content-length-range") {
                auto lo = toInteger(cond[1]);
                if (!lo.ok()) return lo.err();
                auto hi = toInteger(cond[2]);
                if (!hi.ok()) return hi.err();
                // A later range replaces an earlier one. It is only stored in the form;
                // checkPostPolicy does not read it.
                form.Conditions.ContentLengthRange = {*lo, *hi, true};
            } else {
                return unknownType(cond);
            }
        } else {
            return Error::New("Unknown field " + cond.dump() + " of type " + typeName(cond) +
                              " found in POST policy form");
        }
    }
    return form;
}

namespace {

// The name has the "$" and lower case that the parser gives its keys, so the lookup can compare
// exactly.
struct startsWithRule {
    std::string_view name;
    bool allowed;
};
// The conditions the check knows, and whether "starts-with" may be used on each.
constexpr startsWithRule postPolicyStartsWithFields[] = {
    {"$acl", true},
    {"$bucket", false},
    {"$cache-control", true},
    {"$content-type", true},
    {"$content-disposition", true},
    {"$content-encoding", true},
    {"$expires", true},
    {"$key", true},
    {"$success_action_redirect", true},
    {"$redirect", true},
    {"$success_action_status", false},
    {"$x-amz-algorithm", false},
    {"$x-amz-credential", false},
    {"$x-amz-date", false},
};

// Null means the name is not in the table, and the caller then picks a rule by prefix. The pointer
// refers to a static table and stays valid.
const startsWithRule* knownCondition(std::string_view name) {
    for (const auto& r : postPolicyStartsWithFields) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// The fields no condition has to name: the upload, the signed policy and
// its signature and signer, the bucket (always the URL's, set by the
// handler), and whatever the client marks as not for the policy.
bool exemptFromConditions(std::string_view field) {
    // These are in canonical header form and compared exactly, so the form's keys must be in that
    // form as well.
    static constexpr std::string_view exempt[] = {"File", "Policy", "X-Amz-Signature", "Signature",
                                                  "Awsaccesskeyid", "Bucket"};
    for (std::string_view e : exempt) {
        if (field == e) return true;
    }
    return HasPrefix(field, "X-Ignore-");
}

// With "starts-with" and "user/", "user/a.txt" holds and "users.txt" does not. An operator other
// than these two never holds.
bool conditionHolds(const PostPolicyCondition& c, const std::string& value) {
    if (c.Operator == "eq") return value == c.Value;
    if (c.Operator == "starts-with") return HasPrefix(value, c.Value);
    return false;
}

}  // namespace

// Reads the clock once and passes it on, so the overload below depends only on its arguments.
Error checkPostPolicy(const http::Header& formValues, const PostPolicyForm& postPolicyForm) {
    return checkPostPolicy(formValues, postPolicyForm, UTCNow());
}

Error checkPostPolicy(const http::Header& formValues, const PostPolicyForm& postPolicyForm, Time now) {
    // A policy expires at its exact instant: an expiration equal to now is already refused.
    if (!(postPolicyForm.Expiration > now)) return Error::New("Invalid according to Policy: Policy expired");

    // Every field the policy does not name is refused, not only metadata:
    // an unnamed "Content-Type" or "success_action_redirect" would let the
    // bearer of a signed form choose what the signer never agreed to.
    std::set<std::string, std::less<>> named;
    for (const auto& [name, cond] : postPolicyForm.Conditions.Policies) {
        // Brings policy names to the spelling of the form's keys: "$content-type" becomes
        // "Content-Type".
        if (HasPrefix(name, "$")) named.insert(http::CanonicalHeaderKey(name.substr(1)));
    }
    for (const auto& [field, values] : formValues) {
        if (!exemptFromConditions(field) && !named.contains(field)) {
            return Error::New("Invalid according to Policy: Extra input fields: " + field);
        }
    }
    for (const auto& [name, conds] : postPolicyForm.Conditions.Policies) {
        const std::string value = formValues.Get(http::CanonicalHeaderKey(TrimPrefix(name, "$")));
        // Conditions on one name must all hold: with "starts-with" "a" and "starts-with" "ab", the
        // value "ac" is refused.
        for (const PostPolicyCondition& cond : conds) {
            // The table is asked first, so "$x-amz-date" is handled here, while
            // "$x-amz-meta-color" goes to the next branch, whose error spells out the condition.
            if (const startsWithRule* rule = knownCondition(name)) {
                // The operator itself is refused for such a field, whatever the value:
                // "starts-with" on "$bucket" fails even if the prefix matches.
                if (cond.Operator == "starts-with" && !rule->allowed) {
                    return Error::New("Invalid according to Policy: Policy Condition failed");
                }
                if (!conditionHolds(cond, value)) {
                    return Error::New("Invalid according to Policy: Policy Condition failed");
                }
            } else if (HasPrefix(name, "$x-amz-")) {
                if (!conditionHolds(cond, value)) {
                    return Error::New("Invalid according to Policy: Policy Condition failed: [" + cond.Operator +
                                      ", " + name + ", " + cond.Value + "]");
                }
            } else if (HasPrefix(name, "$") && !conditionHolds(cond, value)) {
                // The condition that lets a field through also binds its value.
                return Error::New("Invalid according to Policy: Policy Condition failed");
            }
        }
    }
    return {};
}

}  // namespace vorex
