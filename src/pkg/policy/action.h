// Actions of the bucket policy language: the 18 S3 operations a statement
// may name, the sets of them, and the condition keys each one allows.
//
// Five actions act on objects, the other thirteen on buckets; there is no
// wildcard action in this language. Letter case is significant.
//
// Thread safety: value types; the tables are built once and only read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/policy/condition/key.h"
#include "pkg/policy/text_set.h"

namespace vorex::policy {

class Action {
public:
    Action() = default;
    explicit Action(std::string s) : s_(std::move(s)) {}

    // One of the 18 actions.
    bool IsValid() const;
    // One of the five object actions.
    bool isObjectAction() const;
    const std::string& String() const { return s_; }

    // The text; "invalid action '%v'" for any other.
    Result<nlohmann::ordered_json> ToJSON() const;
    static Result<Action> FromJSON(const nlohmann::ordered_json& j);

    friend bool operator==(const Action&, const Action&) = default;
    friend auto operator<=>(const Action&, const Action&) = default;

private:
    std::string s_;
};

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

// The 18 actions, in the order above.
const std::vector<Action>& supportedActions();

// "invalid action '%v'" unless `s` is one of the 18.
Result<Action> parseAction(const std::string& s);

// The condition keys a statement naming `a` may use; none for the actions
// without an entry.
const condition::KeySet& bucketActionKeys(const Action& a);

class ActionSet : public TextSet<Action> {
public:
    using TextSet::TextSet;
    ActionSet(TextSet<Action> s) : TextSet(std::move(s)) {}  // NOLINT(google-explicit-constructor)

    // An array of the actions; "empty action set" when there is none.
    Result<nlohmann::ordered_json> ToJSON() const;
    // One text or an array of texts, each one of the 18 ("unsupported action
    // '%v'", texts parsed in ascending order); "empty action set" for none.
    static Result<ActionSet> FromJSON(const nlohmann::ordered_json& j);
};

inline ActionSet NewActionSet(std::initializer_list<Action> actions) {
    return ActionSet(actions);
}

}  // namespace vorex::policy
