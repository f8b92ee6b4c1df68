// The bucket operations of one erasure set: a bucket is a volume of the same
// name on every drive of the set, made and removed under a write quorum with
// undo, and looked up or listed from the first drive that knows it.
#include <algorithm>

#include "base/scope_guard.h"
#include "base/sync.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_cleanup.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/utils.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {

namespace {

// N/2 + 1: bucket creation and deletion need a strict majority of the slots.
int bucketWriteQuorum(const StorageDisks& disks) {
    // Counted over slots, so an absent drive still raises the bar: 16 slots need 9 successes, 5
    // slots need 3.
    return static_cast<int>(disks.size()) / 2 + 1;
}

}  // namespace

// Every drive is tried at once and the outcomes are kept by slot in `errs`, which serves twice:
// reduced to one result under the write quorum, and as the record of which drives the undo has to
// visit.
Error xlObjects::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                        const std::string& /*location*/) {
    if (s3utils::checkBucketNameCommon(bucket, true)) return BucketNameInvalid(bucket);

    const StorageDisks disks = getDisks();
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t, StorageAPI& disk) {
        Error err = makeBucketVolume(disk, bucket);
        // A volume that already exists or an unformatted drive is an expected answer, so it stays
        // out of the log. It is still returned and counts in the quorum reduction.
        if (err && err != errVolumeExists && err != errUnformattedDisk) logger::LogIf(ctx, err);
        return err;
    });

    Error err = reduceWriteQuorumErrs(ctx, errs, bucketIgnoredErrors, bucketWriteQuorum(disks));
    // Only a missed quorum is undone. Any other reduced error, such as the volume existing
    // already, goes to the caller with the drives left as they are.
    if (err == errWriteQuorum) undoMakeBucket(getDisks(), bucket, errs);
    return toObjectErr(err, bucket);
}

// A missing format file and a missing meta volume both mean the drive was never formatted. Other
// failures of the lookup pass through unchanged, so a faulty drive is not mistaken for a fresh
// one.
Error checkDiskFormatted(StorageAPI& disk) {
    auto fi = disk.StatFile(std::string(systemMetaBucket), std::string(formatJSONFileName));
    if (fi.ok()) return {};
    return fi.err() == errFileNotFound || fi.err() == errVolumeNotFound ? errUnformattedDisk : fi.err();
}

// The format check must come first: without it a bucket volume would be made on a drive that is
// not yet part of the set. Creation, the undo of a deletion and healBucket all go through here.
Error makeBucketVolume(StorageAPI& disk, const std::string& bucket) {
    if (Error err = checkDiskFormatted(disk)) return err;
    return disk.MakeVol(bucket);
}

// `errs` must line up with `disks` by slot; an empty error marks a volume to delete. healBucket
// builds such a list by hand to pick its own volumes.
void undoMakeBucket(const StorageDisks& disks, const std::string& bucket, const std::vector<Error>& errs) {
    // Only the volumes this call made: one that was there before may be an
    // existing (empty) bucket on that drive.
    // An undo is best effort: its results are dropped.
    forEachDisk(evalDisks(disks, errs), [&](size_t, StorageAPI& disk) { return disk.DeleteVol(bucket); });
}

// The first drive that knows the volume decides, with no comparison between drives. Absent drives
// and ignorable errors are collected and the search goes on, while any other error ends it at
// once.
Result<BucketInfo> xlObjects::getBucketInfo(const Context& ctx, const std::string& bucket) const {
    std::vector<Error> bucketErrs;
    for (const auto& disk : getLoadBalancedDisks()) {
        if (!disk) {
            bucketErrs.push_back(errDiskNotFound);
            continue;
        }
        auto vol = disk->StatVol(bucket);
        if (vol.ok()) return BucketInfo{vol->Name, vol->Created};
        if (!IsErr(vol.err(), bucketInfoIgnoredErrors)) return vol.err();
        bucketErrs.push_back(vol.err());
    }
    // Reached only when no drive had the volume. The read quorum is half of the slots rounded
    // down, 8 of 16 or 2 of 5, one less than the write quorum.
    Error err = reduceReadQuorumErrs(ctx, bucketErrs, {}, static_cast<int>(getDisks().size()) / 2);
    if (!err) return errVolumeNotFound;  // a quorum of drives said nothing but ignored errors
    return err;
}

// The shared lock on the bucket name keeps out DeleteBucket, which takes the same lock
// exclusively, so a half-deleted bucket is not looked up. The guard is set only after the lock was
// obtained.
Result<BucketInfo> xlObjects::GetBucketInfo(const Context& ctx, const std::string& bucket) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, "");
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    auto info = getBucketInfo(ctx, bucket);
    if (!info.ok()) return toObjectErr(info.err(), bucket);
    return info;
}

// A drive that lists no buckets does not end the search, since it may be a fresh one; the next
// drive is asked. The first list with an entry is returned as it is, without merging.
Result<std::vector<BucketInfo>> xlObjects::listBuckets(const Context& ctx) const {
    Error lastErr;
    for (const auto& disk : getLoadBalancedDisks()) {
        if (!disk) continue;
        auto vols = disk->ListVols();
        if (!vols.ok()) {
            logger::LogIf(ctx, vols.err());
            lastErr = vols.err();
            if (IsErr(vols.err(), bucketInfoIgnoredErrors)) continue;
            break;
        }
        // A drive that answers clears the error of those before it: one skipped drive followed by
        // one with no buckets gives an empty list, not a failure.
        lastErr = Error{};
        std::vector<BucketInfo> buckets;
        for (const auto& vol : *vols) {
            // The drive's volumes include the system's own, such as the one holding the format
            // file, and these must not show up as buckets.
            if (isReservedOrInvalidBucket(vol.Name, true)) continue;
            buckets.push_back(BucketInfo{vol.Name, vol.Created});
        }
        if (!buckets.empty()) return buckets;
    }
    if (lastErr) return lastErr;
    return std::vector<BucketInfo>{};
}

Result<std::vector<BucketInfo>> xlObjects::ListBuckets(const Context& ctx) {
    auto buckets = listBuckets(ctx);
    if (!buckets.ok()) return toObjectErr(buckets.err());
    std::sort(buckets->begin(), buckets->end(), byBucketName{});
    return buckets;
}

// Asks every drive, including those that never lost the volume; their errVolumeExists is dropped
// with the other results.
void xlObjects::undoDeleteBucket(const std::string& bucket) const {
    // An undo is best effort: its results are dropped.
    forEachDisk(getDisks(), [&](size_t, StorageAPI& disk) { return makeBucketVolume(disk, bucket); });
}

// The exclusive lock covers the deletion, its undo and the sweep of leftover drives, so lookups
// through GetBucketInfo see the bucket before or after all of it.
Error xlObjects::DeleteBucket(const Context& ctx, const std::string& bucket) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, "");
    if (Error err = lk->GetLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    const StorageDisks disks = getDisks();
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t, StorageAPI& disk) -> Error {
        // Must stay the first step: a drive that refuses, for instance because the bucket holds
        // objects, returns here before the set-aside versions and multipart uploads of a live
        // bucket are touched.
        if (Error err = disk.DeleteVol(bucket)) return err;
        // Interrupted overwrites of the bucket's objects left their previous
        // versions aside; they would come back into a bucket of the same name.
        if (Error err = clearSetAsideOfBucket(ctx, disk, bucket)) logger::LogIf(ctx, err);
        // Unfinished uploads live in a separate volume, so deleting the bucket's volume leaves
        // them. If that volume is missing there is nothing to clear, which counts as success.
        Error err = cleanupDir(ctx, disk, std::string(systemMultipartVolume), bucket);
        return err == errVolumeNotFound ? Error{} : err;
    });

    Error err = reduceWriteQuorumErrs(ctx, errs, bucketIgnoredErrors, bucketWriteQuorum(disks));
    if (err == errWriteQuorum) undoDeleteBucket(bucket);
    if (err) return toObjectErr(err, bucket);
    // Runs only once the quorum has deleted the bucket. With 4 drives, 3 successes are enough, and
    // a fourth that answered errVolumeNotEmpty is emptied here.
    deleteDanglingBucket(ctx, disks, errs, bucket);
    return {};
}

// Empties the minority of drives that still held entries when the quorum deleted the bucket.
// Calling it without that quorum would destroy the objects of an existing bucket.
void deleteDanglingBucket(const Context& ctx, const StorageDisks& disks, const std::vector<Error>& errs,
                          const std::string& bucket) {
    for (size_t i = 0; i < disks.size() && i < errs.size(); i++) {
        if (!disks[i] || errs[i] != errVolumeNotEmpty) continue;
        // The deletion is tried again, and only a drive that still reports entries is emptied by
        // force.
        if (disks[i]->DeleteVol(bucket) != errVolumeNotEmpty) continue;
        // The empty path clears the entries but keeps the volume itself, hence the second
        // DeleteVol after it.
        ignoreError(cleanupDir(ctx, *disks[i], bucket, ""), "a quorum deleted the bucket already");
        ignoreError(disks[i]->DeleteVol(bucket), "a quorum deleted the bucket already");
        ignoreError(clearSetAsideOfBucket(ctx, *disks[i], bucket), "a quorum deleted the bucket already");
        ignoreError(cleanupDir(ctx, *disks[i], std::string(systemMultipartVolume), bucket),
                    "a quorum deleted the bucket already");
    }
}

Error xlObjects::SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                 const std::shared_ptr<const policy::Policy>& p) {
    // The policy is dereferenced below, so a null pointer has to be refused here.
    if (!p) return errInvalidArguments;
    return savePolicyConfig(ctx, *this, bucket, *p);
}

Result<std::shared_ptr<const policy::Policy>> xlObjects::GetBucketPolicy(const Context&, const std::string& bucket) {
    auto p = getPolicyConfig(*this, bucket);
    if (!p.ok()) return p.err();
    // The loaded policy is moved into a shared, read-only object, so callers can hold it without
    // copying.
    return std::make_shared<const policy::Policy>(std::move(*p));
}

Error xlObjects::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
    return removePolicyConfig(ctx, *this, bucket);
}

}  // namespace vorex
