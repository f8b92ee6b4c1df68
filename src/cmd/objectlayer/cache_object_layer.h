// CacheObjectLayer: the disk cache in front of the active object layer, as
// the request handlers see it. Reads are sent to it whenever it exists,
// uploads only when the request carries no server-side-encryption header;
// every other operation goes to the object layer directly. The one
// implementation lives in the cache area (cmd/cache/cache_objects.h); the
// interface stands here so that the front can use it without reaching up.
//
// The layer never changes what a client reads: an answer it gives is the
// object layer's, or, while the object layer is down, what the cache holds.
//
// Thread safety: every operation may be called by many request tasks at
// once. The layer is set once at start-up, before the object layer is
// published, and read through newCacheObjectsFn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/object_layer.h"

namespace vorex {

// Byte counts summed over the cache drives.
struct CacheStorageInfo {
    uint64_t Total = 0;
    uint64_t Free = 0;
};

class CacheObjectLayer {
public:
    virtual ~CacheObjectLayer() = default;

    virtual Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const std::string& uploadID) = 0;
    virtual Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const std::string& uploadID,
                                                       const CompletedParts& uploadedParts,
                                                       const ObjectOptions& opts) = 0;
    virtual Error DeleteBucket(const Context& ctx, const std::string& bucket) = 0;
    virtual Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) = 0;
    // One error per name, in order; the call's own error is always empty.
    virtual DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                              const std::vector<std::string>& objects) = 0;
    virtual Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) = 0;
    virtual Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                            int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                            const ObjectOptions& opts) = 0;
    virtual Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                             const std::string& object, const ObjectOptions& opts) = 0;
    virtual Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(
        const Context& ctx, const std::string& bucket, const std::string& object, const HTTPRangeSpec* rs,
        const http::Header& h, LockType lockType, const ObjectOptions& opts) = 0;
    virtual Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) = 0;
    virtual Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& marker,
                                                const std::string& delimiter, int maxKeys) = 0;
    virtual Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix,
                                                    const std::string& continuationToken,
                                                    const std::string& delimiter, int maxKeys,
                                                    bool fetchOwner, const std::string& startAfter) = 0;
    virtual Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const ObjectOptions& opts) = 0;
    virtual Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                                         const std::string& object, PutObjReader& data,
                                         const ObjectOptions& opts) = 0;
    virtual Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const std::string& uploadID, int partID,
                                           PutObjReader& data, const ObjectOptions& opts) = 0;
    // Never fails; a drive whose statistics cannot be read is logged.
    virtual CacheStorageInfo StorageInfo(const Context& ctx) = 0;
};

// The disk cache layer, or null without cache drives.
std::shared_ptr<CacheObjectLayer> newCacheObjectsFn();
// Sets currentCacheObjectLayer (start-up, before the object layer is
// published; tests). Null withdraws it.
void setCacheObjectLayer(std::shared_ptr<CacheObjectLayer> cache);

}  // namespace vorex
