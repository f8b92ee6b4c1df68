// PostPolicy: the policy of a browser-upload form, built with its setters and
// signed by Client::PresignedPostPolicy, which adds its signature conditions
// and form fields to it.
//
// Thread safety: none; one owner changes or signs a policy at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vorex::s3client {

struct policyCondition {
    std::string matchType;  // "eq" or "starts-with"
    std::string condition;  // the form field with a leading "$"
    std::string value;
};

class PostPolicy {
public:
    // Each refuses an empty (or, except SetUserData, all-white-space) text
    // with an InvalidArgument error and then changes nothing.
    Error SetExpires(Time t);
    Error SetKey(std::string_view key);
    Error SetKeyStartsWith(std::string_view prefix);
    Error SetBucket(std::string_view bucket);
    Error SetContentType(std::string_view contentType);
    Error SetContentLengthRange(int64_t min, int64_t max);
    Error SetSuccessStatusAction(std::string_view status);
    Error SetUserMetadata(std::string_view key, std::string_view value);
    Error SetUserData(std::string_view key, std::string_view value);

    // The policy document.
    std::string String() const;
    std::string marshalJSON() const { return String(); }
    std::string base64() const;

    Time expiration{};
    std::vector<policyCondition> conditions;
    struct {
        int64_t min = 0;
        int64_t max = 0;
    } contentLengthRange;
    std::map<std::string, std::string> formData;

private:
    void add(std::string matchType, std::string field, std::string value, std::string formKey);
};

}  // namespace vorex::s3client
