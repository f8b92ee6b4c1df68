// Small shared helpers of the object-layer contract: the record of a
// directory object. (The removal of a deleted bucket's stored configuration
// is in cmd/notify/bucket_metadata.h.)
//
// Thread safety: safe from any task; the object-layer calls do their own locking.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {

// The MD5 of empty content: the ETag of a directory object without one.
inline constexpr const char* emptyETag = "d41d8cd98f00b204e9800998ecf8427e";

// The ObjectInfo of a directory object (a name ending in "/"). The metadata's
// "etag" entry is taken out of `metadata` (the caller's map loses it) and
// becomes the ETag, emptyETag when it is missing or empty. ModTime is now,
// ContentType "application/octet-stream", IsDir true, UserDefined the rest of
// the map.
ObjectInfo dirObjectInfo(const std::string& bucket, const std::string& object, int64_t size,
                         std::map<std::string, std::string>& metadata);

}  // namespace vorex
