/*
 * Keeps two tables, the supported actions and the condition keys allowed for each, and passes text
 * and JSON conversion to shared helpers. IsValid depends on the first table alone;
 * bucketActionKeys reads the second and gives an empty set for an action it lacks. A new action
 * therefore has to be considered in both, and in isObjectAction.
 */
#include "pkg/policy/action.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/policy/document.h"

namespace vorex::policy {

const std::vector<Action>& supportedActions() {
    // Copies the Action constants on the first call, so that call must come after they are
    // initialised, not from a global initialiser that may run earlier.
    static const std::vector<Action> actions{
        AbortMultipartUploadAction, CreateBucketAction, DeleteBucketAction,
        DeleteBucketPolicyAction, DeleteObjectAction, GetBucketLocationAction,
        GetBucketNotificationAction, GetBucketPolicyAction, GetObjectAction,
        HeadBucketAction, ListAllMyBucketsAction, ListBucketAction,
        ListBucketMultipartUploadsAction, ListenBucketNotificationAction, ListMultipartUploadPartsAction,
        PutBucketNotificationAction, PutBucketPolicyAction, PutObjectAction,
    };
    return actions;
}

bool Action::IsValid() const {
    const std::vector<Action>& all = supportedActions();
    // Compares whole texts, so a default-constructed Action, whose text is empty, is not valid.
    return std::find(all.begin(), all.end(), *this) != all.end();
}

bool Action::isObjectAction() const {
    // An action not named here counts as a bucket action.
    return *this == AbortMultipartUploadAction || *this == DeleteObjectAction || *this == GetObjectAction ||
           *this == ListMultipartUploadPartsAction || *this == PutObjectAction;
}

Result<Action> parseAction(const std::string& s) {
    return parseActionText<Action>(s);
}

Result<JSON> Action::ToJSON() const {
    return writeAction(*this);
}

Result<Action> Action::FromJSON(const JSON& j) {
    return readAction<Action>(j);
}

const condition::KeySet& bucketActionKeys(const Action& a) {
    using namespace condition;
    static const std::map<Action, KeySet> table = [] {
        KeySet common;
        for (const Key& k : commonKeyList) common.Add(k);
        // Each call extends its own copy of common, so keys added for one action do not reach the
        // others.
        auto with = [&](std::initializer_list<Key> keys) {
            KeySet s = common;
            for (const Key& k : keys) s.Add(k);
            return s;
        };
        // Seven of the 18 actions, such as DeleteBucketAction and PutBucketPolicyAction, have no
        // entry and so do not get even the common keys.
        return std::map<Action, KeySet>{
            {AbortMultipartUploadAction, common},
            {CreateBucketAction, common},
            {DeleteObjectAction, common},
            {GetBucketLocationAction, common},
            {GetObjectAction, with({S3XAmzServerSideEncryption, S3XAmzServerSideEncryptionCustomerAlgorithm,
                                    S3XAmzStorageClass})},
            {HeadBucketAction, common},
            {ListAllMyBucketsAction, common},
            {ListBucketAction, with({S3Prefix, S3Delimiter, S3MaxKeys})},
            {ListBucketMultipartUploadsAction, common},
            {ListMultipartUploadPartsAction, common},
            {PutObjectAction, with({S3XAmzCopySource, S3XAmzServerSideEncryption,
                                    S3XAmzServerSideEncryptionCustomerAlgorithm, S3XAmzMetadataDirective,
                                    S3XAmzStorageClass})},
        };
    }();
    // Static because the function returns a reference, which would dangle if it referred to a
    // local set.
    static const KeySet none;
    auto it = table.find(a);
    return it == table.end() ? none : it->second;
}

Result<JSON> ActionSet::ToJSON() const {
    return writeSet(*this, "empty action set");
}

Result<ActionSet> ActionSet::FromJSON(const JSON& j) {
    return readActionSet<ActionSet, Action>(j);
}

}  // namespace vorex::policy
