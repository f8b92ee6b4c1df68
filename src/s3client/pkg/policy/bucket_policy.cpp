/*
 * Translates between canned bucket policies (none, read-only, write-only, read-write) and lists of
 * S3 policy statements, and reads and writes those lists as JSON. Setting a policy first strips
 * the rights that the canned scheme grants for a prefix, then appends new statements, merging them
 * into existing ones where that keeps the meaning. Reading a policy goes the other way: it gathers
 * bucket and object rights from matching statements and maps the combination to a name. Both
 * directions share one table of action sets and the same resource strings, so a change to either
 * affects granting, removal and recognition together.
 */
#include "s3client/pkg/policy/bucket_policy.h"

#include "base/json_detail.h"
#include "base/strings.h"

namespace vorex::clientpolicy {

namespace {

using set::StringSet;

constexpr std::string_view awsResourcePrefix = "arn:aws:s3:::";
constexpr std::string_view effectAllow = "Allow";
constexpr std::string_view opStringEquals = "StringEquals";
constexpr std::string_view opStringNotEquals = "StringNotEquals";
constexpr std::string_view keyS3Prefix = "s3:prefix";

// The action sets of the canned scheme, built once.
struct actionSets {
    StringSet bucketBase{"s3:GetBucketLocation"};
    StringSet bucketRead{"s3:ListBucket"};
    StringSet bucketWrite{"s3:ListBucketMultipartUploads"};
    StringSet objectRead{"s3:GetObject"};
    StringSet objectWrite{"s3:AbortMultipartUpload", "s3:DeleteObject", "s3:ListMultipartUploadParts",
                          "s3:PutObject"};
    // The unions read members declared above them, and members are initialised in declaration
    // order, so these two must stay last.
    StringSet objectReadWrite = objectRead.Union(objectWrite);
    StringSet supported = bucketBase.Union(bucketRead).Union(bucketWrite).Union(objectReadWrite);
};
// A function-local static is built on first use, under the language's thread-safe initialisation,
// and does not depend on the start-up order of other globals.
const actionSets& actions() {
    static const actionSets sets;
    return sets;
}

// An empty `members` gives true; appendStatement relies on plain containment, so callers that need
// a non-empty set must test for it themselves.
bool containsAll(const StringSet& s, const StringSet& members) {
    for (const auto& m : members) {
        if (!s.Contains(m)) return false;
    }
    return true;
}

bool hasPrefixMatch(const std::string& s, const std::string& prefix) {
    return HasPrefix(s, prefix);
}

std::string bucketResource(const std::string& bucket) {
    return std::string(awsResourcePrefix) + bucket;
}

std::string objectResource(const std::string& bucket, const std::string& prefix) {
    return std::string(awsResourcePrefix) + bucket + "/" + prefix + "*";
}

// The wildcard may stand beside other AWS principals. CanonicalUser entries are not consulted.
bool allowsEveryone(const Statement& s) {
    return s.Effect == effectAllow && s.Principal.AWS.Contains("*");
}

// The "s3:prefix" values under `op`, or null.
StringSet* prefixValues(Statement& s, std::string_view op) {
    if (!s.Conditions) return nullptr;
    auto it = s.Conditions->find(op);
    if (it == s.Conditions->end()) return nullptr;
    auto key = it->second.find(keyS3Prefix);
    return key == it->second.end() ? nullptr : &key->second;
}
const StringSet* prefixValues(const Statement& s, std::string_view op) {
    // The cast lets both overloads share one lookup. The lookup writes nothing, and the result
    // becomes const again on return.
    return prefixValues(const_cast<Statement&>(s), op);
}

// An absent map and a present but empty one compare as different, so code that empties a map has
// to reset the optional as well.
bool conditionsEqual(const std::optional<ConditionMap>& a, const std::optional<ConditionMap>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // Equal sizes at both levels make a one-way lookup enough: if each entry of `a` is found in
    // `b`, then `b` has no extras.
    if (a->size() != b->size()) return false;
    for (const auto& [op, keys] : *a) {
        auto other = b->find(op);
        if (other == b->end() || other->second.size() != keys.size()) return false;
        for (const auto& [key, values] : keys) {
            auto v = other->second.find(key);
            if (v == other->second.end() || !v->second.Equals(values)) return false;
        }
    }
    return true;
}

// Values under a shared key are united, so {"s3:prefix": {"a/"}} and {"s3:prefix": {"b/"}} give
// {"s3:prefix": {"a/", "b/"}}. Neither input changes.
ConditionKeyMap mergeConditionKeyMap(const ConditionKeyMap& first, const ConditionKeyMap& second) {
    ConditionKeyMap out = CopyConditionKeyMap(first);
    for (const auto& [key, values] : second) {
        auto it = out.find(key);
        if (it != out.end()) {
            it->second = it->second.Union(values);
        } else {
            out.emplace(key, values);
        }
    }
    return out;
}

ConditionMap mergeConditionMap(const ConditionMap& first, const ConditionMap& second) {
    ConditionMap out;
    for (const auto& [op, keys] : first) out.emplace(op, CopyConditionKeyMap(keys));
    for (const auto& [op, keys] : second) out.Add(op, keys);
    return out;
}

Statement newCannedStatement(StringSet acts, std::string resource) {
    Statement s;
    s.Actions = std::move(acts);
    s.Effect = std::string(effectAllow);
    s.Principal.AWS = StringSet{"*"};
    s.Resources = StringSet{std::move(resource)};
    return s;
}

// Builds the bucket-level half of a policy: location for every canned kind, listing for the
// reading kinds, and multipart listing for the writing kinds. These come out as separate
// statements, and appendStatement later folds together those with equal conditions.
std::vector<Statement> newBucketStatement(const BucketPolicy& policy, const std::string& bucket,
                                          const std::string& prefix) {
    std::vector<Statement> out;
    if (bucket.empty()) return out;
    const std::string res = bucketResource(bucket);
    out.push_back(newCannedStatement(actions().bucketBase, res));
    if (policy == BucketPolicyReadOnly || policy == BucketPolicyReadWrite) {
        Statement read = newCannedStatement(actions().bucketRead, res);
        // A bucket resource has no room for a prefix, so the limit on listing goes into a
        // StringEquals condition. With an empty prefix the statement stays unconditional and
        // allows listing of the whole bucket.
        if (!prefix.empty()) {
            ConditionKeyMap keys;
            keys.Add(std::string(keyS3Prefix), StringSet{prefix});
            read.Conditions = ConditionMap{};
            read.Conditions->Add(std::string(opStringEquals), keys);
        }
        out.push_back(std::move(read));
    }
    if (policy == BucketPolicyWriteOnly || policy == BucketPolicyReadWrite) {
        out.push_back(newCannedStatement(actions().bucketWrite, res));
    }
    return out;
}

// Expects one of the three granting policies; another value leaves the action set empty.
// newStatements filters those out beforehand.
Statement newObjectStatement(const BucketPolicy& policy, const std::string& bucket, const std::string& prefix) {
    StringSet acts;
    if (policy == BucketPolicyReadOnly) {
        acts = actions().objectRead;
    } else if (policy == BucketPolicyWriteOnly) {
        acts = actions().objectWrite;
    } else if (policy == BucketPolicyReadWrite) {
        acts = actions().objectReadWrite;
    }
    return newCannedStatement(std::move(acts), objectResource(bucket, prefix));
}

std::vector<Statement> newStatements(const BucketPolicy& policy, const std::string& bucket,
                                     const std::string& prefix) {
    // Returning nothing for BucketPolicyNone is what makes SetPolicy with that policy a pure
    // removal.
    if (bucket.empty() || !IsValidBucketPolicy(policy) || policy == BucketPolicyNone) return {};
    std::vector<Statement> out = newBucketStatement(policy, bucket, prefix);
    out.push_back(newObjectStatement(policy, bucket, prefix));
    return out;
}

struct objectRights {
    bool read = false;
    bool write = false;
};
// Write needs the four write actions together, so a statement with just s3:PutObject does not
// count as write. A conditional statement grants nothing here, because its condition is not
// evaluated.
objectRights getObjectPolicy(const Statement& s) {
    if (!allowsEveryone(s) || s.hasConditions()) return {};
    return {containsAll(s.Actions, actions().objectRead), containsAll(s.Actions, actions().objectWrite)};
}

struct bucketRights {
    bool base = false;
    bool read = false;
    bool write = false;
};
// Finds what one bucket statement grants for `prefix`. Location and multipart listing count when
// unconditional; listing may also be granted through a prefix condition.
bucketRights getBucketPolicy(const Statement& s, const std::string& prefix) {
    bucketRights r;
    if (!allowsEveryone(s)) return r;
    r.base = containsAll(s.Actions, actions().bucketBase) && !s.hasConditions();
    r.write = containsAll(s.Actions, actions().bucketWrite) && !s.hasConditions();
    if (containsAll(s.Actions, actions().bucketRead)) {
        if (!prefix.empty() && s.hasConditions()) {
            // With StringEquals on {"a/", "b/"}, prefix "a/" may be listed; with StringNotEquals
            // on {"a/"} it may not. When both operators are present, StringEquals alone decides,
            // and other operators leave read false.
            if (s.Conditions->contains(opStringEquals)) {
                const StringSet* v = prefixValues(s, opStringEquals);
                r.read = v && v->Contains(prefix);
            } else if (s.Conditions->contains(opStringNotEquals)) {
                const StringSet* v = prefixValues(s, opStringNotEquals);
                r.read = v && !v->Contains(prefix);
            }
        } else {
            // An empty prefix asks about the whole bucket, which a conditional statement does not
            // grant.
            r.read = !s.hasConditions();
        }
    }
    return r;
}

// Selects the statements that removal may edit: public, with at least one action of the canned
// scheme, and naming the bucket or something in it. The "/" after the bucket keeps "logs" from
// matching "logs-old".
bool isValidStatement(const Statement& s, const std::string& bucket) {
    if (s.Actions.Intersection(actions().supported).IsEmpty() || !allowsEveryone(s)) return false;
    const std::string res = bucketResource(bucket);
    return s.Resources.Contains(res) || !s.Resources.FuncMatch(hasPrefixMatch, res + "/").IsEmpty();
}

struct inUse {
    bool read = false;
    bool write = false;
};
inUse getInUsePolicy(const std::vector<Statement>& statements, const std::string& bucket,
                     const std::string& prefix) {
    const std::string resourcePrefix = bucketResource(bucket) + "/";
    const std::string objRes = objectResource(bucket, prefix);
    inUse u;
    for (const Statement& s : statements) {
        // A statement that names the prefix being removed is skipped whole, even if it lists other
        // resources too.
        if (!s.Resources.Contains(objRes) && !s.Resources.FuncMatch(hasPrefixMatch, resourcePrefix).IsEmpty()) {
            if (containsAll(s.Actions, actions().objectRead)) u.read = true;
            if (containsAll(s.Actions, actions().objectWrite)) u.write = true;
        }
        if (u.read && u.write) break;
    }
    return u;
}

void removeObjectActions(Statement& s, const std::string& objRes) {
    if (s.hasConditions()) return;
    // With several resources the actions still serve the others, so only this resource goes. With
    // a single one the actions are stripped, and the caller drops the statement if none remain.
    if (s.Resources.Size() > 1) {
        s.Resources.Remove(objRes);
    } else {
        s.Actions = s.Actions.Difference(actions().objectRead).Difference(actions().objectWrite);
    }
}

// Takes this prefix's share out of a bucket statement. The in-use flags hold back the listing and
// multipart actions that other prefixes need.
void removeBucketActions(Statement& s, const std::string& prefix, const std::string& bucketRes, bool readInUse,
                         bool writeInUse) {
    if (s.Resources.Size() > 1) {
        s.Resources.Remove(bucketRes);
        return;
    }
    if (!readInUse && containsAll(s.Actions, actions().bucketRead)) {
        if (!s.hasConditions()) {
            s.Actions = s.Actions.Difference(actions().bucketRead);
        } else if (!prefix.empty()) {
            if (auto op = s.Conditions->find(opStringEquals); op != s.Conditions->end()) {
                // Emptied levels are erased from the inside out, first the key and then the
                // operator, so that hasConditions below sees whether any real condition is left.
                if (auto key = op->second.find(keyS3Prefix); key != op->second.end()) {
                    key->second.Remove(prefix);
                    if (key->second.IsEmpty()) op->second.erase(key);
                }
                if (op->second.empty()) s.Conditions->erase(op);
            }
            // Once the last condition is gone, s3:ListBucket must go with it; otherwise a listing
            // limited to "a/" would turn into a listing of the whole bucket. The reset makes the
            // optional absent, as conditionsEqual needs.
            if (!s.hasConditions()) {
                s.Conditions.reset();
                s.Actions = s.Actions.Difference(actions().bucketRead);
            }
        }
    }
    // Runs after the read step on purpose: a statement that has just lost its last condition
    // counts as unconditional here.
    if (!writeInUse && !s.hasConditions()) s.Actions = s.Actions.Difference(actions().bucketWrite);
}

// Works on copies in two passes. The first edits or drops statements and sets aside unconditional
// listing statements; the second decides whether those are still needed. Statements outside the
// canned scheme pass through unchanged.
std::vector<Statement> removeStatements(const std::vector<Statement>& statements, const std::string& bucket,
                                        const std::string& prefix) {
    const std::string bucketRes = bucketResource(bucket);
    const std::string objRes = objectResource(bucket, prefix);
    const inUse used = getInUsePolicy(statements, bucket, prefix);

    std::vector<Statement> out;
    std::vector<Statement> heldBack;
    StringSet covered;
    for (Statement s : statements) {
        if (!isValidStatement(s, bucket)) {
            out.push_back(std::move(s));
            continue;
        }
        if (s.Resources.Contains(bucketRes)) {
            // A conditional statement loses just this prefix from its list, so the needs of other
            // prefixes do not matter and both flags are false.
            if (s.hasConditions()) {
                removeBucketActions(s, prefix, bucketRes, false, false);
            } else {
                removeBucketActions(s, prefix, bucketRes, used.read, used.write);
            }
        } else if (s.Resources.Contains(objRes)) {
            removeObjectActions(s, objRes);
        }
        if (s.Actions.IsEmpty()) continue;
        if (s.Resources.Contains(bucketRes) && containsAll(s.Actions, actions().bucketRead) && allowsEveryone(s)) {
            if (s.hasConditions()) {
                if (const StringSet* v = prefixValues(s, opStringEquals)) {
                    for (const auto& p : *v) covered.Add(bucketRes + "/" + p + "*");
                }
            } else if (!covered.IsEmpty()) {
                heldBack.push_back(std::move(s));
                continue;
            }
        }
        out.push_back(std::move(s));
    }

    bool needed = false;
    for (const Statement& s : out) {
        if (!s.Resources.FuncMatch(hasPrefixMatch, bucketRes + "/").IsEmpty() &&
            s.Resources.Intersection(covered).IsEmpty()) {
            needed = true;
            break;
        }
    }
    if (needed) {
        for (Statement& s : heldBack) out.push_back(std::move(s));
    }
    // Handles what is left after the last canned policy goes. Removing read-only from a bucket
    // with an empty prefix leaves one statement with s3:GetBucketLocation, and clearing it yields
    // an empty list.
    if (out.size() == 1) {
        const Statement& s = out.front();
        if (s.Resources.Contains(bucketRes) && containsAll(s.Actions, actions().bucketBase) && allowsEveryone(s) &&
            !s.hasConditions()) {
            out.clear();
        }
    }
    return out;
}

// Adds a statement by changing the first existing one that can absorb it, and appends it
// otherwise. Just one dimension is widened at a time: uniting actions and resources together would
// also grant each side's actions on the other's resources.
void appendStatement(std::vector<Statement>& statements, const Statement& add) {
    for (Statement& s : statements) {
        const bool sameWho = s.Effect == add.Effect && s.Principal.AWS.Equals(add.Principal.AWS);
        const bool sameConditions = conditionsEqual(s.Conditions, add.Conditions);
        if (sameWho && sameConditions && s.Actions.Equals(add.Actions)) {
            s.Resources = s.Resources.Union(add.Resources);
            return;
        }
        // Folds the canned bucket statements together: s3:GetBucketLocation and
        // s3:ListBucketMultipartUploads on the same bucket become one statement.
        if (sameWho && sameConditions && s.Resources.Equals(add.Resources)) {
            s.Actions = s.Actions.Union(add.Actions);
            return;
        }
        if (containsAll(s.Resources, add.Resources) && containsAll(s.Actions, add.Actions) &&
            s.Effect == add.Effect && containsAll(s.Principal.AWS, add.Principal.AWS)) {
            // The existing statement already covers the addition under the same conditions, so
            // nothing changes.
            if (sameConditions) return;
            // Both sides need conditions for a merge. Listing under prefix "a/" plus listing under
            // "b/" becomes one statement with both values; if one side is unconditional, the scan
            // goes on.
            if (s.Conditions && add.Conditions && s.Resources.Equals(add.Resources)) {
                s.Conditions = mergeConditionMap(*s.Conditions, *add.Conditions);
                return;
            }
        }
    }
    if (add.Actions.IsEmpty() && add.Resources.IsEmpty()) return;
    statements.push_back(add);
}

void appendStatements(std::vector<Statement>& statements, const std::vector<Statement>& add) {
    // Runs in order against the growing list, so a later addition can merge into one appended just
    // before it.
    for (const Statement& s : add) appendStatement(statements, s);
}

// ---- JSON ------------------------------------------------------------------

using JSON = nlohmann::json;

// `obj` must be an object, which callers check first. An exact key wins over one that differs in
// case, and the pointer stays valid only while `obj` lives.
const JSON* member(const JSON& obj, std::string_view key) {
    if (auto it = obj.find(key); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
}

Result<StringSet> readSet(const JSON& v) {
    StringSet s;
    // StringSet parses text, so the value is serialised again, and the set's own parser decides
    // which JSON forms are accepted.
    if (Error err = s.UnmarshalJSON(v.dump())) return err;
    return s;
}

Result<ConditionMap> readConditions(const JSON& v) {
    if (!v.is_object()) return Error::New("cannot unmarshal " + std::string(v.type_name()) + " into Condition");
    ConditionMap out;
    for (auto op = v.begin(); op != v.end(); ++op) {
        if (op->is_null()) {
            // The lookup itself creates the entry: a null operator is kept with an empty key map,
            // not dropped.
            out[op.key()];
            continue;
        }
        if (!op->is_object()) {
            return Error::New("cannot unmarshal " + std::string(op->type_name()) + " into a condition key map");
        }
        ConditionKeyMap keys;
        for (auto key = op->begin(); key != op->end(); ++key) {
            auto values = readSet(*key);
            if (!values.ok()) return values.err();
            keys[key.key()] = std::move(*values);
        }
        out[op.key()] = std::move(keys);
    }
    return out;
}

Error readText(const JSON& v, std::string_view name, std::string& out) {
    // Null counts as absent and leaves `out` unchanged, so a null Version keeps the value the
    // policy already had.
    if (v.is_null()) return {};
    if (!v.is_string()) return Error::New("cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(name));
    out = v.get<std::string>();
    return {};
}

Result<Statement> readStatement(const JSON& v) {
    Statement s;
    // A null list element becomes an empty statement, not an error. Likewise, absent members below
    // keep their defaults.
    if (v.is_null()) return s;
    if (!v.is_object()) return Error::New("cannot unmarshal " + std::string(v.type_name()) + " into Statement");
    if (const JSON* a = member(v, "Action")) {
        auto set = readSet(*a);
        if (!set.ok()) return set.err();
        s.Actions = std::move(*set);
    }
    if (const JSON* c = member(v, "Condition"); c && !c->is_null()) {
        auto conditions = readConditions(*c);
        if (!conditions.ok()) return conditions.err();
        s.Conditions = std::move(*conditions);
    }
    if (const JSON* e = member(v, "Effect")) {
        if (Error err = readText(*e, "Effect", s.Effect)) return err;
    }
    if (const JSON* p = member(v, "Principal"); p && !p->is_null()) {
        if (Error err = s.Principal.UnmarshalJSON(p->dump())) return err;
    }
    if (const JSON* r = member(v, "Resource")) {
        auto set = readSet(*r);
        if (!set.ok()) return set.err();
        s.Resources = std::move(*set);
    }
    if (const JSON* sid = member(v, "Sid")) {
        if (Error err = readText(*sid, "Sid", s.Sid)) return err;
    }
    return s;
}

JSON setJSON(const StringSet& s) {
    JSON arr = JSON::array();
    for (auto& m : s.ToSlice()) arr.push_back(std::move(m));
    return arr;
}

// ordered_json keeps insertion order, so these assignments fix the member order of the output.
// Condition is left out when there is none, while Sid is written even when empty and Principal may
// be an empty object.
nlohmann::ordered_json statementJSON(const Statement& s) {
    nlohmann::ordered_json j;
    j["Action"] = setJSON(s.Actions);
    if (s.hasConditions()) {
        nlohmann::ordered_json conditions = nlohmann::ordered_json::object();
        for (const auto& [op, keys] : *s.Conditions) {
            nlohmann::ordered_json k = nlohmann::ordered_json::object();
            for (const auto& [key, values] : keys) k[key] = setJSON(values);
            conditions[op] = std::move(k);
        }
        j["Condition"] = std::move(conditions);
    }
    j["Effect"] = s.Effect;
    nlohmann::ordered_json principal = nlohmann::ordered_json::object();
    if (!s.Principal.AWS.IsEmpty()) principal["AWS"] = setJSON(s.Principal.AWS);
    if (!s.Principal.CanonicalUser.IsEmpty()) principal["CanonicalUser"] = setJSON(s.Principal.CanonicalUser);
    j["Principal"] = std::move(principal);
    j["Resource"] = setJSON(s.Resources);
    j["Sid"] = s.Sid;
    return j;
}

}  // namespace

bool IsValidBucketPolicy(std::string_view p) {
    return p == BucketPolicyNone || p == BucketPolicyReadOnly || p == BucketPolicyReadWrite ||
           p == BucketPolicyWriteOnly;
}

void ConditionKeyMap::Add(const std::string& key, const set::StringSet& value) {
    if (auto it = find(key); it != end()) {
        it->second = it->second.Union(value);
    } else {
        emplace(key, value);
    }
}

// A key whose set becomes empty is erased, so no condition remains that lists no values.
void ConditionKeyMap::Remove(const std::string& key, const set::StringSet& value) {
    auto it = find(key);
    if (it == end()) return;
    it->second = it->second.Difference(value);
    if (it->second.IsEmpty()) erase(it);
}

void ConditionKeyMap::RemoveKey(const std::string& key) {
    erase(key);
}

ConditionKeyMap CopyConditionKeyMap(const ConditionKeyMap& m) {
    return m;  // the sets are values: a copy shares nothing
}

void ConditionMap::Add(const std::string& op, const ConditionKeyMap& keys) {
    if (auto it = find(op); it != end()) {
        it->second = mergeConditionKeyMap(it->second, keys);
    } else {
        emplace(op, CopyConditionKeyMap(keys));
    }
}

void ConditionMap::Remove(const std::string& op) {
    erase(op);
}

Error User::UnmarshalJSON(std::string_view text) {
    JSON j = ParseJSON(text);
    if (j.is_discarded()) return Error::New("invalid JSON text for Principal");
    if (j.is_object()) {
        // Parsing into a local keeps the current principal intact on failure. On success both sets
        // are replaced, and a member absent from the text ends up empty.
        User u;
        if (const JSON* a = member(j, "AWS")) {
            auto set = readSet(*a);
            if (!set.ok()) return set.err();
            u.AWS = std::move(*set);
        }
        if (const JSON* c = member(j, "CanonicalUser")) {
            auto set = readSet(*c);
            if (!set.ok()) return set.err();
            u.CanonicalUser = std::move(*set);
        }
        *this = std::move(u);
        return {};
    }
    if (!j.is_string()) return Error::New("cannot unmarshal " + std::string(j.type_name()) + " into Principal");
    // The one string form accepted is "*", stored as the AWS wildcard that allowsEveryone looks
    // for.
    if (j.get<std::string>() != "*") return Error::New("unrecognized Principal field");
    AWS = StringSet{"*"};
    CanonicalUser = StringSet{};
    return {};
}

std::string BucketAccessPolicy::MarshalJSON() const {
    nlohmann::ordered_json j;
    j["Version"] = Version;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Statement& s : Statements) list.push_back(statementJSON(s));
    j["Statement"] = std::move(list);
    return DumpJSON(j);
}

Error BucketAccessPolicy::UnmarshalJSON(std::string_view text) {
    JSON j = ParseJSON(text);
    if (j.is_discarded()) return Error::New("invalid JSON text for a bucket policy");
    if (j.is_null()) return {};
    if (!j.is_object()) return Error::New("cannot unmarshal " + std::string(j.type_name()) + " into a bucket policy");
    // Edits go to a copy that is assigned at the end, so a failure midway leaves the policy as it
    // was. Members missing from the text keep their present values.
    BucketAccessPolicy next = *this;
    if (const JSON* v = member(j, "Version")) {
        if (Error err = readText(*v, "Version", next.Version)) return err;
    }
    if (const JSON* list = member(j, "Statement"); list && !list->is_null()) {
        if (!list->is_array()) {
            return Error::New("cannot unmarshal " + std::string(list->type_name()) + " into Statement list");
        }
        // A given list replaces the old statements and does not add to them.
        next.Statements.clear();
        for (const JSON& s : *list) {
            auto st = readStatement(s);
            if (!st.ok()) return st.err();
            next.Statements.push_back(std::move(*st));
        }
    }
    *this = std::move(next);
    return {};
}

bool resourceMatch(const std::string& pattern, const std::string& resource) {
    if (pattern.empty()) return resource.empty();
    if (pattern == "*") return true;
    const std::vector<std::string> parts = Split(pattern, "*");
    if (parts.size() == 1) return pattern == resource;
    if (!HasPrefix(resource, parts.front())) return false;
    std::string_view rest = resource;
    for (size_t i = 1; i + 1 < parts.size(); i++) {
        const size_t at = rest.find(parts[i]);
        if (at == std::string_view::npos) return false;
        rest = rest.substr(at + parts[i].size());
    }
    if (HasSuffix(pattern, "*")) return true;
    return HasSuffix(rest, parts.back());
}

// Object rights come from the most specific matching resource, bucket rights from the union over
// statements. The canned name then needs both halves to agree.
BucketPolicy GetPolicy(const std::vector<Statement>& statements, const std::string& bucket,
                       const std::string& prefix) {
    const std::string bucketRes = bucketResource(bucket);
    const std::string objRes = objectResource(bucket, prefix);
    bucketRights b;
    objectRights o;
    size_t matchedLen = 0;
    for (const Statement& s : statements) {
        StringSet matched;
        if (s.Resources.Contains(objRes)) {
            matched.Add(objRes);
        } else {
            matched = s.Resources.FuncMatch(resourceMatch, objRes);
        }
        if (!matched.IsEmpty()) {
            const objectRights r = getObjectPolicy(s);
            for (const auto& res : matched) {
                if (res.size() > matchedLen) {
                    o = r;
                    matchedLen = res.size();
                } else if (res.size() == matchedLen) {
                    o.read = o.read || r.read;
                    o.write = o.write || r.write;
                }
            }
        }
        if (s.Resources.Contains(bucketRes)) {
            const bucketRights r = getBucketPolicy(s, prefix);
            b.base = b.base || r.base;
            b.read = b.read || r.read;
            b.write = b.write || r.write;
        }
    }
    // Location access is required by each canned policy. Read-write is tested before the narrower
    // names, which it would also satisfy; mixed halves, such as bucket read with object write,
    // give none.
    if (!b.base) return std::string(BucketPolicyNone);
    if (b.read && b.write && o.read && o.write) return std::string(BucketPolicyReadWrite);
    if (b.read && o.read) return std::string(BucketPolicyReadOnly);
    if (b.write && o.write) return std::string(BucketPolicyWriteOnly);
    return std::string(BucketPolicyNone);
}

std::map<std::string, BucketPolicy> GetPolicies(const std::vector<Statement>& statements, const std::string& bucket,
                                               const std::string& prefix) {
    const std::string resourcePrefix = bucketResource(bucket) + "/";
    // Collecting into a set first evaluates a resource once, even when several statements name it.
    StringSet objResources;
    for (const Statement& s : statements) {
        for (const auto& r : s.Resources) {
            if (HasPrefix(r, resourcePrefix + prefix)) objResources.Add(r);
        }
    }
    std::map<std::string, BucketPolicy> out;
    for (const auto& res : objResources) {
        std::string r = res;
        std::string asterisk;
        if (HasSuffix(r, "*")) {
            r.pop_back();
            asterisk = "*";
        }
        const std::string objectPath = r.substr(resourcePrefix.size());
        out[bucket + "/" + objectPath + asterisk] = GetPolicy(statements, bucket, objectPath);
    }
    return out;
}

std::vector<Statement> SetPolicy(std::vector<Statement> statements, const BucketPolicy& policy,
                                 const std::string& bucket, const std::string& prefix) {
    // Removal must come first, since appending only widens: going from read-write to read-only
    // would otherwise keep the write actions. On an empty list, read-only for prefix "a/" yields
    // three statements: location, conditional listing and object read.
    std::vector<Statement> out = removeStatements(statements, bucket, prefix);
    appendStatements(out, newStatements(policy, bucket, prefix));
    return out;
}

}  // namespace vorex::clientpolicy
