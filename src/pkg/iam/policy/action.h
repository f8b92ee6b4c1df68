// Actions of the identity policy language: the 18 actions of the bucket
// policy language and "s3:*", matched against a requested action by
// wildcard, and the condition keys each one allows.
//
// Thread safety: value types; the tables are built once and only read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/policy/condition/key.h"
#include "pkg/policy/text_set.h"

namespace vorex::iampolicy {

class Action {
public:
    Action() = default;
    explicit Action(std::string s) : s_(std::move(s)) {}

    // One of the 19 supported actions.
    bool IsValid() const;
    // This action, as a wildcard pattern, matches the requested one: "s3:*"
    // matches every action and each other name only itself.
    bool Match(const Action& requested) const;
    const std::string& String() const { return s_; }

    // The text; "invalid action '%v'" for any other.
    Result<nlohmann::ordered_json> ToJSON() const;
    static Result<Action> FromJSON(const nlohmann::ordered_json& j);

    friend bool operator==(const Action&, const Action&) = default;
    friend auto operator<=>(const Action&, const Action&) = default;

private:
    std::string s_;
};

inline const Action AllActions{"s3:*"};
inline const Action AbortMultipartUploadAction{"s3:AbortMultipartUpload"};
inline const Action CreateBucketAction{"s3:CreateBucket"};
inline const Action DeleteBucketAction{"s3:DeleteBucket"};
inline const Action DeleteBucketPolicyAction{"s3:DeleteBucketPolicy"};
inline const Action DeleteObjectAction{"s3:DeleteObject"};
inline const Action GetBucketLocationAction{"s3:GetBucketLocation"};
inline const Action GetBucketNotificationAction{"s3:GetBucketNotification"};
inline const Action GetBucketPolicyAction{"s3:GetBucketPolicy"};
inline const Action GetObjectAction{"s3:GetObject"};
inline const Action HeadBucketAction{"s3:HeadBucket"};
inline const Action ListAllMyBucketsAction{"s3:ListAllMyBuckets"};
inline const Action ListBucketAction{"s3:ListBucket"};
inline const Action ListBucketMultipartUploadsAction{"s3:ListBucketMultipartUploads"};
inline const Action ListenBucketNotificationAction{"s3:ListenBucketNotification"};
inline const Action ListMultipartUploadPartsAction{"s3:ListMultipartUploadParts"};
inline const Action PutBucketNotificationAction{"s3:PutBucketNotification"};
inline const Action PutBucketPolicyAction{"s3:PutBucketPolicy"};
inline const Action PutObjectAction{"s3:PutObject"};

// The 19 actions: "s3:*", then the 18 of the bucket policy language.
const std::vector<Action>& supportedIdentityActions();

// "invalid action '%v'" unless `s` is one of the 19.
Result<Action> parseAction(const std::string& s);

// The condition keys a statement naming `a` may use; none for
// "s3:DeleteBucket" and any action without an entry.
const condition::KeySet& identityActionKeys(const Action& a);

class ActionSet : public policy::TextSet<Action> {
public:
    using TextSet::TextSet;
    ActionSet(policy::TextSet<Action> s) : TextSet(std::move(s)) {}  // NOLINT(google-explicit-constructor)

    // Some member matches `requested`.
    bool Match(const Action& requested) const;

    // An array of the actions; "empty action set" when there is none.
    Result<nlohmann::ordered_json> ToJSON() const;
    // One text or an array of texts, each one of the 19 ("unsupported action
    // '%v'", texts parsed in ascending order); "empty action set" for none.
    static Result<ActionSet> FromJSON(const nlohmann::ordered_json& j);
};

inline ActionSet NewActionSet(std::initializer_list<Action> actions) {
    return ActionSet(actions);
}

}  // namespace vorex::iampolicy
