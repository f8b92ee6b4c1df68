// The name rules for buckets and objects, and the argument checks the
// backends run at the start of their operations.
//
// Every check returns the first failure as a typed object-layer error and
// changes nothing. Failures marked "logged" are logged under the request's
// context before they are returned.
//
// Thread safety: pure functions (apart from the object-layer calls they
// make); safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

class ObjectLayer;

// ".vorex.sys", ".vorex.sys/multipart" or ".vorex.sys/tmp".
bool isMetaBucketName(std::string_view bucket);
// One of the meta-bucket names, or 3 to 63 bytes of "."-separated labels,
// each non-empty, of a-z, 0-9 and "-", not beginning or ending with "-", and
// not four labels of digits only (an IPv4 address).
bool IsValidBucketName(std::string_view bucket);
// No "." or ".." element (white space around an element ignored), at most
// 1024 bytes, valid UTF-8, no backslash and no NUL byte. "" is valid.
bool IsValidObjectPrefix(std::string_view object);
// A valid prefix that is not empty and neither begins nor ends with "/".
bool IsValidObjectName(std::string_view object);
// True when, after trimming white space from the text and from each of its
// "/"-separated elements, an element is "." or "..".
bool hasBadPathComponent(std::string_view path);

// Bucket name (BucketNameInvalid), then object name: empty or no valid prefix
// gives ObjectNameInvalid. All logged. Looks at no drive.
Error checkBucketAndObjectNames(const Context& ctx, const std::string& bucket, const std::string& object);
// GetBucketInfo of `obj` first (its error as it comes, not logged); then the
// prefix (ObjectNameInvalid with bucket and prefix), the delimiter ("" or "/",
// else UnsupportedDelimiter) and a marker that must begin with the prefix
// (InvalidMarkerPrefixCombination). Logged.
Error checkListObjsArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& marker, const std::string& delimiter, ObjectLayer& obj);
// checkListObjsArgs with the key marker; then, for a non-empty upload-ID
// marker: a key marker ending in "/" (InvalidUploadIDKeyCombination), an
// upload-ID marker that is no UUID (the parser's error) or the all-zero UUID
// (MalformedUploadID). Logged.
Error checkListMultipartArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                             const std::string& keyMarker, const std::string& uploadIDMarker,
                             const std::string& delimiter, ObjectLayer& obj);
// GetBucketInfo first; then an invalid object name gives ObjectNameInvalid (logged).
Error checkObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object,
                      ObjectLayer& obj);
// GetBucketInfo first; then ObjectNameInvalid (not logged) for a name that is
// empty, begins with "/", is no valid prefix, or ends in "/" with a size other
// than 0 (a name ending in "/" with size 0 is a directory object).
Error checkPutObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object,
                         ObjectLayer& obj, int64_t size);

}  // namespace vorex
