// FSObjects: the object layer of the single-directory setup. Every bucket is
// a directory under the root and every object a plain file below it; the
// backend's own records live in the meta bucket `.vorex.sys` inside the root:
//
//   <bucket>/<object>                                  the object's data
//   .vorex.sys/format.json                             the FS format (fs_format.h)
//   .vorex.sys/buckets/<bucket>/<object>/fs.json       the object's metadata (fs_meta.h)
//   .vorex.sys/tmp/<fsUUID>/                           this process's temporary files
//   .vorex.sys/multipart/                              multipart uploads
//
// An object's metadata is optional (data put there by other means has none);
// the data file alone decides whether the object exists. A name ending in "/"
// is a directory object: a directory, without a metadata file.
//
// Names are checked before any path is joined: besides the contract's name
// rules, a NUL byte, a leading "/" or an empty inner element ("a//b") in an
// object name is ObjectNameInvalid, and a bucket name with a NUL byte or a "/"
// (other than the meta buckets) is no bucket of ours.
//
// Multipart uploads live under `.vorex.sys/multipart` (fs_multipart.cpp).
// Healing does not apply to one directory: NotImplemented.
//
// Locks, taken in this order and released in reverse: the namespace lock of
// the bucket or object (the layer's own, non-distributed map), the whole-file
// lock of the object's metadata file (shared for readers through the
// read-handle pool, exclusive for writers), the pool's mutex, a pooled
// handle's mutex. A writer takes the first two only for its commit, after
// the body is in its temporary file; a reader only while it reads the
// metadata and opens the data file, whose handle then keeps the data it
// chose even when a commit renames another file over its name.
//
// Thread safety: every operation may run on many request tasks at once.
// `totalUsed` is atomic; the format lock is guarded by `formatMu`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "cmd/fs/file_lock.h"
#include "cmd/fs/fs_io_pool.h"
#include "cmd/fs/fs_meta.h"
#include "cmd/fs/fs_meta_memo.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/objectlayer/tree_walk_pool.h"

namespace vorex {

class nsLockMap;

// The spacing of the usage crawl's passes, from the end of one to the next.
inline constexpr Duration diskUsageInterval = std::chrono::hours(12);
// The stale-upload cleaner runs once a day and removes uploads untouched for
// more than three days.
inline constexpr Duration fsMultipartCleanupInterval = std::chrono::hours(24);
inline constexpr Duration fsMultipartExpiry = std::chrono::hours(72);

// What the layer takes from its surroundings; the defaults are the process's.
struct FSObjectsOptions {
    // The clock of the crawl's waits and of the listing pool; null:
    // realClock(). Must outlive the layer.
    Clock* clock = nullptr;
    // The process-wide stop signal; null: none.
    std::shared_ptr<Signal> serviceDone;
    // The HTTP server's count of requests in flight; empty while there is no
    // server (the crawl then never waits).
    std::function<int()> httpRequestsInFlight;
    // Whether the root is a mount point; empty: IsLikelyMountPoint.
    std::function<bool(const std::string&)> isMountPoint;
    Duration usageInterval = diskUsageInterval;
    // While requests are in flight the crawl waits `crawlThrottleSleep`
    // before an entry, at most `crawlThrottleMax` times.
    Duration crawlThrottleSleep = std::chrono::seconds(1);
    int crawlThrottleMax = 60;
    // The file calls of the rename that puts a completed upload in place;
    // null: osFS(). Must outlive the layer.
    FSSyscalls* completeRenameSys = nullptr;
    // The file calls of the background append; null: osFS(). Must outlive
    // the layer.
    FSSyscalls* appendSys = nullptr;
    Duration multipartCleanupInterval = fsMultipartCleanupInterval;
    Duration multipartExpiry = fsMultipartExpiry;
    // The name of the per-object and per-upload metadata files.
    std::string metaJSONFile = std::string(fsMetaJSONFile);
    // Copies of objects kept elsewhere: an "etag" given in an upload's
    // metadata is kept instead of the data's MD5, and WORM does not apply.
    bool keepCopies = false;
    // Metadata files left alone this long are remembered with their status
    // and read again only when it changes (fs_meta_memo.h); zero or less
    // remembers nothing. `metaSettleNow` is the time the file system stamps
    // files with; empty: the real clock.
    Duration metaSettleTime = fsMetaSettleTime;
    std::function<Time()> metaSettleNow;
};

// The background append of one upload: the parts 1, 2, ..., n concatenated in
// this order into the file at `filePath`, which holds exactly `size` bytes of
// them. An append that fails part-way is cut back to `size`, so a torn copy
// never becomes the object.
struct fsAppendFile {
    std::mutex Mutex;
    std::vector<PartInfo> parts;  // guarded by Mutex; PartNumber, ETag, ActualSize only
    int64_t size = 0;             // guarded by Mutex
    std::string filePath;         // constant
};

// A part file's name "%.5d.%s.%d" taken apart.
struct DecodedPartFile {
    int PartNumber = 0;
    std::string ETag;
    int64_t ActualSize = 0;
};
// errUnexpected for a name that is no part file.
Result<DecodedPartFile> decodePartFile(const std::string& name);

class FSObjects;

// The layer on the directory `fsPath` (created when missing). Errors:
// errInvalidArguments (empty path), errDiskTooSmall, uiErrBackendNotWritable
// for other problems with the path, the meta directories' creation errors,
// initFormatFS's errors. Starts the usage crawl unless the root is a mount point.
Result<std::shared_ptr<FSObjects>> NewFSObjectLayer(const std::string& fsPath, FSObjectsOptions opts = {});

// Makes `.vorex.sys`, `.vorex.sys/tmp/<fsUUID>` and `.vorex.sys/multipart`.
Error initMetaVolumeFS(const std::string& fsPath, const std::string& fsUUID);

// The default metadata of an object without a readable metadata file: the
// ETag "00000000000000000000000000000000-1" and its extension's content type.
fsMetaV1 defaultFsJSON(const std::string& object);

class FSObjects final : public ObjectLayer {
public:
    // Use NewFSObjectLayer.
    FSObjects(std::string fsPath, std::string fsUUID, std::shared_ptr<RLockedFile> formatLock,
              FSObjectsOptions opts);
    // Stops the usage crawl and waits for it.
    ~FSObjects() override;
    FSObjects(const FSObjects&) = delete;
    FSObjects& operator=(const FSObjects&) = delete;

    // ---- construction, buckets, storage (fs_objects.cpp)
    // Releases the format lock and removes this process's temporary directory.
    Error Shutdown(const Context& ctx) override;
    // Never fails: unreadable disk statistics give zeros.
    ::vorex::StorageInfo StorageInfo(const Context& ctx) override;
    Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                 const std::string& location) override;
    Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
    Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
    Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
    Error SetBucketPolicy(const Context& ctx, const std::string& bucket,
                          const std::shared_ptr<const policy::Policy>& p) override;
    Result<std::shared_ptr<const policy::Policy>> GetBucketPolicy(const Context& ctx,
                                                                  const std::string& bucket) override;
    Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
    bool IsNotificationSupported() override { return true; }
    bool IsListenBucketSupported() override { return true; }
    bool IsEncryptionSupported() override { return true; }
    bool IsCompressionSupported() override { return true; }
    // Logged NotImplemented with empty results.
    Error ReloadFormat(const Context& ctx, bool dryRun) override;
    // The three heals answer an all-zero report beside NotImplemented.
    HealItemResult HealFormat(const Context& ctx, bool dryRun) override;
    HealItemResult HealBucket(const Context& ctx, const std::string& bucket, bool dryRun, bool remove) override;
    HealItemResult HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                              bool dryRun, bool remove, vadmin::HealScanMode scanMode) override;
    Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) override;
    Result<ListObjectsInfo> ListObjectsHeal(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys) override;
    Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                      const HealObjectFn& fn) override;

    // `<root>/<bucket>`; errVolumeNotFound for "", ".", "..", a NUL byte, or
    // a "/" in a name that is not a meta bucket.
    Result<std::string> getBucketDir(const Context& ctx, const std::string& bucket) const;
    // fsStatVolume of the bucket directory.
    Result<FileStat> statBucketDir(const Context& ctx, const std::string& bucket) const;

    // ---- reads (fs_object_read.cpp)
    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                            const std::string& object,
                                                            const HTTPRangeSpec* rs, const http::Header& h,
                                                            LockType lockType,
                                                            const ObjectOptions& opts) override;
    Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                    int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                    const ObjectOptions& opts) override;
    Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const ObjectOptions& opts) override;
    // The read with the read lock held by the caller; mapped errors.
    // `onOpened` runs once the data file is open, before any byte is copied
    // (the caller's lock may go then: the open file keeps the data).
    Error getObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t offset,
                    int64_t length, io::Writer* writer, const std::string& etag,
                    const std::function<void()>& onOpened = {});
    // Under the object's read lock; drive errors unmapped.
    Result<ObjectInfo> getObjectInfoWithLock(const Context& ctx, const std::string& bucket,
                                             const std::string& object);
    // No lock; drive errors unmapped. Missing or unreadable metadata gives
    // the defaults; the data file decides.
    Result<ObjectInfo> getObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object);
    // The stored ETag ("" without metadata); errCorruptedFormat for a version
    // not accepted.
    Result<std::string> getObjectETag(const Context& ctx, const std::string& bucket, const std::string& object);
    // The directory exists and is empty.
    bool isObjectDir(const std::string& bucket, const std::string& object) const;

    // ---- writes, copies, deletes (fs_object_write.cpp)
    Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts) override;
    // The upload. The body goes to a temporary file with no lock held; the
    // commit (rename and metadata) runs under the object's write lock when
    // `lockCommit`, and under the metadata file's lock. A failure before the
    // data is renamed into place leaves the bucket as it was.
    Result<ObjectInfo> putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts, bool lockCommit);
    // The parent path or one of its ancestors is a regular file in the bucket.
    bool parentDirIsObject(const Context& ctx, const std::string& bucket, const std::string& parent) const;
    Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket,
                                  const std::string& srcObject, const std::string& destBucket,
                                  const std::string& destObject, ObjectInfo& srcInfo,
                                  const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) override;
    Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override;
    // One DeleteObject after the other; the call's own error is always none.
    DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<std::string>& objects) override;

    // ---- listings (fs_object_list.cpp)
    Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                        const std::string& prefix, const std::string& marker,
                                        const std::string& delimiter, int maxKeys) override;
    Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int maxKeys, bool fetchOwner,
                                            const std::string& startAfter) override;
    // The lister of the tree walk: sorted entries of one directory.
    ListDirFunc listDirFactory();

    // ---- multipart uploads (fs_multipart.cpp)
    // `<root>/.vorex.sys/multipart/<sha256 of bucket/object>` and the upload's directory in it.
    std::string getMultipartSHADir(const std::string& bucket, const std::string& object) const;
    std::string getUploadIDDir(const std::string& bucket, const std::string& object,
                               const std::string& uploadID) const;
    // One pass of the stale-upload cleaner: removes every upload directory
    // whose modification time is more than `expiry` before `now` (and its
    // object's directory once empty). Errors only skip an entry.
    void cleanupStaleMultipartUploadsOnce(const Context& ctx, Time now, Duration expiry);
    // Appends every part that has become contiguous to the upload's append
    // file. Errors are logged; the next call starts again where this one
    // stopped.
    void backgroundAppend(const Context& ctx, const std::string& bucket, const std::string& object,
                          const std::string& uploadID);
    // Waits for the append tasks started so far.
    void waitForBackgroundAppends() { appendTasks_.Wait(); }
    // Starts the stale-upload cleaner: a pass every multipartCleanupInterval
    // until the layer goes or the process stops.
    void startMultipartCleaner();
    // Passes the stale-upload cleaner has finished.
    int multipartCleanerPasses() const { return cleanerPasses_.load(); }
    // InvalidUploadID (only the id set) for an id not in canonical UUID form
    // or without a readable metadata file; other stat errors mapped.
    Error checkUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                      const std::string& uploadID) const;
    Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& keyMarker,
                                                    const std::string& uploadIDMarker,
                                                    const std::string& delimiter, int maxUploads) override;
    Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const ObjectOptions& opts) override;
    // The upload's folder and metadata file under the given id, after the
    // caller's checks of the names and the bucket; InvalidUploadID for an id
    // not in canonical UUID form.
    Result<std::string> newMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const std::string& uploadID,
                                           const ObjectOptions& opts);
    Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                    const std::string& srcObject, const std::string& destBucket,
                                    const std::string& destObject, const std::string& uploadID, int partID,
                                    int64_t startOffset, int64_t length, ObjectInfo& srcInfo,
                                    const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) override;
    Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID, int partID, PutObjReader& data,
                                   const ObjectOptions& opts) override;
    Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                          const std::string& object, const std::string& uploadID,
                                          int partNumberMarker, int maxParts,
                                          const ObjectOptions& opts) override;
    Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) override;
    Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const std::string& uploadID,
                                               const CompletedParts& uploadedParts,
                                               const ObjectOptions& opts) override;

    // The data file of an object and its metadata file.
    std::string dataPath(const std::string& bucket, const std::string& object) const;
    std::string metaPath(const std::string& bucket, const std::string& object) const;

    // Constant after construction.
    const std::string fsPath;
    const std::string metaJSONFile;
    const std::string fsUUID;
    const bool diskMount;
    const std::shared_ptr<nsLockMap> nsMutex;

    fsIOPool rwPool;
    TreeWalkPool listPool;

    // Bytes under the root as the usage crawl counted them. Shared with the
    // crawl task, which may outlive a call.
    const std::shared_ptr<std::atomic<uint64_t>> totalUsed = std::make_shared<std::atomic<uint64_t>>(0);

private:
    friend Result<std::shared_ptr<FSObjects>> NewFSObjectLayer(const std::string&, FSObjectsOptions);
    friend struct FSObjectsTestPeer;
    // Starts the crawl task: a first pass now, then one every usageInterval.
    void startDiskUsage();
    // Removes the upload's append file and map entry, under appendFileMapMu alone.
    void dropAppendState(const Context& ctx, const std::string& uploadID);

    const FSObjectsOptions opts_;
    Clock& clock_;
    FSSyscalls& renameSys_;

    std::mutex formatMu;
    std::shared_ptr<RLockedFile> fsFormatRlk;  // guarded by formatMu; null once released

    // Closed by the destructor; the crawl ends at its next step.
    std::shared_ptr<Chan<int>> stopCrawl_ = std::make_shared<Chan<int>>();
    WaitGroup crawlTasks_;  // the crawl and the stale-upload cleaner

    FSSyscalls& appendSys_;
    std::mutex appendFileMapMu;
    // Upload id -> its append state; guarded by appendFileMapMu, which is
    // never held while a record's Mutex is taken.
    std::map<std::string, std::shared_ptr<fsAppendFile>> appendFileMap;
    WaitGroup appendTasks_;
    std::atomic<int> cleanerPasses_{0};
    // The object information of metadata files read before, for getObjectInfo.
    fsMetaMemo metaMemo_;
};

// Checks that keep a name from ever being joined into a path it does not
// name: ObjectNameInvalid for a NUL byte, a leading "/" or an empty inner
// element; BucketNameInvalid for a bucket name with a NUL byte or with "/"
// unless it is a meta bucket. ("." and ".." elements are the contract's name
// checks' to refuse.)
Error checkFSObjectName(const std::string& bucket, const std::string& object);

}  // namespace vorex
