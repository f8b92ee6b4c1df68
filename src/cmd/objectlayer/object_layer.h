// ObjectLayer: the contract between everything that serves requests and the
// storage backend that keeps buckets and objects (the erasure sets, one
// erasure set, the single-disk backend; the disk cache forwards to one).
//
// Every operation but the four feature queries takes the request's context
// first. Errors are the typed errors of object_api_errors.h or, where a
// backend passes them on, drive errors that toObjectErr did not map.
//
// Thread safety: every operation may be called by many request tasks at
// once; each backend does its own locking. The active object layer is
// published once at start-up under objectLayerMutex and read through
// newObjectLayerFn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex::http {
class Header;
}
namespace vorex::policy {
struct Policy;
}

namespace vorex {

struct HTTPRangeSpec;

// One error slot per name of a DeleteObjects call, in order, and the call's
// own failure.
struct [[nodiscard]] DeleteObjectsResult {
    std::vector<Error> errs;
    Error err;
};

// A heal's report and its error together: a failed heal still says what it
// found on every drive, and the admin heal shows both.
struct [[nodiscard]] HealItemResult {
    vadmin::HealResultItem result;
    Error err;
};

// Called by HealObjects for every object under the prefix; an error ends the walk.
using HealObjectFn = std::function<Error(const std::string& bucket, const std::string& object)>;

class ObjectLayer {
public:
    virtual ~ObjectLayer() = default;

    // ---- buckets
    virtual Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                         const std::string& location) = 0;
    // BucketNotFound when missing.
    virtual Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) = 0;
    virtual Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) = 0;
    // BucketNotEmpty when objects remain.
    virtual Error DeleteBucket(const Context& ctx, const std::string& bucket) = 0;

    // ---- objects
    // A reader positioned on the range (null for the whole object) that holds
    // the namespace lock named by `lockType` until it is closed.
    virtual Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(
        const Context& ctx, const std::string& bucket, const std::string& object, const HTTPRangeSpec* rs,
        const http::Header& h, LockType lockType, const ObjectOptions& opts) = 0;
    // Writes `length` bytes from `startOffset` to `writer`. A non-empty `etag`
    // that differs from the object's is refused with InvalidETag by the
    // single-disk backend; the erasure backend does not check it.
    virtual Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                            int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                            const ObjectOptions& opts) = 0;
    virtual Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                             const std::string& object, const ObjectOptions& opts) = 0;
    // Stores the data of `data` with the metadata of opts.UserDefined.
    virtual Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                                         const std::string& object, PutObjReader& data,
                                         const ObjectOptions& opts) = 0;
    // srcInfo.PutObjReader carries the data.
    virtual Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket,
                                          const std::string& srcObject, const std::string& destBucket,
                                          const std::string& destObject, ObjectInfo& srcInfo,
                                          const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) = 0;
    virtual Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) = 0;
    virtual DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                              const std::vector<std::string>& objects) = 0;

    // ---- listings
    virtual Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& marker,
                                                const std::string& delimiter, int maxKeys) = 0;
    // The backends answer with their version-1 listing (listObjectsV2ViaV1).
    virtual Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix,
                                                    const std::string& continuationToken,
                                                    const std::string& delimiter, int maxKeys,
                                                    bool fetchOwner, const std::string& startAfter) = 0;

    // ---- multipart uploads
    virtual Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                            const std::string& prefix,
                                                            const std::string& keyMarker,
                                                            const std::string& uploadIDMarker,
                                                            const std::string& delimiter, int maxUploads) = 0;
    // The new upload ID.
    virtual Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const ObjectOptions& opts) = 0;
    virtual Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                            const std::string& srcObject, const std::string& destBucket,
                                            const std::string& destObject, const std::string& uploadID,
                                            int partID, int64_t startOffset, int64_t length,
                                            ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                            const ObjectOptions& dstOpts) = 0;
    virtual Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const std::string& uploadID, int partID,
                                           PutObjReader& data, const ObjectOptions& opts) = 0;
    virtual Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  int partNumberMarker, int maxParts,
                                                  const ObjectOptions& opts) = 0;
    virtual Error AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                                       const std::string& object, const std::string& uploadID) = 0;
    virtual Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const std::string& uploadID,
                                                       const CompletedParts& uploadedParts,
                                                       const ObjectOptions& opts) = 0;

    // ---- healing (the single-disk backend answers NotImplemented)
    virtual Error ReloadFormat(const Context& ctx, bool dryRun) = 0;
    // The three heals answer their report with their error: the report is
    // filled as far as the heal got (empty where it failed before looking).
    virtual HealItemResult HealFormat(const Context& ctx, bool dryRun) = 0;
    virtual HealItemResult HealBucket(const Context& ctx, const std::string& bucket, bool dryRun,
                                      bool remove) = 0;
    virtual HealItemResult HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      bool dryRun, bool remove, vadmin::HealScanMode scanMode) = 0;
    virtual Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) = 0;
    virtual Result<ListObjectsInfo> ListObjectsHeal(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& marker,
                                                    const std::string& delimiter, int maxKeys) = 0;
    // Calls fn for every object under the prefix; the first failure ends the
    // walk and is returned through toObjectErr with bucket and object.
    virtual Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                              const HealObjectFn& fn) = 0;

    // ---- bucket policies (the document is passed through, never looked at)
    virtual Error SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                  const std::shared_ptr<const policy::Policy>& p) = 0;
    // BucketPolicyNotFound when none is stored.
    virtual Result<std::shared_ptr<const policy::Policy>> GetBucketPolicy(const Context& ctx,
                                                                          const std::string& bucket) = 0;
    virtual Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) = 0;

    // ---- storage and life cycle
    virtual ::vorex::StorageInfo StorageInfo(const Context& ctx) = 0;
    virtual Error Shutdown(const Context& ctx) = 0;

    // ---- feature queries
    virtual bool IsNotificationSupported() = 0;
    virtual bool IsListenBucketSupported() = 0;
    virtual bool IsEncryptionSupported() = 0;
    virtual bool IsCompressionSupported() = 0;
};

// ListObjectsV2 answered with the version-1 listing of `obj`: the
// continuation token is the marker, or start-after when the token is empty;
// fetch-owner is not used. The page carries the request's token, and the
// version-1 NextMarker as NextContinuationToken.
Result<ListObjectsV2Info> listObjectsV2ViaV1(ObjectLayer& obj, const Context& ctx, const std::string& bucket,
                                             const std::string& prefix, const std::string& continuationToken,
                                             const std::string& delimiter, int maxKeys,
                                             const std::string& startAfter);

// ---- the active object layer ---------------------------------------------------

// Taken for writing by start-up to publish currentObjectLayer, for reading by
// every accessor.
extern std::shared_mutex objectLayerMutex;
// Absent until start-up publishes it. Guarded by objectLayerMutex.
extern std::shared_ptr<ObjectLayer> currentObjectLayer;

// The active object layer, or null before it is published.
std::shared_ptr<ObjectLayer> newObjectLayerFn();
// Publishes the active object layer (start-up; tests). Null withdraws it.
void setObjectLayer(std::shared_ptr<ObjectLayer> obj);

}  // namespace vorex
