// Resources of the identity policy language. The text form is that of the
// bucket policy language; a resource here is valid with any non-empty
// pattern, and a question's resource text is also compared after lexical
// path cleaning, so the pattern "B" answers the bucket-level question "B/".
//
// Thread safety: value types.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/result.h"
#include "pkg/policy/condition/condition_values.h"
#include "pkg/policy/text_set.h"

namespace vorex::iampolicy {

struct Resource {
    std::string BucketName;
    std::string Pattern;

    bool IsValid() const { return !Pattern.empty(); }
    bool isBucketPattern() const;
    bool isObjectPattern() const;

    // With the pattern's variables filled from `values`: the cleaned
    // `resource` equals the pattern, or the pattern matches the uncleaned
    // `resource` under wildcard Match.
    bool Match(std::string_view resource, const condition::ConditionValues& values) const;
    // "invalid resource" when not valid.
    Error Validate() const;
    // "arn:aws:s3:::" and the pattern.
    std::string String() const;

    // The text form; "invalid resource %v" when not valid.
    Result<nlohmann::ordered_json> ToJSON() const;
    static Result<Resource> FromJSON(const nlohmann::ordered_json& j);

    friend bool operator==(const Resource&, const Resource&) = default;
    friend auto operator<=>(const Resource& a, const Resource& b) {
        return std::tie(a.Pattern, a.BucketName) <=> std::tie(b.Pattern, b.BucketName);
    }
};

// As the bucket policy language reads a resource text.
Result<Resource> parseResource(std::string_view s);

// The resource of a bucket (empty object name: both fields are the bucket)
// or of an object (pattern bucket, "/" unless the name has one, name).
Resource NewResource(std::string_view bucket, std::string_view object);

class ResourceSet : public policy::TextSet<Resource> {
public:
    using TextSet::TextSet;
    ResourceSet(policy::TextSet<Resource> s) : TextSet(std::move(s)) {}  // NOLINT(google-explicit-constructor)

    bool Match(std::string_view resource, const condition::ConditionValues& values) const;
    // Every member valid; the first error.
    Error Validate() const;
    bool bucketResourceExists() const;
    bool objectResourceExists() const;

    // An array of the text forms; "empty resource set" when there is none.
    Result<nlohmann::ordered_json> ToJSON() const;
    static Result<ResourceSet> FromJSON(const nlohmann::ordered_json& j);
};

inline ResourceSet NewResourceSet(std::initializer_list<Resource> resources) {
    return ResourceSet(resources);
}

}  // namespace vorex::iampolicy
