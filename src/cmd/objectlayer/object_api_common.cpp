/*
 * Builds a directory object's record, settling the ETag before the metadata is copied so that it
 * does not appear there too.
 */
#include "cmd/objectlayer/object_api_common.h"

#include "base/time.h"

namespace vorex {

ObjectInfo dirObjectInfo(const std::string& bucket, const std::string& object, int64_t size,
                         std::map<std::string, std::string>& metadata) {
    std::string etag;
    if (auto it = metadata.find("etag"); it != metadata.end()) {
        // Moved out first, since the erase destroys the entry.
        etag = std::move(it->second);
        metadata.erase(it);
    }
    if (etag.empty()) etag = emptyETag;

    ObjectInfo info;
    info.Bucket = bucket;
    info.Name = object;
    info.ModTime = UTCNow();
    info.ContentType = "application/octet-stream";
    info.IsDir = true;
    info.Size = size;
    info.ETag = std::move(etag);
    info.UserDefined = metadata;
    return info;
}

}  // namespace vorex
