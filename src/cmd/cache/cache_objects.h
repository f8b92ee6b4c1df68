// cacheObjects: the disk cache layer, the one implementation of
// CacheObjectLayer. Every call decides on its own whether to serve or fill
// the cache, to pass the call to the backend unchanged, or to answer from
// the cache alone because the backend is down.
//
// What a client reads never depends on the cache: a copy is served only
// while the backend names the same ETag for the object (or while the backend
// cannot be reached), and a failing cache drive or cache write turns into a
// plain backend read or write, never into a client error.
//
// The backend is reached only through the function values below, which
// newServerCacheObjects binds to the active object layer (looked up per
// call); tests put fakes in their place.
//
// Thread safety: the record is read-only after construction; the list pool,
// the fill registry and the drives do their own locking.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/cache/disk_cache.h"
#include "cmd/config/cache_config.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/tree_walk_pool.h"

namespace vorex {

// How long a paused cache listing waits to be taken back.
inline constexpr Duration cacheListPoolTimeout = std::chrono::minutes(30);

class cacheObjects final : public CacheObjectLayer, public std::enable_shared_from_this<cacheObjects> {
public:
    cacheObjects(std::shared_ptr<diskCache> cache, std::vector<std::string> exclude);

    Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) override;
    Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const std::string& uploadID,
                                               const CompletedParts& uploadedParts,
                                               const ObjectOptions& opts) override;
    Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
    Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override;
    DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<std::string>& objects) override;
    Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
    Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                    int64_t length, io::Writer& writer, const std::string& etag, const ObjectOptions& opts) override;
    Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const ObjectOptions& opts) override;
    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                            const std::string& object, const HTTPRangeSpec* rs,
                                                            const http::Header& h, LockType lockType,
                                                            const ObjectOptions& opts) override;
    Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
    Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                        const std::string& marker, const std::string& delimiter,
                                        int maxKeys) override;
    Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int maxKeys, bool fetchOwner,
                                            const std::string& startAfter) override;
    Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const ObjectOptions& opts) override;
    Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts) override;
    Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID, int partID, PutObjReader& data,
                                   const ObjectOptions& opts) override;
    CacheStorageInfo StorageInfo(const Context& ctx) override;

    // The object is excluded from caching by a configured pattern.
    bool isCacheExclude(const std::string& bucket, const std::string& object) const;

    // The listings of the cache drives alone, used while the backend is down.
    Result<ListObjectsInfo> listCacheObjects(const Context& ctx, const std::string& bucket,
                                             const std::string& prefix, const std::string& marker,
                                             const std::string& delimiter, int maxKeys);
    Result<ListObjectsV2Info> listCacheV2Objects(const Context& ctx, const std::string& bucket,
                                                 const std::string& prefix, const std::string& continuationToken,
                                                 const std::string& delimiter, int maxKeys);
    Result<std::vector<BucketInfo>> listBuckets(const Context& ctx);

    const std::shared_ptr<diskCache> cache;
    TreeWalkPool listPool;
    const std::vector<std::string> exclude;

    // The backend operations.
    std::function<Result<std::unique_ptr<GetObjectReader>>(const Context&, const std::string&, const std::string&,
                                                           const HTTPRangeSpec*, const http::Header&, LockType,
                                                           const ObjectOptions&)>
        GetObjectNInfoFn;
    std::function<Error(const Context&, const std::string&, const std::string&, int64_t, int64_t, io::Writer&,
                        const std::string&, const ObjectOptions&)>
        GetObjectFn;
    std::function<Result<ObjectInfo>(const Context&, const std::string&, const std::string&, const ObjectOptions&)>
        GetObjectInfoFn;
    std::function<Result<ObjectInfo>(const Context&, const std::string&, const std::string&, PutObjReader&,
                                     const ObjectOptions&)>
        PutObjectFn;
    std::function<Error(const Context&, const std::string&, const std::string&)> DeleteObjectFn;
    std::function<DeleteObjectsResult(const Context&, const std::string&, const std::vector<std::string>&)>
        DeleteObjectsFn;
    std::function<Result<ListObjectsInfo>(const Context&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, int)>
        ListObjectsFn;
    std::function<Result<ListObjectsV2Info>(const Context&, const std::string&, const std::string&,
                                            const std::string&, const std::string&, int, bool, const std::string&)>
        ListObjectsV2Fn;
    std::function<Result<std::vector<BucketInfo>>(const Context&)> ListBucketsFn;
    std::function<Result<BucketInfo>(const Context&, const std::string&)> GetBucketInfoFn;
    std::function<Result<std::string>(const Context&, const std::string&, const std::string&, const ObjectOptions&)>
        NewMultipartUploadFn;
    std::function<Result<PartInfo>(const Context&, const std::string&, const std::string&, const std::string&, int,
                                   PutObjReader&, const ObjectOptions&)>
        PutObjectPartFn;
    std::function<Error(const Context&, const std::string&, const std::string&, const std::string&)>
        AbortMultipartUploadFn;
    std::function<Result<ObjectInfo>(const Context&, const std::string&, const std::string&, const std::string&,
                                     const CompletedParts&, const ObjectOptions&)>
        CompleteMultipartUploadFn;
    std::function<Error(const Context&, const std::string&)> DeleteBucketFn;

private:
    // One fill per object and drive at a time: a second whole-object read
    // while a copy is being written is served by the backend alone, instead
    // of waiting on the first copy's lock.
    bool beginFill(const cacheFSObjects* drive, const std::string& bucket, const std::string& object);
    void endFill(const cacheFSObjects* drive, const std::string& bucket, const std::string& object);

    std::mutex fillMu_;
    std::set<std::string> fills_;  // guarded by fillMu_
};

// The cache layer over `config`'s drives, in front of the object layer that
// newObjectLayerFn gives at each call. The errors of newCache.
Result<std::shared_ptr<CacheObjectLayer>> newServerCacheObjects(const CacheConfig& config,
                                                                diskCacheOptions opts = {});
// As above, the concrete record (tests replace its backend functions).
Result<std::shared_ptr<cacheObjects>> newCacheObjects(const CacheConfig& config, diskCacheOptions opts = {});

// The error means the backend cannot be reached: BackendDown or one of the
// drive-offline errors.
bool backendDownError(const Error& err);

// The metadata of a copy made by a read: "etag", "content-type" and
// "content-encoding" of `oi`, then its user metadata, without the internal
// keys that describe the backend's stored form (the copy holds the bytes a
// client reads).
std::map<std::string, std::string> getMetadata(const ObjectInfo& oi);

}  // namespace vorex
