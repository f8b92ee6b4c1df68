/*
 * Matches a request's resource text against patterns and converts resources to and from their ARN
 * text. parseResource and NewResource both fill a bucket name and a full pattern; matching reads
 * only the pattern, while the object test also looks at the bucket name. The set methods build on
 * the single-resource ones.
 */
#include "pkg/iam/policy/resource.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/policy/document.h"
#include "pkg/policy/resource.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex::iampolicy {

using policy::JSON;

bool Resource::isBucketPattern() const {
    return !Contains(Pattern, "/");
}

bool Resource::isObjectPattern() const {
    return Contains(Pattern, "/") || Contains(BucketName, "*");
}

bool Resource::Match(std::string_view resource, const condition::ConditionValues& values) const {
    std::string pattern = condition::substitute(Pattern, values);
    if (PathClean(resource) == pattern) return true;
    return wildcard::Match(pattern, resource);
}

Error Resource::Validate() const {
    if (!IsValid()) return Error::New("invalid resource");
    return {};
}

std::string Resource::String() const {
    return std::string(policy::ResourceARNPrefix) + Pattern;
}

Result<Resource> parseResource(std::string_view s) {
    Result<policy::ResourceText> parts = policy::splitResourceText(s);
    if (!parts.ok()) return parts.err();
    return Resource{std::move(parts->bucket), std::move(parts->pattern)};
}

// Does not check its input; an empty pattern is refused only later, by Validate or ToJSON.
Resource NewResource(std::string_view bucket, std::string_view object) {
    return Resource{std::string(bucket), policy::resourceQuestionText(bucket, object)};
}

Result<JSON> Resource::ToJSON() const {
    if (!IsValid()) return Error::New("invalid resource " + String());
    return JSON(String());
}

Result<Resource> Resource::FromJSON(const JSON& j) {
    Result<std::string> s = policy::readText(j, "Resource");
    if (!s.ok()) return s.err();
    return parseResource(*s);
}

bool ResourceSet::Match(std::string_view resource, const condition::ConditionValues& values) const {
    return std::any_of(begin(), end(), [&](const Resource& r) { return r.Match(resource, values); });
}

Error ResourceSet::Validate() const {
    // An empty set passes; Statement::isValid refuses that case before it calls here.
    for (const Resource& r : *this) {
        if (Error err = r.Validate()) return err;
    }
    return {};
}

bool ResourceSet::bucketResourceExists() const {
    return std::any_of(begin(), end(), [](const Resource& r) { return r.isBucketPattern(); });
}

bool ResourceSet::objectResourceExists() const {
    return std::any_of(begin(), end(), [](const Resource& r) { return r.isObjectPattern(); });
}

Result<JSON> ResourceSet::ToJSON() const {
    return policy::writeSet(*this, "empty resource set");
}

Result<ResourceSet> ResourceSet::FromJSON(const JSON& j) {
    return policy::readResourceSet<ResourceSet>(j, parseResource);
}

}  // namespace vorex::iampolicy
