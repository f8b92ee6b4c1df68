/*
 * Answers which identity-policy action names exist, which requests a named action covers, and
 * which condition keys may accompany it. Both lookup tables are derived from
 * policy::supportedActions() on first use and stay unchanged afterwards, so an action added to
 * that list appears in both. Parsing and writing go through the shared policy templates,
 * instantiated with this namespace's types.
 */
#include "pkg/iam/policy/action.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/policy/action.h"
#include "pkg/policy/document.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex::iampolicy {

using policy::JSON;

const std::vector<Action>& supportedIdentityActions() {
    static const std::vector<Action> actions = [] {
        std::vector<Action> out{AllActions};
        for (const policy::Action& a : policy::supportedActions()) out.emplace_back(a.String());
        return out;
    }();
    return actions;
}

// Compares whole text, not patterns: "s3:Get*" is not in the list and is therefore invalid,
// although Match would treat it as a pattern.
bool Action::IsValid() const {
    const std::vector<Action>& all = supportedIdentityActions();
    return std::find(all.begin(), all.end(), *this) != all.end();
}

bool Action::Match(const Action& requested) const {
    return wildcard::Match(s_, requested.s_);
}

Result<Action> parseAction(const std::string& s) {
    return policy::parseActionText<Action>(s);
}

Result<JSON> Action::ToJSON() const {
    return policy::writeAction(*this);
}

Result<Action> Action::FromJSON(const JSON& j) {
    return policy::readAction<Action>(j);
}

const condition::KeySet& identityActionKeys(const Action& a) {
    using namespace condition;
    // The bucket language's table, where the bucket-level actions it gives no
    // key allow the common keys here, except deleting a bucket.
    static const std::map<Action, KeySet> table = [] {
        KeySet all, common;
        for (const Key& k : conditionKeyList) all.Add(k);
        for (const Key& k : commonKeyList) common.Add(k);
        std::map<Action, KeySet> out{{AllActions, all}};
        for (const policy::Action& b : policy::supportedActions()) {
            KeySet keys = policy::bucketActionKeys(b);
            if (keys.IsEmpty() && b != policy::DeleteBucketAction) keys = common;
            out.emplace(Action(b.String()), std::move(keys));
        }
        return out;
    }();
    // The lookup is by exact name, without wildcard expansion. A miss returns this static empty
    // set, because a reference to an ordinary local would dangle.
    static const KeySet none;
    auto it = table.find(a);
    return it == table.end() ? none : it->second;
}

// An empty set matches no request.
bool ActionSet::Match(const Action& requested) const {
    return std::any_of(begin(), end(), [&](const Action& a) { return a.Match(requested); });
}

Result<JSON> ActionSet::ToJSON() const {
    return policy::writeSet(*this, "empty action set");
}

Result<ActionSet> ActionSet::FromJSON(const JSON& j) {
    return policy::readActionSet<ActionSet, Action>(j);
}

}  // namespace vorex::iampolicy
