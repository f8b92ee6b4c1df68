// The query arguments of the listings: object listings (versions 1 and 2),
// the list of multipart uploads and the list of parts, with their defaults
// and the row of a value that is no integer.
//
// The readers apply no range: negative counts and counts above 2^31-1 pass,
// and the listing handlers decide what to refuse.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/url.h"
#include "cmd/response/api_errors.h"

namespace vorex {

// The count listings read when none (or an empty one) is given.
inline constexpr int64_t maxObjectList = 1000;
inline constexpr int64_t maxUploadsList = 1000;
inline constexpr int64_t maxPartsList = 1000;

struct ListObjectsV1Args {
    std::string prefix, marker, delimiter;
    int64_t maxkeys = maxObjectList;
    std::string encodingType;
    APIErrorCode errCode = ErrNone;
};
// "prefix", "marker", "delimiter", "max-keys", "encoding-type".
// ErrInvalidMaxKeys for a "max-keys" that is no integer.
ListObjectsV1Args getListObjectsV1Args(const Values& values);

struct ListObjectsV2Args {
    std::string prefix, token, startAfter, delimiter;
    bool fetchOwner = false;
    int64_t maxkeys = maxObjectList;
    std::string encodingType;
    APIErrorCode errCode = ErrNone;
};
// "prefix", "continuation-token", "start-after", "delimiter", "fetch-owner"
// (true only for exactly "true"), "max-keys", "encoding-type". First
// ErrInvalidContinuationToken for a token key present with an empty value,
// then ErrInvalidMaxKeys.
ListObjectsV2Args getListObjectsV2Args(const Values& values);

struct BucketMultipartResources {
    std::string prefix, keyMarker, uploadIDMarker, delimiter;
    int64_t maxUploads = maxUploadsList;
    std::string encodingType;
    APIErrorCode errCode = ErrNone;
};
// "prefix", "key-marker", "upload-id-marker", "delimiter", "max-uploads",
// "encoding-type". ErrInvalidMaxUploads for a "max-uploads" that is no integer.
BucketMultipartResources getBucketMultipartResources(const Values& values);

struct ObjectResources {
    std::string uploadID;
    int64_t partNumberMarker = 0;
    int64_t maxParts = maxPartsList;
    std::string encodingType;
    APIErrorCode errCode = ErrNone;
};
// "uploadId", "part-number-marker", "max-parts", "encoding-type". First
// ErrInvalidMaxParts, then ErrInvalidPartNumberMarker.
ObjectResources getObjectResources(const Values& values);

}  // namespace vorex
