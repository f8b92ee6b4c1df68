// Copy and deletion of objects of one erasure set. A deletion is a commit in
// reverse: the object's directory moves into the temporary area under a
// write quorum and is removed there; a batch removes the files of all its
// objects with one bulk delete per drive. A copy onto the same object
// rewrites only its xl.json.
#include <algorithm>
#include <numeric>
#include <set>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_heal.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_cleanup.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {

namespace {


int dirWriteQuorum(const StorageDisks& disks) {
    return static_cast<int>(disks.size()) / 2 + 1;
}

// A directory object counts as absent when the check finds it missing on
// too few drives to reach a quorum but most drives lack it: its remains go.
Error checkDirObject(const Context& ctx, const xlObjects& xl, const std::string& bucket,
                     const std::string& object) {
    auto oi = xl.getObjectInfoDir(ctx, bucket, object);
    if (oi.ok()) return {};
    if (oi.err() == errReadQuorum && isObjectDirDangling(statAllDirs(ctx, xl.getDisks(), bucket, object))) return {};
    return toObjectErr(oi.err(), bucket, object);
}

}  // namespace

Result<ObjectInfo> xlObjects::CopyObject(const Context& ctx, const std::string& srcBucket,
                                         const std::string& srcObject, const std::string& destBucket,
                                         const std::string& destObject, ObjectInfo& srcInfo,
                                         const ObjectOptions& /*srcOpts*/, const ObjectOptions& dstOpts) {
    if (pathJoin(srcBucket, srcObject) != pathJoin(destBucket, destObject)) {
        if (!srcInfo.PutObjReader) {
            logger::LogIf(ctx, errInvalidArguments);
            return errInvalidArguments;
        }
        ObjectOptions putOpts;
        putOpts.ServerSideEncryption = dstOpts.ServerSideEncryption;
        putOpts.UserDefined = srcInfo.UserDefined;
        return PutObject(ctx, destBucket, destObject, *srcInfo.PutObjReader, putOpts);
    }

    const StorageDisks storageDisks = getDisks();
    auto reads = readAllXLMetadata(ctx, storageDisks, srcBucket, srcObject);
    auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs);
    if (quorum.err) return toObjectErr(quorum.err, srcBucket, srcObject);
    if (Error err = reduceReadQuorumErrs(ctx, reads.errs, objectIgnoredErrors, quorum.readQuorum)) {
        return toObjectErr(err, srcBucket, srcObject);
    }
    auto online = listOnlineDisks(storageDisks, reads.metas, reads.errs);
    auto xlMeta = getXLMetaInQuorum(ctx, reads.metas, online.modTime, quorum.readQuorum);
    if (!xlMeta.ok()) return toObjectErr(xlMeta.err(), srcBucket, srcObject);

    std::map<std::string, std::string> meta = srcInfo.UserDefined;
    meta["etag"] = srcInfo.ETag;
    std::vector<xlMetaV1> metaArr = reads.metas;
    for (auto& m : metaArr) m.Meta = meta;

    const std::string tempObj = mustGetUUID();
    auto cleanupTmp = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, tempObj, quorum.writeQuorum, false),
                    "temporary area is purged at start-up");
    });

    // Each record is written with the shard index of its slot: in shard
    // order every drive keeps the index it has.
    const std::vector<int>& distribution = xlMeta->Erasure.Distribution;
    const StorageDisks onlineDisks = shuffleDisks(online.onlineDisks, distribution);
    metaArr = shufflePartsMetadata(metaArr, distribution);
    auto written = writeUniqueXLMetadata(ctx, onlineDisks, tmpVolume, tempObj, metaArr, quorum.writeQuorum);
    if (written.err) return toObjectErr(written.err, srcBucket, srcObject);
    auto renamed = renameXLMetadata(ctx, written.disks, tmpVolume, tempObj, srcBucket, srcObject,
                                    quorum.writeQuorum);
    if (renamed.err) return toObjectErr(renamed.err, srcBucket, srcObject);
    if (diskCount(renamed.disks) < static_cast<int>(onlineDisks.size())) {
        queueHeal(srcBucket, srcObject, vadmin::HealScanMode::HealNormalScan);
    }

    // The object as it is stored now: the same data and ETag of the source
    // information, the new metadata.
    xlMetaV1 stored = *xlMeta;
    stored.Meta = std::move(meta);
    return stored.ToObjectInfo(srcBucket, srcObject);
}

Error xlObjects::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetLock(operationLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;

    const bool isDir = HasSuffix(object, "/");
    int writeQuorum = 0;
    if (isDir) {
        if (Error err = checkDirObject(ctx, *this, bucket, object)) return err;
        writeQuorum = dirWriteQuorum(getDisks());
    } else {
        auto reads = readAllXLMetadata(ctx, getDisks(), bucket, object);
        auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs);
        if (quorum.err) {
            // An overwrite cut short leaves the name free and its previous
            // version aside: deleted, that must never come back.
            if (Error err = clearSetAsideCopies(ctx, bucket, object)) return toObjectErr(err, bucket, object);
            return toObjectErr(quorum.err, bucket, object);
        }
        writeQuorum = quorum.writeQuorum;
    }
    if (Error err = deleteObject(ctx, bucket, object, writeQuorum, isDir)) return toObjectErr(err, bucket, object);
    if (isDir) return {};
    return toObjectErr(clearSetAsideCopies(ctx, bucket, object), bucket, object);
}

DeleteObjectsResult xlObjects::DeleteObjects(const Context& ctx, const std::string& bucket,
                                             const std::vector<std::string>& objects) {
    std::vector<Error> errs;
    errs.reserve(objects.size());
    std::vector<std::string> batch;
    std::set<std::string> inBatch;
    // One batch never holds a name twice: it would ask for the same lock twice.
    auto flush = [&]() -> Error {
        if (batch.empty()) return {};
        auto res = deleteObjects(ctx, bucket, batch);
        if (res.err) return res.err;
        errs.insert(errs.end(), res.errs.begin(), res.errs.end());
        batch.clear();
        inBatch.clear();
        return {};
    };
    for (const auto& object : objects) {
        if (inBatch.count(object) != 0) {
            if (Error err = flush()) return {{}, err};
        }
        batch.push_back(object);
        inBatch.insert(object);
    }
    if (Error err = flush()) return {{}, err};
    return {std::move(errs), {}};
}

DeleteObjectsResult xlObjects::deleteObjects(const Context& ctx, const std::string& bucket,
                                             const std::vector<std::string>& objects) {
    const size_t n = objects.size();
    std::vector<Error> errs(n);
    for (size_t i = 0; i < n; i++) errs[i] = checkBucketAndObjectNames(ctx, bucket, objects[i]);

    std::vector<std::unique_ptr<RWLocker>> held;
    auto unlockAll = makeScopeGuard([&] {
        for (auto& lk : held) lk->Unlock();
    });
    // Locks are taken in name order: two batches that name the same objects
    // in crossed orders would otherwise each hold what the other waits for.
    std::vector<size_t> lockOrder(n);
    std::iota(lockOrder.begin(), lockOrder.end(), size_t{0});
    std::stable_sort(lockOrder.begin(), lockOrder.end(),
                     [&](size_t a, size_t b) { return objects[a] < objects[b]; });
    for (size_t i : lockOrder) {
        if (errs[i]) continue;
        auto lk = nsMutex->NewNSLock(ctx, bucket, objects[i]);
        if (Error err = lk->GetLock(operationLockTimeout)) {
            errs[i] = err;
            continue;
        }
        held.push_back(std::move(lk));
    }

    std::vector<bool> isDirs(n);
    for (size_t i = 0; i < n; i++) isDirs[i] = HasSuffix(objects[i], "/");

    // Only names that are valid and locked are looked at: a failure already
    // recorded stays the answer.
    for (size_t i = 0; i < n; i++) {
        if (!isDirs[i] || errs[i]) continue;
        errs[i] = checkDirObject(ctx, *this, bucket, objects[i]);
    }

    std::vector<int> writeQuorums(n);
    for (size_t i = 0; i < n; i++) {
        if (errs[i]) continue;
        if (isDirs[i]) {
            writeQuorums[i] = dirWriteQuorum(getDisks());
            continue;
        }
        auto reads = readAllXLMetadata(ctx, getDisks(), bucket, objects[i]);
        auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs);
        if (quorum.err) {
            errs[i] = toObjectErr(quorum.err, bucket, objects[i]);
            continue;
        }
        writeQuorums[i] = quorum.writeQuorum;
    }
    auto res = doDeleteObjects(ctx, bucket, objects, std::move(errs), writeQuorums, isDirs);
    if (res.err) return res;
    // As for one object: nothing set aside of a deleted name may come back.
    // One listing per drive tells the names that have copies.
    const std::set<std::string> keys = setAsideKeys(ctx);
    for (size_t i = 0; i < n; i++) {
        if (isDirs[i] || (res.errs[i] && !res.errs[i].As<ObjectNotFound>())) continue;
        if (!keys.contains(setAsideKeyDir(bucket, objects[i])) && !keys.contains("")) continue;
        if (Error err = clearSetAsideCopies(ctx, bucket, objects[i])) res.errs[i] = toObjectErr(err, bucket, objects[i]);
    }
    return res;
}

DeleteObjectsResult xlObjects::doDeleteObjects(const Context& ctx, const std::string& bucket,
                                               const std::vector<std::string>& objects, std::vector<Error> errs,
                                               const std::vector<int>& writeQuorums,
                                               const std::vector<bool>& isDirs) const {
    const size_t n = objects.size();
    if (errs.size() != n || writeQuorums.size() != n || isDirs.size() != n) {
        logger::LogIf(ctx, errUnexpected);
        return {{}, errUnexpected};
    }
    const StorageDisks disks = getDisks();

    // Per object: its place in the temporary area, and per drive whether
    // the object got there (a drive where its move failed still holds it
    // in the bucket and has nothing of it to clean).
    std::vector<std::string> tmpObjs(n);
    std::vector<std::vector<Error>> renameErrs(n);
    for (size_t i = 0; i < n; i++) {
        if (errs[i]) continue;
        if (bucket == systemTmpVolume) {
            tmpObjs[i] = objects[i];
            continue;
        }
        tmpObjs[i] = mustGetUUID();
        std::vector<Error> ignored{errFileNotFound};
        if (isDirs[i]) ignored.push_back(errFileAccessDenied);
        auto r = rename(ctx, disks, bucket, objects[i], tmpVolume, tmpObjs[i], true, writeQuorums[i], ignored);
        if (r.err) {
            errs[i] = r.err;
            continue;
        }
        renameErrs[i] = std::move(r.errs);
    }

    // The files below each place; a directory object's place is an empty
    // directory, removed as one entry (its absence on a drive is no failure).
    std::vector<std::string> places(n);
    for (size_t i = 0; i < n; i++) {
        const std::string place(TrimSuffix(tmpObjs[i], "/"));
        places[i] = isDirs[i] ? place : place + "/";
    }

    std::vector<Error> diskErrs(disks.size());
    std::vector<std::vector<Error>> objectErrs(disks.size());
    for (size_t d = 0; d < disks.size(); d++) {
        if (!disks[d]) {
            diskErrs[d] = errDiskNotFound;
            continue;
        }
        std::vector<Error> skip(n);
        for (size_t i = 0; i < n; i++) {
            if (errs[i]) {
                skip[i] = errs[i];
            } else if (!renameErrs[i].empty()) {
                skip[i] = d < renameErrs[i].size() ? renameErrs[i][d] : errDiskNotFound;
            }
        }
        auto res = cleanupObjectsBulk(ctx, *disks[d], tmpVolume, places, std::move(skip));
        if (res.err) {
            diskErrs[d] = res.err == errVolumeNotFound ? Error{} : res.err;
            continue;
        }
        for (size_t i = 0; i < n && i < res.errs.size(); i++) {
            if (isDirs[i] && res.errs[i] == errFileNotFound) res.errs[i] = Error{};
        }
        objectErrs[d] = std::move(res.errs);
    }

    if (Error err = reduceWriteQuorumErrs(ctx, diskErrs, objectIgnoredErrors, dirWriteQuorum(getDisks()))) {
        return {{}, err};
    }

    const size_t driveCount = getDisks().size();
    for (size_t i = 0; i < n; i++) {
        if (errs[i]) continue;
        std::vector<Error> perDrive(driveCount);
        for (size_t d = 0; d < driveCount; d++) {
            if (d >= diskErrs.size()) {
                perDrive[d] = errDiskNotFound;
            } else if (i < objectErrs[d].size()) {
                perDrive[d] = objectErrs[d][i];
            } else {
                // No per-object answer: the drive's own failure stands for each.
                perDrive[d] = diskErrs[d];
            }
        }
        errs[i] = reduceWriteQuorumErrs(ctx, perDrive, objectIgnoredErrors, writeQuorums[i]);
    }
    return {std::move(errs), {}};
}

}  // namespace vorex
