// Bucket healing of one erasure set, the bucket listing for healing, and the
// heal operations that belong to the erasure sets, which one set declines.
#include "base/sync.h"
#include "cmd/erasure/xl_heal.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/utils.h"

namespace vorex {

// One task per present drive looks up the volume, makes it if it is missing, and records the state
// before and after. The report, the quorum and the undo are all worked out from these slot-aligned
// lists once the tasks are done.
HealItemResult healBucket(const Context& ctx, const StorageDisks& storageDisks, const std::string& bucket,
                          int writeQuorum, bool dryRun) {
    const size_t n = storageDisks.size();
    std::vector<Error> dErrs(n);
    std::vector<std::string_view> beforeState(n), afterState(n);
    WaitGroup wg;
    for (size_t i = 0; i < n; i++) {
        if (!storageDisks[i]) {
            dErrs[i] = errDiskNotFound;
            beforeState[i] = afterState[i] = driveStateOffline;
            continue;
        }
        // `i` is captured by value because the loop moves on while the task runs. The lists are
        // shared by reference without a lock, as each task writes only its own slot.
        wg.Go([&, i] {
            auto vol = storageDisks[i]->StatVol(bucket);
            if (vol.ok()) {
                beforeState[i] = afterState[i] = driveStateOk;
            } else if (vol.err() == errDiskNotFound) {
                beforeState[i] = afterState[i] = driveStateOffline;
                dErrs[i] = vol.err();
            } else if (vol.err() == errVolumeNotFound) {
                beforeState[i] = afterState[i] = driveStateMissing;
                // In a dry run a missing volume leaves no error, so the slot counts as a success
                // in the quorum and is reported as missing both before and after.
                if (!dryRun) {
                    dErrs[i] = makeBucketVolume(*storageDisks[i], bucket);
                    // If making the volume fails, the state after stays missing and the error
                    // counts against the quorum.
                    if (!dErrs[i]) afterState[i] = driveStateOk;
                }
            } else {
                beforeState[i] = afterState[i] = driveStateCorrupt;
                dErrs[i] = vol.err();
            }
        });
    }
    // Nothing below may read the lists before every task has ended.
    wg.Wait();

    HealItemResult out;
    out.result.Type = "bucket";
    out.result.Bucket = bucket;
    out.result.DiskCount = static_cast<int>(n);
    for (size_t i = 0; i < n; i++) {
        // Absent drives have no endpoint to report, so the drive lists can be shorter than
        // DiskCount, which counts all slots.
        if (!storageDisks[i]) continue;
        const std::string endpoint = storageDisks[i]->String();
        out.result.Before.Drives.push_back({"", endpoint, std::string(beforeState[i])});
        out.result.After.Drives.push_back({"", endpoint, std::string(afterState[i])});
    }

    out.err = reduceWriteQuorumErrs(ctx, dErrs, bucketIgnoredErrors, writeQuorum);
    if (out.err == errWriteQuorum) {
        // Only the volumes this heal made go: one that was there before may
        // be an existing empty bucket on that drive.
        std::vector<Error> notMadeHere(n, errVolumeExists);
        // Missing before and ok after is the mark of a volume made here. With slots missing-to-ok,
        // ok, corrupt and offline, only the first is cleared and so deleted again.
        for (size_t i = 0; i < n; i++) {
            if (beforeState[i] == driveStateMissing && afterState[i] == driveStateOk) notMadeHere[i] = Error{};
        }
        undoMakeBucket(storageDisks, bucket, notMadeHere);
    }
    return out;
}

// The number of drives per name lets a caller spot a bucket that some drives lack: a count of 3 in
// a set of 4 present drives means one is without it.
AllBuckets listAllBuckets(const StorageDisks& storageDisks) {
    AllBuckets out;
    for (const auto& disk : storageDisks) {
        if (!disk) continue;
        auto vols = disk->ListVols();
        if (!vols.ok()) {
            if (IsErr(vols.err(), bucketInfoIgnoredErrors)) continue;
            // What earlier drives listed is dropped, so a caller never takes a partial count for a
            // full one.
            return {{}, {}, vols.err()};
        }
        for (const auto& vol : *vols) {
            if (isReservedOrInvalidBucket(vol.Name, false)) continue;
            out.bucketsOcc[vol.Name]++;
            out.buckets[vol.Name] = vol;
        }
    }
    return out;
}

// The drive list is fetched once, so the quorum and the heal rest on the same slots. The quorum is
// the one bucket creation uses, 9 of 16.
HealItemResult xlObjects::HealBucket(const Context& ctx, const std::string& bucket, bool dryRun,
                                     bool /*remove*/) {
    const StorageDisks storageDisks = getDisks();
    return healBucket(ctx, storageDisks, bucket, static_cast<int>(storageDisks.size()) / 2 + 1, dryRun);
}

// Formats span more than one set, so a single set declines, here and in HealFormat, with an error
// that is also logged.
Error xlObjects::ReloadFormat(const Context& ctx, bool /*dryRun*/) {
    Error err = NotImplemented();
    logger::LogIf(ctx, err);
    return err;
}

HealItemResult xlObjects::HealFormat(const Context& ctx, bool /*dryRun*/) {
    Error err = NotImplemented();
    logger::LogIf(ctx, err);
    return {{}, err};
}

// Unlike the format operations, this and the two below succeed with nothing in them, so a caller
// sees no work rather than a failure.
Result<std::vector<BucketInfo>> xlObjects::ListBucketsHeal(const Context& /*ctx*/) {
    return std::vector<BucketInfo>{};
}

Result<ListObjectsInfo> xlObjects::ListObjectsHeal(const Context& /*ctx*/, const std::string& /*bucket*/,
                                                   const std::string& /*prefix*/, const std::string& /*marker*/,
                                                   const std::string& /*delimiter*/, int /*maxKeys*/) {
    return ListObjectsInfo{};
}

// `fn` is not called for any object.
Error xlObjects::HealObjects(const Context& /*ctx*/, const std::string& /*bucket*/, const std::string& /*prefix*/,
                             const HealObjectFn& /*fn*/) {
    return {};
}

}  // namespace vorex
