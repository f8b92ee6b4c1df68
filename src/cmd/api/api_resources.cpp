/*
 * Turns the query values of the listing requests into argument structs. Each reader makes its
 * checks first and, at the first bad value, returns at once with errCode set and the other fields
 * at their defaults. Callers therefore have to look at errCode before they use anything else. The
 * text arguments are copied as they come.
 */
#include "cmd/api/api_resources.h"

#include <optional>

#include "base/strings.h"

namespace vorex {

namespace {

// A count argument: its default when the key is absent or empty; none when
// the value is no decimal 64-bit integer (an optional sign allowed).
std::optional<int64_t> countArg(const Values& values, std::string_view key, int64_t def) {
    // "max-keys=" gives the default, "max-keys=-5" gives -5 and "max-keys=abc" gives none.
    std::string v = values.Get(key);
    if (v.empty()) return def;
    auto n = ParseInt(v, 10, 64);
    if (!n.ok()) return std::nullopt;
    return *n;
}

}  // namespace

ListObjectsV1Args getListObjectsV1Args(const Values& values) {
    ListObjectsV1Args a;
    auto maxkeys = countArg(values, "max-keys", maxObjectList);
    // Tests whether there is a value, not whether it is zero: "max-keys=0" passes and is stored as
    // 0.
    if (!maxkeys) {
        a.errCode = ErrInvalidMaxKeys;
        return a;
    }
    a.maxkeys = *maxkeys;
    a.prefix = values.Get("prefix");
    a.marker = values.Get("marker");
    a.delimiter = values.Get("delimiter");
    a.encodingType = values.Get("encoding-type");
    return a;
}

ListObjectsV2Args getListObjectsV2Args(const Values& values) {
    ListObjectsV2Args a;
    // A token asked for but empty can never have come from a listing.
    if (values.Has("continuation-token") && values.Get("continuation-token").empty()) {
        // Has is needed because Get gives an empty string for an absent key as well, and a request
        // without a token is valid.
        a.errCode = ErrInvalidContinuationToken;
        return a;
    }
    auto maxkeys = countArg(values, "max-keys", maxObjectList);
    if (!maxkeys) {
        a.errCode = ErrInvalidMaxKeys;
        return a;
    }
    a.maxkeys = *maxkeys;
    a.prefix = values.Get("prefix");
    a.token = values.Get("continuation-token");
    a.startAfter = values.Get("start-after");
    a.delimiter = values.Get("delimiter");
    a.fetchOwner = values.Get("fetch-owner") == "true";
    a.encodingType = values.Get("encoding-type");
    return a;
}

BucketMultipartResources getBucketMultipartResources(const Values& values) {
    BucketMultipartResources a;
    auto maxUploads = countArg(values, "max-uploads", maxUploadsList);
    if (!maxUploads) {
        a.errCode = ErrInvalidMaxUploads;
        return a;
    }
    a.maxUploads = *maxUploads;
    a.prefix = values.Get("prefix");
    a.keyMarker = values.Get("key-marker");
    a.uploadIDMarker = values.Get("upload-id-marker");
    a.delimiter = values.Get("delimiter");
    a.encodingType = values.Get("encoding-type");
    return a;
}

ObjectResources getObjectResources(const Values& values) {
    ObjectResources a;
    auto maxParts = countArg(values, "max-parts", maxPartsList);
    if (!maxParts) {
        a.errCode = ErrInvalidMaxParts;
        return a;
    }
    auto marker = countArg(values, "part-number-marker", 0);
    if (!marker) {
        a.errCode = ErrInvalidPartNumberMarker;
        return a;
    }
    // Stored only after both counts have parsed, so a bad marker leaves maxParts at 1000 even when
    // the request gave a good "max-parts=5".
    a.maxParts = *maxParts;
    a.partNumberMarker = *marker;
    a.uploadID = values.Get("uploadId");
    a.encodingType = values.Get("encoding-type");
    return a;
}

}  // namespace vorex
