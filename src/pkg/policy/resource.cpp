/*
 * Parses, checks and matches bucket policy resources, singly and as sets. splitResourceText
 * produces the bucket part and the full pattern; the bucket part serves validation against the
 * attached bucket, and the pattern serves matching at request time. A request must be put into the
 * same form by resourceQuestionText before Match is called. The set methods apply the
 * single-resource ones to their members and stop at the first decisive answer.
 */
#include "pkg/policy/resource.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/policy/document.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex::policy {

Result<ResourceText> splitResourceText(std::string_view s) {
    if (!HasPrefix(s, ResourceARNPrefix)) return Error::New("invalid resource '" + std::string(s) + "'");
    std::string_view rest = s.substr(ResourceARNPrefix.size());
    std::string_view bucket = Cut(rest, "/").before;
    if (bucket.empty()) return Error::New("invalid resource format '" + std::string(s) + "'");
    return ResourceText{std::string(bucket), std::string(rest)};
}

std::string resourceQuestionText(std::string_view bucket, std::string_view object) {
    std::string out(bucket);
    if (object.empty()) return out;
    // "photos" with "a.txt" or "/a.txt" gives "photos/a.txt" both times, so a leading slash is not
    // doubled.
    if (!HasPrefix(object, "/")) out += '/';
    out += object;
    return out;
}

bool Resource::isBucketPattern() const {
    return !Contains(Pattern, "/");
}

bool Resource::isObjectPattern() const {
    // "photos*" has no "/", yet its star can run on into object names such as "photos/a.txt", so
    // it counts for objects as well as buckets.
    return Contains(Pattern, "/") || Contains(BucketName, "*");
}

bool Resource::Match(std::string_view resource, const condition::ConditionValues& values) const {
    return wildcard::Match(condition::substitute(Pattern, values), resource);
}

Error Resource::Validate(std::string_view bucket) const {
    if (!IsValid()) return Error::New("invalid resource");
    // BucketName is the pattern here: "photos*" accepts the bucket "photos-eu". Variables are not
    // filled in, since no request values exist at this point.
    if (!wildcard::Match(BucketName, bucket)) return Error::New("bucket name does not match");
    return {};
}

std::string Resource::String() const {
    // BucketName is not written separately because a parsed Pattern already begins with it.
    return std::string(ResourceARNPrefix) + Pattern;
}

Result<Resource> parseResource(std::string_view s) {
    Result<ResourceText> parts = splitResourceText(s);
    if (!parts.ok()) return parts.err();
    return Resource{std::move(parts->bucket), std::move(parts->pattern)};
}

Result<JSON> Resource::ToJSON() const {
    if (!IsValid()) return Error::New("invalid resource " + String());
    return JSON(String());
}

Result<Resource> Resource::FromJSON(const JSON& j) {
    Result<std::string> s = readText(j, "Resource");
    if (!s.ok()) return s.err();
    return parseResource(*s);
}

bool ResourceSet::Match(std::string_view resource, const condition::ConditionValues& values) const {
    for (const Resource& r : *this) {
        if (r.Match(resource, values)) return true;
    }
    return false;
}

Error ResourceSet::Validate(std::string_view bucket) const {
    // An empty set passes; Statement::isValid is what refuses it.
    for (const Resource& r : *this) {
        if (Error err = r.Validate(bucket)) return err;
    }
    return {};
}

bool ResourceSet::bucketResourceExists() const {
    for (const Resource& r : *this) {
        if (r.isBucketPattern()) return true;
    }
    return false;
}

bool ResourceSet::objectResourceExists() const {
    for (const Resource& r : *this) {
        if (r.isObjectPattern()) return true;
    }
    return false;
}

Result<JSON> ResourceSet::ToJSON() const {
    return writeSet(*this, "empty resource set");
}

Result<ResourceSet> ResourceSet::FromJSON(const JSON& j) {
    return readResourceSet<ResourceSet>(j, parseResource);
}

}  // namespace vorex::policy
