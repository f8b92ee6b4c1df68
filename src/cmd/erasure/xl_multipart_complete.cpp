// Multipart uploads of one erasure set: completion (the upload directory
// becomes the object), abort, and the background removal of uploads whose
// metadata has not been written for longer than the expiry.
#include <set>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_multipart.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/multipart_listing.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/etag.h"

namespace vorex {

namespace {


// Every listed part but the last must hold at least this much actual data.
constexpr int64_t minPartSize = 5 * 1024 * 1024;

// How long the clean-up waits for an upload that an operation is using
// before it leaves that upload for the next pass.
dynamicTimeout staleUploadLockTimeout{std::chrono::minutes(1), std::chrono::seconds(10)};

}  // namespace

Result<ObjectInfo> xlObjects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      const CompletedParts& uploadedParts,
                                                      const ObjectOptions& /*opts*/) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
    // The object's lock before the upload's, as everywhere.
    auto objectLock = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = objectLock->GetLock(objectLockTimeout)) return err;
    auto objectUnlock = makeScopeGuard([&] { objectLock->Unlock(); });
    const std::string uploadIDPath = getUploadIDDir(bucket, object, uploadID);
    auto uploadLock = newUploadLock(ctx, *this, uploadIDPath);
    if (Error err = uploadLock->GetLock(operationLockTimeout)) return err;
    auto uploadUnlock = makeScopeGuard([&] { uploadLock->Unlock(); });

    if (Error err = checkUploadIDExists(ctx, bucket, object, uploadID)) {
        return toObjectErr(err, bucket, object, uploadID);
    }
    if (parentDirIsObject(ctx, bucket, parentOf(object))) return toObjectErr(errParentIsFile, bucket, object);

    // The ETag is of the parts' MD5s, so quotes around a listed ETag must not
    // count; the same unquoted ETags are matched and recorded below.
    CompletedParts parts = uploadedParts;
    for (auto& p : parts) p.ETag = trimETagQuotes(p.ETag);
    const std::string s3MD5 = getCompleteMultipartMD5(parts);

    auto upload = readUploadMeta(ctx, *this, getDisks(), uploadIDPath, bucket, object);
    if (upload.err) return upload.err;
    const int writeQuorum = upload.writeQuorum;
    const xlMetaV1* xlMeta = &upload.meta;
    StorageDisks onlineDisks = shuffleDisks(upload.online.onlineDisks, xlMeta->Erasure.Distribution);
    std::vector<xlMetaV1> partsMetadata = shufflePartsMetadata(upload.reads.metas, xlMeta->Erasure.Distribution);

    // The list is checked whole before any drive is written.
    xlMetaV1 currentXLMeta = *xlMeta;
    std::vector<ObjectPartInfo> newParts;
    newParts.reserve(parts.size());
    int64_t objectSize = 0;
    int64_t objectActualSize = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        const CompletePart& part = parts[i];
        const int idx = objectPartIndex(currentXLMeta.Parts, part.PartNumber);
        if (idx == -1) return InvalidPart(part.PartNumber, "", part.ETag);
        const ObjectPartInfo& recorded = currentXLMeta.Parts[size_t(idx)];
        if (recorded.ETag != part.ETag) return InvalidPart(part.PartNumber, recorded.ETag, part.ETag);
        // One part file serves one place of the object: a part listed again
        // (or out of order) would make an object whose part list a heal,
        // which rebuilds each part file once in number order, cannot
        // reproduce.
        if (i > 0 && part.PartNumber <= parts[i - 1].PartNumber) {
            return InvalidPart(part.PartNumber, "", part.ETag);
        }
        if (i + 1 < parts.size() && recorded.ActualSize < minPartSize) {
            return PartTooSmall(recorded.ActualSize, part.PartNumber, part.ETag);
        }
        newParts.push_back(ObjectPartInfo{part.PartNumber, "part." + std::to_string(part.PartNumber), part.ETag,
                                          recorded.Size, recorded.ActualSize});
        objectSize += recorded.Size;
        objectActualSize += recorded.ActualSize;
    }

    currentXLMeta.Stat.Size = objectSize;
    currentXLMeta.Stat.ModTime = UTCNow();
    currentXLMeta.Meta["etag"] = s3MD5;
    currentXLMeta.Meta.erase(std::string(uploadNameKey));
    currentXLMeta.Meta[std::string(actualSizeKey)] = std::to_string(objectActualSize);
    for (auto& m : partsMetadata) {
        m.Stat = currentXLMeta.Stat;
        m.Meta = currentXLMeta.Meta;
        m.Parts = newParts;
    }

    const std::string tmpMeta = mustGetUUID();
    auto cleanupTmpMeta = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, tmpMeta, writeQuorum, false),
                    "temporary area is purged at start-up");
    });
    auto written = writeUniqueXLMetadata(ctx, onlineDisks, tmpVolume, tmpMeta, partsMetadata, writeQuorum);
    if (written.err) return toObjectErr(written.err, tmpVolume, tmpMeta);
    auto committed =
        commitXLMetadata(ctx, written.disks, tmpVolume, tmpMeta, multipartVolume, uploadIDPath, writeQuorum);
    if (committed.err) return toObjectErr(committed.err, multipartVolume, uploadIDPath);
    // From here the upload's metadata lists the completed parts only.

    previousObject previous(*this, ctx, bucket, object, writeQuorum);
    if (Error err = previous.SetAside()) return err;

    std::set<int> listed;
    for (const auto& p : newParts) listed.insert(p.Number);
    for (const auto& p : currentXLMeta.Parts) {
        if (!listed.contains(p.Number)) removeObjectPart(bucket, object, uploadID, p.Name);
    }

    auto moved = rename(ctx, committed.disks, multipartVolume, uploadIDPath, bucket, object, true, writeQuorum, {});
    if (moved.err) return toObjectErr(moved.err, bucket, object);
    previous.Commit();
    if (diskCount(moved.disks) < static_cast<int>(getDisks().size())) {
        queueHeal(bucket, object, vadmin::HealScanMode::HealNormalScan);
    }

    currentXLMeta.Parts = newParts;
    return currentXLMeta.ToObjectInfo(bucket, object);
}

Error xlObjects::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
    const std::string uploadIDPath = getUploadIDDir(bucket, object, uploadID);
    auto lk = newUploadLock(ctx, *this, uploadIDPath);
    if (Error err = lk->GetLock(operationLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    if (Error err = checkUploadIDExists(ctx, bucket, object, uploadID)) {
        return toObjectErr(err, bucket, object, uploadID);
    }
    auto reads = readAllXLMetadata(ctx, getDisks(), multipartVolume, uploadIDPath);
    auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs);
    if (quorum.err) return toObjectErr(quorum.err, bucket, object);
    if (Error err = deleteObject(ctx, multipartVolume, uploadIDPath, quorum.writeQuorum, false)) {
        return toObjectErr(err, bucket, object);
    }
    return {};
}

void xlObjects::cleanupStaleMultipartUploads(const Context& ctx, Duration interval, Duration expiry,
                                             const Signal& stop, Clock& clock) const {
    RunEveryTick(clock, interval, stop, [&] {
        for (const auto& disk : getLoadBalancedDisks()) {
            if (!disk) continue;
            cleanupStaleMultipartUploadsOnDisk(ctx, *disk, expiry, clock);
            return;
        }
    });
}

void xlObjects::cleanupStaleMultipartUploadsOnDisk(const Context& ctx, StorageAPI& disk, Duration expiry,
                                                   Clock& clock) const {
    cleanupStaleMultipartUploadsOnDisk(ctx, disk, expiry, clock, staleUploadLockTimeout);
}

void xlObjects::cleanupStaleMultipartUploadsOnDisk(const Context& ctx, StorageAPI& disk, Duration expiry,
                                                   Clock& clock, dynamicTimeout& lockTimeout) const {
    const Time now = clock.Now();
    const int writeQuorum = static_cast<int>(getDisks().size()) / 2 + 1;
    auto isStale = [&](const std::string& uploadDir) {
        auto fi = disk.StatFile(multipartVolume, pathJoin(uploadDir, xlJSONFileName));
        return fi.ok() && now.Sub(fi->ModTime) > expiry;
    };

    auto shaDirs = disk.ListDir(multipartVolume, "", -1, "");
    if (!shaDirs.ok()) return;
    for (const auto& shaDir : *shaDirs) {
        auto uploads = disk.ListDir(multipartVolume, shaDir, -1, "");
        if (!uploads.ok()) continue;
        for (const auto& upload : *uploads) {
            const std::string uploadDir = pathJoin(shaDir, upload);
            if (!isStale(uploadDir)) continue;
            // A completion, part upload or abort that holds the upload may be
            // about to make it young again or move it: never delete under it.
            auto lk = newUploadLock(ctx, *this, std::string(TrimSuffix(uploadDir, "/")));
            if (lk->GetLock(lockTimeout)) continue;
            auto unlock = makeScopeGuard([&] { lk->Unlock(); });
            if (!isStale(uploadDir)) continue;
            ignoreError(deleteObject(ctx, multipartVolume, uploadDir, writeQuorum, false),
                        "the next pass tries again");
        }
    }
}

}  // namespace vorex
