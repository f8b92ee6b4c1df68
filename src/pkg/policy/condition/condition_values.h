// The condition-values map of a request and how conditions read it: the
// value lookup of a key, the substitution of common-key variables in policy
// values, and the split of a copy-source path.
//
// The map holds the nine server-established values under the common keys'
// names (SourceIp, username, ...), the request's headers under their
// canonical names and its query parameters under their own names; the
// lookup never lets a header or parameter stand in for a common key.
//
// Thread safety: pure functions over the caller's map.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/policy/condition/key.h"

namespace vorex::condition {

using ConditionValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The request values of `key` in `values`, possibly none. A common key is
// found under its name alone; an "s3:" key under the canonical header form
// of its name, else under the name itself. The span points into `values`.
std::span<const std::string> lookupValues(const Key& key, const ConditionValues& values);

// `policyValue` with every ${aws:...} variable of a common key replaced by
// the first string of that key's entry; variables of absent or empty
// entries, and of "s3:" keys, stay as written.
std::string substitute(std::string_view policyValue, const ConditionValues& values);

// The substitution above bound to `values`, which must outlive the function.
std::function<std::string(const std::string&)> substFuncFromValues(const ConditionValues& values);

struct BucketAndObject {
    std::string bucket;
    std::string object;
};

// One leading "/" dropped, then split at the first "/": "/bucket/a/b" gives
// bucket and a/b; "bucket" and "/bucket/" give bucket and "".
BucketAndObject path2BucketAndObject(std::string_view path);

}  // namespace vorex::condition
