// Canned prefix policies: the four access levels ("none", "readonly",
// "writeonly", "readwrite") that anonymous users can be given on a bucket or
// on one object-name prefix of it, and their translation to and from the
// statements of a bucket-policy document.
//
// The package has its own document model (BucketAccessPolicy): a version and
// statements of actions, conditions, effect, principal, resources and sid,
// read and written as JSON. GetPolicy and GetPolicies tell which canned
// policy a prefix has under a document's statements; SetPolicy rewrites the
// statements so that one prefix gets a canned policy, keeping every
// statement that is not part of the canned scheme (a Deny, another
// principal, actions it does not know) as it was.
//
// Thread safety: values and pure functions; a document being changed belongs
// to one task.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex::clientpolicy {

// A canned policy's name.
using BucketPolicy = std::string;
inline constexpr std::string_view BucketPolicyNone = "none";
inline constexpr std::string_view BucketPolicyReadOnly = "readonly";
inline constexpr std::string_view BucketPolicyReadWrite = "readwrite";
inline constexpr std::string_view BucketPolicyWriteOnly = "writeonly";

// True for exactly the four names above (letter case counts).
bool IsValidBucketPolicy(std::string_view p);

// A condition key ("s3:prefix") to its values.
class ConditionKeyMap : public std::map<std::string, set::StringSet, std::less<>> {
public:
    // Union with the key's values, or a copy of `value` for a new key.
    void Add(const std::string& key, const set::StringSet& value);
    // The key's values less `value`; the key goes once it has none left.
    void Remove(const std::string& key, const set::StringSet& value);
    void RemoveKey(const std::string& key);
};
ConditionKeyMap CopyConditionKeyMap(const ConditionKeyMap& m);

// A condition operator ("StringEquals") to its key map.
class ConditionMap : public std::map<std::string, ConditionKeyMap, std::less<>> {
public:
    // Merged into the operator's key map, or a copy for a new operator.
    void Add(const std::string& op, const ConditionKeyMap& keys);
    void Remove(const std::string& op);
};

// The principal: always written as an object, each empty set left out.
struct User {
    set::StringSet AWS;
    set::StringSet CanonicalUser;

    // An object {"AWS", "CanonicalUser"}, or the string "*" (AWS {"*"});
    // another string fails with "unrecognized Principal field".
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);
};

struct Statement {
    set::StringSet Actions;
    // Absent and present-but-empty differ when statements are compared.
    std::optional<ConditionMap> Conditions;
    std::string Effect;
    User Principal;
    set::StringSet Resources;
    std::string Sid;

    bool hasConditions() const { return Conditions && !Conditions->empty(); }
};

struct BucketAccessPolicy {
    std::string Version;
    std::vector<Statement> Statements;

    // {"Version", "Statement"}, each statement's members in declaration
    // order, "Condition" left out when empty, "Sid" always written.
    std::string MarshalJSON() const;
    // Decodes `text` into this document: members it has replace the
    // fields, others are ignored, so a "Version" set before stays when the
    // text has none. Keys match without regard to letter case. On error the
    // document is left as it was.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);
};

// The canned policy of `prefix` in `bucket` under `statements`: the longest
// matching object resource decides the object rights.
BucketPolicy GetPolicy(const std::vector<Statement>& statements, const std::string& bucket,
                       const std::string& prefix);
// The canned policy of every object resource of `bucket` under `prefix` that
// some statement names, keyed "bucket/path" ("bucket/path*" when the resource
// ended in "*"); "none" entries stay.
std::map<std::string, BucketPolicy> GetPolicies(const std::vector<Statement>& statements, const std::string& bucket,
                                               const std::string& prefix);
// The statements with `prefix` of `bucket` set to the canned `policy`: the
// canned statements for the prefix are taken out, then those of the new
// policy merged in ("none" only removes). `statements` is taken by value and
// may be changed.
std::vector<Statement> SetPolicy(std::vector<Statement> statements, const BucketPolicy& policy,
                                 const std::string& bucket, const std::string& prefix);

// The wildcard match of a resource pattern ("*" any run of characters).
bool resourceMatch(const std::string& pattern, const std::string& resource);

}  // namespace vorex::clientpolicy
