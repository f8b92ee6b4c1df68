// Condition keys: the 18 names a policy condition may test, their two lists,
// and sets of keys.
//
// The nine "s3:" keys name what the request itself carries; the nine "aws:"
// keys (the common keys) name facts the server establishes about every
// request. Both lists are constants.
//
// Thread safety: value types; the lists are immutable and shared.
#pragma once

#include <array>
#include <compare>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex::condition {

class Key {
public:
    Key() = default;
    explicit Key(std::string k) : k_(std::move(k)) {}

    // One of the 18 keys (exact, case-sensitive).
    bool IsValid() const;
    // Without its "aws:" or "s3:" prefix: "aws:SourceIp" gives SourceIp.
    std::string Name() const;
    // The variable form that policy values may hold: ${aws:username}.
    std::string VarName() const;
    // A JSON string; "unknown key %v" for a key that is not valid.
    Result<std::string> MarshalJSON() const;
    // A JSON string naming a valid key; on error the key is left unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);

    const std::string& String() const { return k_; }

    friend bool operator==(const Key&, const Key&) = default;
    friend auto operator<=>(const Key&, const Key&) = default;

private:
    std::string k_;
};

// A valid key, or "invalid condition key '%v'".
Result<Key> parseKey(std::string_view s);

inline const Key S3XAmzCopySource{"s3:x-amz-copy-source"};
inline const Key S3XAmzServerSideEncryption{"s3:x-amz-server-side-encryption"};
inline const Key S3XAmzServerSideEncryptionCustomerAlgorithm{"s3:x-amz-server-side-encryption-customer-algorithm"};
inline const Key S3XAmzMetadataDirective{"s3:x-amz-metadata-directive"};
inline const Key S3XAmzStorageClass{"s3:x-amz-storage-class"};
inline const Key S3LocationConstraint{"s3:LocationConstraint"};
inline const Key S3Prefix{"s3:prefix"};
inline const Key S3Delimiter{"s3:delimiter"};
inline const Key S3MaxKeys{"s3:max-keys"};
inline const Key AWSReferer{"aws:Referer"};
inline const Key AWSSourceIP{"aws:SourceIp"};
inline const Key AWSUserAgent{"aws:UserAgent"};
inline const Key AWSSecureTransport{"aws:SecureTransport"};
inline const Key AWSCurrentTime{"aws:CurrentTime"};
inline const Key AWSEpochTime{"aws:EpochTime"};
inline const Key AWSPrincipalType{"aws:principaltype"};
inline const Key AWSUserID{"aws:userid"};
inline const Key AWSUsername{"aws:username"};

// Every valid key, "s3:" keys first.
inline const std::array<Key, 18> conditionKeyList{
    S3XAmzCopySource, S3XAmzServerSideEncryption, S3XAmzServerSideEncryptionCustomerAlgorithm,
    S3XAmzMetadataDirective, S3XAmzStorageClass, S3LocationConstraint, S3Prefix, S3Delimiter, S3MaxKeys,
    AWSReferer, AWSSourceIP, AWSUserAgent, AWSSecureTransport, AWSCurrentTime, AWSEpochTime,
    AWSPrincipalType, AWSUserID, AWSUsername,
};

// The common keys, in the order substitution visits them.
inline const std::array<Key, 9> commonKeyList{
    AWSReferer, AWSSourceIP, AWSUserAgent, AWSSecureTransport, AWSCurrentTime,
    AWSEpochTime, AWSPrincipalType, AWSUserID, AWSUsername,
};

// Whether `k` is one of the common keys.
bool isCommonKey(const Key& k);

class KeySet {
public:
    KeySet() = default;

    void Add(Key k) { keys_.insert(std::move(k)); }
    bool IsEmpty() const { return keys_.empty(); }
    size_t Size() const { return keys_.size(); }
    bool Contains(const Key& k) const { return keys_.count(k) != 0; }
    // The keys of this set that `other` lacks, as a new set.
    KeySet Difference(const KeySet& other) const;
    std::vector<Key> ToSlice() const;
    // "[k1 k2]".
    std::string String() const;

    friend bool operator==(const KeySet&, const KeySet&) = default;

private:
    std::set<Key> keys_;
};

template <class... Keys>
KeySet NewKeySet(Keys&&... keys) {
    KeySet s;
    (s.Add(Key(std::forward<Keys>(keys))), ...);
    return s;
}

}  // namespace vorex::condition
