/*
 * Decides which bucket and object names are acceptable and checks the arguments of object-layer
 * calls. The object rules are layered: the full name check adds slash and emptiness rules to the
 * prefix check, which in turn looks for dot elements. The argument checks turn a failed rule into
 * a typed error. Those given an ObjectLayer query the bucket first, so a bucket error takes
 * precedence over a bad name.
 */
#include "cmd/objectlayer/object_api_input_checks.h"

#include <array>

#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {

bool isMetaBucketName(std::string_view bucket) {
    return bucket == systemMetaBucket || bucket == systemMultipartVolume || bucket == systemTmpVolume;
}

bool IsValidBucketName(std::string_view bucket) {
    // Meta names must be accepted before the label rules, which would refuse the empty label in
    // front of their leading dot.
    if (isMetaBucketName(bucket)) return true;
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    bool allNumbers = true;
    size_t labels = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = bucket.find('.', start);
        const std::string_view label =
            bucket.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        labels++;
        // The empty test has to come first, because front and back are undefined on an empty view.
        // It also refuses "a..b" and a leading or trailing dot.
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        bool number = true;
        for (char c : label) {
            if ((c >= 'a' && c <= 'z') || c == '-') {
                number = false;
            } else if (c < '0' || c > '9') {
                return false;
            }
        }
        allNumbers = allNumbers && number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !(labels == 4 && allNumbers);
}

bool hasBadPathComponent(std::string_view path) {
    path = TrimUnicodeSpace(path);
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        std::string_view elem =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Trimming each element catches "a/ .. /b", while "..b" is an ordinary name. Empty
        // elements are not refused, so "a//b" passes.
        elem = TrimUnicodeSpace(elem);
        if (elem == "." || elem == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool IsValidObjectPrefix(std::string_view object) {
    if (hasBadPathComponent(object)) return false;
    // The limit counts bytes, not characters: 341 three-byte characters (1023 bytes) fit, 342
    // (1026) do not.
    if (object.size() > 1024) return false;
    if (!ValidUTF8(object)) return false;
    if (Contains(object, "\\")) return false;
    // A NUL would cut the name short at the file system.
    return object.find('\0') == std::string_view::npos;
}

bool IsValidObjectName(std::string_view object) {
    if (object.empty()) return false;
    if (HasSuffix(object, "/") || HasPrefix(object, "/")) return false;
    return IsValidObjectPrefix(object);
}

Error checkBucketAndObjectNames(const Context& ctx, const std::string& bucket, const std::string& object) {
    if (!IsValidBucketName(bucket)) {
        Error err = BucketNameInvalid(bucket);
        logger::LogIf(ctx, err);
        return err;
    }
    // Uses the looser prefix rule, so names such as "dir/" pass here although IsValidObjectName
    // refuses them. The prefix rule accepts "", hence the separate empty test.
    if (object.empty() || !IsValidObjectPrefix(object)) {
        Error err = ObjectNameInvalid(bucket, object);
        logger::LogIf(ctx, err);
        return err;
    }
    return {};
}

Error checkListObjsArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& marker, const std::string& delimiter, ObjectLayer& obj) {
    if (auto info = obj.GetBucketInfo(ctx, bucket); !info.ok()) return info.err();
    Error err;
    // The tests form one chain, so only the first failure is reported and logged. With prefix
    // "photos/", marker "photos/a" passes and "docs/a" fails; an empty marker means no marker and
    // is not compared.
    if (!IsValidObjectPrefix(prefix)) {
        err = ObjectNameInvalid(bucket, prefix);
    } else if (delimiter != "" && delimiter != "/") {
        err = UnsupportedDelimiter(delimiter);
    } else if (!marker.empty() && !HasPrefix(marker, prefix)) {
        err = InvalidMarkerPrefixCombination(marker, prefix);
    }
    if (err) logger::LogIf(ctx, err);
    return err;
}

Error checkListMultipartArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                             const std::string& keyMarker, const std::string& uploadIDMarker,
                             const std::string& delimiter, ObjectLayer& obj) {
    // The key marker takes the place of the listing marker, so it too must begin with the prefix.
    if (Error err = checkListObjsArgs(ctx, bucket, prefix, keyMarker, delimiter, obj)) return err;
    // A key marker ending in "/" is therefore accepted when no upload ID marker comes with it.
    if (uploadIDMarker.empty()) return {};
    if (HasSuffix(keyMarker, "/")) {
        Error err = InvalidUploadIDKeyCombination(uploadIDMarker, keyMarker);
        logger::LogIf(ctx, err);
        return err;
    }
    // A marker that is no upload id names no upload, as the nil id does.
    auto id = ParseUUID(uploadIDMarker);
    // The parse result must be tested before it is dereferenced.
    if (!id.ok() || *id == UUID{}) {
        Error err = MalformedUploadID(uploadIDMarker);
        logger::LogIf(ctx, err);
        return err;
    }
    return {};
}

Error checkObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object,
                      ObjectLayer& obj) {
    if (auto info = obj.GetBucketInfo(ctx, bucket); !info.ok()) return info.err();
    // Refuses a trailing "/" outright, unlike checkPutObjectArgs.
    if (!IsValidObjectName(object)) {
        Error err = ObjectNameInvalid(bucket, object);
        logger::LogIf(ctx, err);
        return err;
    }
    return {};
}

Error checkPutObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object,
                         ObjectLayer& obj, int64_t size) {
    if (auto info = obj.GetBucketInfo(ctx, bucket); !info.ok()) return info.err();
    // IsValidObjectName would not do here, since it refuses directory objects. "dir/" passes with
    // size 0 but fails with size 5, and a negative size fails as well because only 0 is exempt.
    if (object.empty() || HasPrefix(object, "/") || (HasSuffix(object, "/") && size != 0) ||
        !IsValidObjectPrefix(object)) {
        return ObjectNameInvalid(bucket, object);
    }
    return {};
}

}  // namespace vorex
