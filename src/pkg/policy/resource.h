// Resources of the bucket policy language: "arn:aws:s3:::" followed by a
// pattern whose part before the first "/" names the bucket.
//
// A resource without "/" in its pattern is a bucket resource; one with a "/",
// or with a "*" in its bucket part, is an object resource (so a lone "*" is
// both). Patterns may hold the variables of the common condition keys, which
// are filled from the request at every evaluation.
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

namespace vorex::policy {

inline constexpr std::string_view ResourceARNPrefix = "arn:aws:s3:::";

// The two parts of a resource text, shared by both policy languages.
struct ResourceText {
    std::string bucket;
    std::string pattern;
};

// The text must begin with ResourceARNPrefix ("invalid resource '%v'"); the
// rest is the pattern, and its part before the first "/" the bucket, which
// must not be empty ("invalid resource format '%v'").
Result<ResourceText> splitResourceText(std::string_view s);

// The resource text of a question: the bucket, then "/" unless the object
// name begins with one, then the object name; the bare bucket name for a
// bucket-level question.
std::string resourceQuestionText(std::string_view bucket, std::string_view object);

struct Resource {
    std::string BucketName;
    std::string Pattern;

    bool IsValid() const { return !BucketName.empty() && !Pattern.empty(); }
    bool isBucketPattern() const;
    bool isObjectPattern() const;

    // The pattern, its variables filled from `values`, matches `resource`
    // under wildcard Match.
    bool Match(std::string_view resource, const condition::ConditionValues& values) const;
    // "invalid resource" when not valid; "bucket name does not match" when
    // the bucket part, as a pattern, does not match `bucket`.
    Error Validate(std::string_view bucket) const;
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

Result<Resource> parseResource(std::string_view s);

class ResourceSet : public TextSet<Resource> {
public:
    using TextSet::TextSet;
    ResourceSet(TextSet<Resource> s) : TextSet(std::move(s)) {}  // NOLINT(google-explicit-constructor)

    // Some member matches `resource`.
    bool Match(std::string_view resource, const condition::ConditionValues& values) const;
    // Every member's Validate, in order; the first error.
    Error Validate(std::string_view bucket) const;
    bool bucketResourceExists() const;
    bool objectResourceExists() const;

    // An array of the text forms; "empty resource set" when there is none.
    Result<nlohmann::ordered_json> ToJSON() const;
    // One text or an array of texts, parsed in ascending order; none is
    // accepted here (statement validity refuses it).
    static Result<ResourceSet> FromJSON(const nlohmann::ordered_json& j);
};

inline ResourceSet NewResourceSet(std::initializer_list<Resource> resources) {
    return ResourceSet(resources);
}

}  // namespace vorex::policy
