// xlObjects: the object engine of one erasure set.
//
// This header holds the set's record and the operations every other
// operation of the set builds on: shutdown, storage information, the
// rotating order of single-drive reads and the existence test of an object
// and of its parents. The object, bucket, multipart and heal operations of
// the set are declared with the record and live in their own files. The set
// is an ObjectLayer of its own, so argument checks and the bucket-policy
// store can use it as the layer they ask.
//
// Thread safety: an xlObjects is copied freely and all its members are
// shared handles; every operation may run concurrently. `getDisks` is asked
// anew by every operation, so reconnected or replaced drives count at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/storage_datatypes.h"
#include "pkg/bpool/bpool.h"

namespace vorex {

class nsLockMap;
class healQueue;
class BitrotReader;
class BitrotWriter;
class Erasure;
class dynamicTimeout;
struct xlMetaV1;
struct xlChosenRead;
using ShardReaders = std::vector<std::shared_ptr<BitrotReader>>;

struct xlObjects : public ObjectLayer {
    // The namespace lock map shared by every set of the deployment.
    std::shared_ptr<nsLockMap> nsMutex;
    // The set's current drive slots, in the set's drive order.
    std::function<StorageDisks()> getDisks;
    // The encode-buffer pool shared by every set.
    std::shared_ptr<bpool::BytePoolCap> bp;
    // Where the set's operations hand the objects they found short of
    // drives (a write that missed a drive, a read that met a missing or
    // damaged copy) to be healed soon; null: left to the sweeps.
    std::shared_ptr<healQueue> healSoon;
    void queueHeal(const std::string& bucket, const std::string& object, vadmin::HealScanMode scanMode) const;

    // Closes every present drive; always succeeds.
    Error Shutdown(const Context& ctx) override;
    // getStorageInfo of the current drives with the configured parities.
    ::vorex::StorageInfo StorageInfo(const Context& ctx) override;
    // The set's drive slots in an order rotated by the current time, empty
    // slots kept: callers that need one answer take the first drive that
    // answers, so single-drive reads spread over the set.
    StorageDisks getLoadBalancedDisks() const;
    // True when a read quorum (half the slots) of drives has a non-empty
    // xl.json under the path. Drives that are absent or offline do not count
    // either way.
    bool isObject(const std::string& bucket, const std::string& prefix) const;
    // True when the parent path or one of its ancestors is an object.
    bool parentDirIsObject(const Context& ctx, const std::string& bucket, const std::string& parent) const;

    // ---- buckets (xl_bucket.cpp)
    // A volume on every drive; write quorum N/2+1, undone when missed.
    // BucketNameInvalid before any drive is asked.
    Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                 const std::string& location) override;
    // Under the bucket's read lock; read quorum N/2. A lock time-out is
    // returned unmapped.
    Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
    // The valid, unreserved volumes of the first drive that has any, sorted.
    Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
    // Under the bucket's write lock; write quorum N/2+1, recreated when missed.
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

    // The look-up without lock or error mapping.
    Result<BucketInfo> getBucketInfo(const Context& ctx, const std::string& bucket) const;
    // The listing without error mapping or sorting.
    Result<std::vector<BucketInfo>> listBuckets(const Context& ctx) const;
    // Makes the bucket's volume again on every present drive; results dropped.
    void undoDeleteBucket(const std::string& bucket) const;

    // ---- object write (xl_object_write.cpp)
    // Argument check, the object's write lock, then putObject.
    Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts) override;
    // The put itself, no name check: the data and its records go to the
    // temporary area first; the object's write lock is taken only for the
    // commit (the caller must not hold it). A failure leaves the previous
    // object (if any) in place and nothing of the put in the temporary area.
    Result<ObjectInfo> putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts) const;
    // MakeVol of volume/path on every present drive, reduced under the quorum.
    Error putObjectDir(const Context& ctx, const std::string& volume, const std::string& path,
                       int writeQuorum) const;
    // Moves the object (a directory on every drive) into the temporary area
    // and removes it there; an entry of the temporary area is removed in place.
    Error deleteObject(const Context& ctx, const std::string& volume, const std::string& object,
                       int writeQuorum, bool isDir) const;

    // ---- object read (xl_object_read.cpp)
    // A reader of the range (null: the whole object) fed by a task of its
    // own; the lock of `lockType` is held until the reader is closed or read
    // to its end or to an error. Closing early stops the feeder.
    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                            const std::string& object,
                                                            const HTTPRangeSpec* rs, const http::Header& h,
                                                            LockType lockType,
                                                            const ObjectOptions& opts) override;
    // getObject under the object's read lock. `etag` is not checked.
    Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                    int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                    const ObjectOptions& opts) override;
    Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const ObjectOptions& opts) override;
    // Writes `length` bytes (-1: to the end) from `startOffset`; the caller
    // holds the object's read lock, or takes none.
    Error getObject(const Context& ctx, const std::string& bucket, const std::string& object,
                    int64_t startOffset, int64_t length, io::Writer* writer) const;
    // Chooses the version to read and opens the shard files its first part
    // is read from first; the caller holds the object's read lock (or takes
    // none). A length of -1 reads to the end.
    Result<std::shared_ptr<xlChosenRead>> chooseRead(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, int64_t startOffset,
                                                     int64_t length) const;
    // The readers of one part of the chosen version, the shards the decoder
    // reads first opened; a drive that lacks the part or cannot open it is
    // dropped from the read.
    ShardReaders openPart(const std::string& bucket, const std::string& object, xlChosenRead& plan,
                          int partIndex, int64_t partOffset, int64_t partLength) const;
    // Streams the chosen read into `writer`. With `locks`, no lock is held:
    // every later shard file is opened under the object's read lock taken
    // from them, once its drive's record is seen to be the chosen version's.
    // Without, the caller holds the lock (or takes none).
    Error streamRead(const Context& ctx, const std::string& bucket, const std::string& object,
                     xlChosenRead& plan, nsLockMap* locks, io::Writer* writer) const;
    // No lock; drive-level errors come back unmapped.
    Result<ObjectInfo> getObjectInfo(const Context& ctx, const std::string& bucket,
                                     const std::string& object) const;
    // A directory object: an empty directory on a read quorum (N/2) of drives.
    Result<ObjectInfo> getObjectInfoDir(const Context& ctx, const std::string& bucket,
                                        const std::string& object) const;

    // ---- multipart uploads: layout, start and listing (xl_multipart.cpp)
    // Every upload is the directory getUploadIDDir in systemMultipartVolume
    // on every drive: its xl.json and one shard file "part.N" per part. The
    // helpers the part, completion and clean-up files share are in
    // xl_multipart.h.
    // Argument check, then newMultipartUpload with opts.UserDefined.
    Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const ObjectOptions& opts) override;
    // Stages xl.json under the new upload ID and renames it into place with
    // the write quorum; a failure leaves no upload behind.
    Result<std::string> newMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object,
                                           std::map<std::string, std::string> meta) const;
    // The bucket's uploads under `prefix`, asked of one drive, paged by
    // pageMultipartUploads.
    Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& keyMarker,
                                                    const std::string& uploadIDMarker,
                                                    const std::string& delimiter, int maxUploads) override;
    // Every upload of the bucket whose object begins with `prefix`, asked of
    // one drive: by the name its record keeps, and for a record without one
    // (written before records named their upload), by the key `prefix` itself.
    Result<std::vector<MultipartInfo>> collectMultipartUploads(const Context& ctx, const std::string& bucket,
                                                               const std::string& prefix) const;
    // The 64 hex digits of the SHA-256 of pathJoin(bucket, object).
    std::string getMultipartSHADir(const std::string& bucket, const std::string& object) const;
    // {sha}/{uploadID}.
    std::string getUploadIDDir(const std::string& bucket, const std::string& object,
                               const std::string& uploadID) const;
    // Empty when the upload's metadata reads in quorum; drive errors come
    // back unmapped (errFileNotFound for an upload ID that is not one of
    // ours, which callers map to InvalidUploadID).
    Error checkUploadIDExists(const Context& ctx, const std::string& bucket, const std::string& object,
                              const std::string& uploadID) const;
    // The first drive (load-balanced order) that has the part file answers.
    Result<FileInfo> statPart(const Context& ctx, const std::string& bucket, const std::string& object,
                              const std::string& uploadID, const std::string& partName) const;
    // Deletes the part file on every present drive; never fails.
    void removeObjectPart(const std::string& bucket, const std::string& object, const std::string& uploadID,
                          const std::string& partName) const;

    // ---- multipart uploads: parts (xl_multipart_part.cpp)
    Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID, int partID, PutObjReader& data,
                                   const ObjectOptions& opts) override;
    // PutObjectPart fed by the source reader carried in srcInfo, under the
    // source object's read lock; offset and length are the reader's affair.
    Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                    const std::string& srcObject, const std::string& destBucket,
                                    const std::string& destObject, const std::string& uploadID, int partID,
                                    int64_t startOffset, int64_t length, ObjectInfo& srcInfo,
                                    const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) override;
    // At most min(maxParts, 1000) parts numbered above the marker.
    Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                          const std::string& object, const std::string& uploadID,
                                          int partNumberMarker, int maxParts,
                                          const ObjectOptions& opts) override;

    // ---- multipart uploads: completion, abort, clean-up (xl_multipart_complete.cpp)
    // Under the object's and then the upload's write lock. A list error
    // changes nothing; a failure after a previous object was set aside puts
    // it back.
    Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const std::string& uploadID,
                                               const CompletedParts& uploadedParts,
                                               const ObjectOptions& opts) override;
    Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) override;
    // Every `interval` of `clock` (the first one interval after the start)
    // scans the first present drive for uploads older than `expiry`, until
    // `stop` closes. Blocks; run it in a task of its own.
    void cleanupStaleMultipartUploads(const Context& ctx, Duration interval, Duration expiry, const Signal& stop,
                                      Clock& clock = realClock()) const;
    // One pass over the uploads of one drive: an upload whose xl.json on that
    // drive is older than `expiry` is deleted under its write lock (skipped
    // when the lock is not granted within `lockTimeout`). Failures are not
    // reported.
    void cleanupStaleMultipartUploadsOnDisk(const Context& ctx, StorageAPI& disk, Duration expiry,
                                            Clock& clock = realClock()) const;
    void cleanupStaleMultipartUploadsOnDisk(const Context& ctx, StorageAPI& disk, Duration expiry, Clock& clock,
                                            dynamicTimeout& lockTimeout) const;

    // ---- copy and deletion (xl_object_copy_delete.cpp)
    // Same object (after pathJoin): only xl.json is rewritten, with
    // srcInfo.UserDefined and srcInfo.ETag, and the stored information comes
    // back with them. Otherwise a put of srcInfo.PutObjReader. The caller
    // holds the destination's write lock for a same-object copy.
    Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket,
                                  const std::string& srcObject, const std::string& destBucket,
                                  const std::string& destObject, ObjectInfo& srcInfo,
                                  const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) override;
    // Under the object's write lock; ObjectNotFound when missing.
    Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override;
    // One error per name in order; the list is cut into batches without a
    // repeated name. A batch failing as a whole ends the call (no list).
    DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<std::string>& objects) override;
    // One batch of distinct names: checks, locks, quorums, then doDeleteObjects.
    DeleteObjectsResult deleteObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<std::string>& objects);
    // Moves every object whose slot is empty into the temporary area and
    // removes it there with one bulk delete per drive. Slots hold unmapped
    // drive-level errors (errWriteQuorum).
    DeleteObjectsResult doDeleteObjects(const Context& ctx, const std::string& bucket,
                                        const std::vector<std::string>& objects, std::vector<Error> errs,
                                        const std::vector<int>& writeQuorums,
                                        const std::vector<bool>& isDirs) const;

    // ---- healing (xl_heal_object.cpp, xl_heal_bucket.cpp)
    // Logs and answers NotImplemented: formats are the erasure sets' business.
    Error ReloadFormat(const Context& ctx, bool dryRun) override;
    HealItemResult HealFormat(const Context& ctx, bool dryRun) override;
    // healBucket over the current drives with write quorum N/2+1. No lock:
    // the caller holds the bucket's write lock. The error is unmapped.
    HealItemResult HealBucket(const Context& ctx, const std::string& bucket, bool dryRun, bool remove) override;
    // Rebuilds the object on the drives whose copy is missing, outdated or
    // corrupt. Heals of one object run one at a time, beside its readers.
    // A dangling object is removed only with `remove` outside a dry run.
    HealItemResult HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                              bool dryRun, bool remove, vadmin::HealScanMode scanMode) override;
    // The listings and the bulk heal belong to the erasure sets: empty here.
    Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) override;
    Result<ListObjectsInfo> ListObjectsHeal(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys) override;
    Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                      const HealObjectFn& fn) override;
    // The rebuild; the caller holds the object's read lock and its heal lock.
    // Never deletes: a dangling object that should go is reported through
    // `removeDangling`, to be removed once the read lock is released.
    struct [[nodiscard]] HealObjectOutcome {
        vadmin::HealResultItem result;
        Error err;
        bool removeDangling = false;
    };
    HealObjectOutcome healObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::vector<xlMetaV1>& partsMetadata, const std::vector<Error>& errs,
                                 const xlMetaV1& latestXLMeta, bool dryRun, bool remove,
                                 vadmin::HealScanMode scanMode) const;
    // A directory object: recreated where the bucket volume is missing; a
    // dangling one is removed (only with `remove` outside a dry run).
    HealObjectOutcome healObjectDir(const Context& ctx, const std::string& bucket, const std::string& object,
                                    bool dryRun, bool remove) const;
    // Under the object's write lock: reads the metadata again and deletes the
    // object only if it is still dangling (parts checked with `scanMode`
    // when `checkParts`). Errors: the lock's, the deletion's (mapped).
    Error deleteDanglingObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               bool checkParts, vadmin::HealScanMode scanMode) const;

    // ---- copies set aside by overwrites (xl_set_aside.cpp)
    // Under the object's read or write lock (it takes the name's restore
    // lock itself; `none` when that is not had): when the name no longer
    // reads in quorum, puts back the latest set-aside version of which enough copies
    // are left, unless the drives holding another version of the name or not
    // answering could make up a write quorum (that version may have been
    // acknowledged). Drive failures of the put-back are logged.
    enum class SetAsideOutcome { none, restored, superseded, unrecoverable };
    SetAsideOutcome restoreSetAside(const Context& ctx, const std::string& bucket, const std::string& object) const;
    // Under the object's write lock: removes every set-aside copy of the
    // name. errWriteQuorum unless N/2+1 drives removed theirs or had none, so
    // what the others keep can never be put back.
    Error clearSetAsideCopies(const Context& ctx, const std::string& bucket, const std::string& object) const;
    // getObjectInfo; when the name does not read in quorum and set-aside
    // copies of it exist, restoreSetAside and a second look. A name whose
    // previous version may still come back answers errReadQuorum, never
    // errFileNotFound. The caller holds the name's read or write lock.
    Result<ObjectInfo> getObjectInfoRecovering(const Context& ctx, const std::string& bucket,
                                               const std::string& object) const;
    // The setAsideKeyDir of every name with copies on a drive of the set;
    // "" among them when fewer than N/2+1 drives could list theirs.
    std::set<std::string> setAsideKeys(const Context& ctx) const;
    // True when a drive of the set holds a set-aside copy of the name.
    bool hasSetAsideCopies(const Context& ctx, const std::string& bucket, const std::string& object) const;
    // Under the name's write lock (taken here; the caller holds no lock of
    // the name): restoreSetAside, and copies that a readable name supersedes,
    // or that can never go back, are removed. The error is the lock's or the
    // removal's.
    struct [[nodiscard]] SettledSetAside {
        SetAsideOutcome outcome = SetAsideOutcome::none;
        Error err;
    };
    SettledSetAside settleSetAside(const Context& ctx, const std::string& bucket, const std::string& object) const;
    // settleSetAside of every name with set-aside copies on the set's local drives.
    void sweepSetAside(const Context& ctx) const;

    // ---- operations this set does not serve yet: NotImplemented
    // (xl_object_layer_pending.cpp)
    Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                        const std::string& prefix, const std::string& marker,
                                        const std::string& delimiter, int maxKeys) override;
    Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int maxKeys, bool fetchOwner,
                                            const std::string& startAfter) override;
};

// Ignored by the quorum reductions of bucket creation, deletion and healing.
inline const std::vector<Error> bucketIgnoredErrors = {errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk,
                                                       errDiskAccessDenied};
// A drive answering one of these makes a bucket look-up or listing ask the next drive.
inline const std::vector<Error> bucketInfoIgnoredErrors = {
    errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk, errDiskAccessDenied, errVolumeNotFound};

// errUnformattedDisk for a drive without its format record (wiped, or never
// formatted), the look-up's error when it fails otherwise. A bucket folder
// made there would make format healing take the drive for one of something
// else, for good: bucket volumes go to formatted drives only.
Error checkDiskFormatted(StorageAPI& disk);
// MakeVol of the bucket after checkDiskFormatted.
Error makeBucketVolume(StorageAPI& disk, const std::string& bucket);
// Deletes the bucket's volume again on the drives whose slot in `errs` is
// empty (the volumes this creation made); a volume that existed before the
// call, or that holds entries, is left. Waits for every drive; results dropped.
void undoMakeBucket(const StorageDisks& disks, const std::string& bucket, const std::vector<Error>& errs);
// Removes the bucket from the drives that answered "volume is not empty"
// while a quorum deleted it; results dropped.
void deleteDanglingBucket(const Context& ctx, const StorageDisks& disks, const std::vector<Error>& errs,
                          const std::string& bucket);

// An entry as a directory path: exactly one trailing "/".
std::string asDirEntry(const std::string& entry);

struct [[nodiscard]] RenameResult {
    StorageDisks disks;  // the slots whose move failed are emptied
    Error err;
    std::vector<Error> errs;  // per slot, ignored errors counted as success
};
// When a rename's moves become durable: before each drive answers, or (a
// file leaving the temporary area, RenameFileSyncLater) with the caller's
// next rename into the same folder on that drive.
enum class RenameSync { Now, WithNextRename };
// Moves the entry on every drive slot (a whole directory when `isDir`);
// failures in `ignoredErr` count as success. When the write quorum is
// missed, the drives that moved are moved back before it returns.
RenameResult rename(const Context& ctx, const StorageDisks& disks, const std::string& srcBucket,
                    const std::string& srcEntry, const std::string& dstBucket, const std::string& dstEntry,
                    bool isDir, int writeQuorum, const std::vector<Error>& ignoredErr,
                    RenameSync sync = RenameSync::Now);
// Moves back the entries of the slots whose error is empty; results dropped.
void undoRename(const StorageDisks& disks, const std::string& srcBucket, const std::string& srcEntry,
                const std::string& dstBucket, const std::string& dstEntry, bool isDir,
                const std::vector<Error>& errs);
// rename of the one file xl.json, errFileNotFound ignored.
RenameResult renameXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& srcBucket,
                              const std::string& srcEntry, const std::string& dstBucket,
                              const std::string& dstEntry, int writeQuorum);

// The object an overwrite replaces (bucket/object of the set), moved aside
// into the temporary area until the new one is in place. Unless Commit is
// called, destruction moves every copy it set aside back to its drive (a
// drive that refuses keeps its copy in the temporary area), so a failed
// overwrite leaves the previous object as readable as it was. The caller
// holds the object's write lock for the guard's whole life.
class previousObject {
public:
    previousObject(const xlObjects& xl, const Context& ctx, std::string bucket, std::string object,
                   int writeQuorum);
    ~previousObject();
    previousObject(const previousObject&) = delete;
    previousObject& operator=(const previousObject&) = delete;

    // Nothing when no object is there; ObjectAlreadyExists in write-once
    // mode; the mapped rename error when the quorum could not move it. The
    // remains of an object below its read quorum are set aside as well, on
    // the drives that hold them.
    Error SetAside();
    // The new object is committed: the previous one is deleted, in the
    // background (setAsideRemover).
    void Commit();

private:
    // ObjectExistsAsDirectory when a read quorum holds the name's directory
    // object ("k/" for "k"); else the remains moved aside, if any.
    Error setAsideRemains();

    const xlObjects& xl_;
    const Context& ctx_;
    const std::string bucket_;
    const std::string object_;
    const int writeQuorum_;
    std::string setAside_;      // the entry in the temporary area; empty for none
    std::string setAsideRoot_;  // its own directory there, removed whole
    StorageDisks setAsideOn_;   // the drives whose copy went there
};

struct [[nodiscard]] EncodedShards {
    int64_t n = 0;  // bytes read from the source
    // One per slot; kept for the whole-file digests of the metadata.
    std::vector<std::shared_ptr<BitrotWriter>> writers;
    Error err;
};
// Erasure-codes `src` (announced `size`, -1 when unknown) into the shard file
// volume/path of every present slot of `disks` (shard order), through a
// buffer of the part's size, or a pooled one for large or unknown sizes.
// Slots whose shard file could not be completed are emptied in `disks`.
// Errors, unmapped: the coder's, or IncompleteBody (logged) when fewer than
// `size` bytes arrived.
EncodedShards encodeShards(const Context& ctx, const Erasure& erasure, bpool::BytePoolCap* bp,
                           StorageDisks& disks, const std::string& volume, const std::string& path,
                           io::Reader& src, int64_t size, int writeQuorum);

struct DisksInfo {
    std::vector<DiskInfo> disksInfo;  // empty entries for offline drives
    int onlineDisks = 0;
    int offlineDisks = 0;
};
// Asks every present drive for its space. An error from offlineDiskErrors
// counts the drive offline, any other still online with zero figures.
DisksInfo getDisksInfo(const StorageDisks& disks);

// The parity counts of the two storage classes, 0 where unset; the
// configuration supplies them.
struct StorageClassParity {
    int standard = 0;
    int reducedRedundancy = 0;
};
// Data and parity counts of a new object or upload over n drive slots, from
// the "x-amz-storage-class" metadata: the configured parity of the class, else
// n/2 (STANDARD or none) or 2 (REDUCED_REDUNDANCY); any other class n/2.
struct redundancy {
    int data = 0;
    int parity = 0;
};
redundancy redundancyFor(const std::map<std::string, std::string>& metadata, int n);
// What parentDirIsObject is asked about: everything before the name's last
// "/" (for a directory object the name without its "/"), "." for none.
std::string parentOf(const std::string& object);

// Raw drive bytes summed over the drives that report a size, and the
// online/offline counts. All zero when no drive reports a size.
::vorex::StorageInfo getStorageInfo(const StorageDisks& disks, const StorageClassParity& sc = {});

}  // namespace vorex
