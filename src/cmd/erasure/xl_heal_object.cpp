// Object healing of one erasure set: the drives whose copy of an object is
// missing, outdated or corrupt get their shard files rebuilt from the healthy
// drives and fresh metadata, written in the temporary area and moved into
// place by one directory rename per drive. Directory objects and dangling
// objects (that can no longer be read back) are handled apart.
#include <algorithm>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/sync.h"
#include "cmd/erasure/bitrot.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_heal.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_cleanup.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {


// The heal's own log context on a fresh background context: a heal runs to
// its end even when the client that asked for it goes away.
Context newHealContext(const Context& ctx, const std::string& bucket, const std::string& object) {
    auto req = logger::GetReqInfo(ctx);
    logger::ReqInfoFields f{.RemoteHost = req->RemoteHost,
                            .UserAgent = req->UserAgent,
                            .DeploymentID = req->DeploymentID,
                            .RequestID = req->RequestID,
                            .API = req->API,
                            .BucketName = bucket,
                            .ObjectName = object};
    // A heal started by the server itself carries no request record.
    if (f.API.empty()) f.API = "Heal";
    if (f.DeploymentID.empty()) f.DeploymentID = clusterDeploymentID.Get();
    return logger::SetReqInfo(Context::Background(), logger::NewReqInfo(std::move(f)));
}

std::string endpointOf(const StorageDisks& disks, size_t i) {
    return i < disks.size() && disks[i] ? disks[i]->String() : std::string();
}

Error errAt(const std::vector<Error>& errs, size_t i) {
    return i < errs.size() ? errs[i] : Error{};
}

bool isNotFound(const Error& err) {
    return err == errFileNotFound || err == errVolumeNotFound;
}

void addDrive(vadmin::HealResultItem& r, std::string endpoint, std::string_view before, std::string_view after) {
    r.Before.Drives.push_back({"", endpoint, std::string(before)});
    r.After.Drives.push_back({"", std::move(endpoint), std::string(after)});
}

// Whether drive's copy must be rebuilt: its metadata is missing or
// corrupted, a part is missing or fails its checksum, or it is of another
// version. A drive that cannot be read for another reason is left alone.
bool shouldHealObjectOnDisk(const Error& xlErr, const Error& dataErr, const xlMetaV1& meta, Time latestMeta) {
    if (xlErr == errFileNotFound) return true;
    if (xlErr == errCorruptedFormat) return true;
    if (xlErr) return false;
    if (dataErr == errFileNotFound) return true;
    // A copy whose record lost a part's checksum (deep scan).
    if (dataErr == errCorruptedFormat) return true;
    if (dataErr && dataErr.As<HashMismatchError>() != nullptr) return true;
    return meta.Stat.ModTime != latestMeta;
}

// The record of a rebuilt drive before its parts are added: the reference
// record with no parts and no checksums.
xlMetaV1 newXLMetaFromXLMeta(const xlMetaV1& meta) {
    xlMetaV1 out = meta;
    out.Erasure.Checksums.clear();
    out.Parts.clear();
    return out;
}

int danglingWriteQuorum(const DanglingCheck& check, size_t driveCount) {
    return check.validMeta.Erasure.DataBlocks > 0 ? check.validMeta.Erasure.DataBlocks + 1
                                                  : static_cast<int>(driveCount) / 2 + 1;
}

// The rebuilt directory replaces the drive's copy of the object. A clearing
// that left files behind makes the rename refuse (the target is not empty):
// the leftovers go and the rename is tried once more.
Error commitHealedDrive(const Context& ctx, StorageAPI& disk, const std::string& tmpID, const std::string& bucket,
                        const std::string& object) {
    const std::string src = std::string(TrimSuffix(tmpID, "/")) + "/";
    const std::string dst = std::string(TrimSuffix(object, "/")) + "/";
    Error err = disk.RenameFile(tmpVolume, src, bucket, dst);
    if (err != errFileAccessDenied) return err;
    if (Error clearErr = cleanupDir(ctx, disk, bucket, object)) return clearErr;
    return disk.RenameFile(tmpVolume, src, bucket, dst);
}

}  // namespace

std::unique_ptr<RWLocker> newHealLock(nsLockMap& locks, const Context& ctx, const std::string& bucket,
                                      const std::string& object) {
    return locks.NewNSLock(ctx, systemMetaBucket, pathJoin("heal", bucket, object));
}

vadmin::HealResultItem defaultHealResult(const xlMetaV1& latestXLMeta, const StorageDisks& storageDisks,
                                         const std::vector<Error>& errs, const std::string& bucket,
                                         const std::string& object) {
    vadmin::HealResultItem r;
    r.Type = "object";
    r.Bucket = bucket;
    r.Object = object;
    r.DiskCount = static_cast<int>(storageDisks.size());
    const bool valid = latestXLMeta.IsValid();
    if (valid) r.ObjectSize = latestXLMeta.Stat.Size;
    for (size_t i = 0; i < storageDisks.size(); i++) {
        if (!storageDisks[i]) {
            addDrive(r, "", driveStateOffline, driveStateOffline);
            continue;
        }
        const std::string_view state = isNotFound(errAt(errs, i)) ? driveStateMissing : driveStateCorrupt;
        addDrive(r, storageDisks[i]->String(), state, state);
    }
    if (valid) {
        r.ParityBlocks = latestXLMeta.Erasure.ParityBlocks;
        r.DataBlocks = latestXLMeta.Erasure.DataBlocks;
    } else {
        r.ParityBlocks = r.DataBlocks = static_cast<int>(storageDisks.size()) / 2;
    }
    return r;
}

DanglingCheck isObjectDangling(const std::vector<xlMetaV1>& metaArr, const std::vector<Error>& errs,
                               const std::vector<Error>& dataErrs) {
    int notFoundMetaErrs = 0;
    int corruptedMetaErrs = 0;
    for (const auto& err : errs) {
        if (err == errFileNotFound) notFoundMetaErrs++;
        if (err == errCorruptedFormat) corruptedMetaErrs++;
    }
    int notFoundPartsErrs = 0;
    for (size_t i = 0; i < dataErrs.size(); i++) {
        // A slot without metadata has no parts either: counted once.
        if (dataErrs[i] == errFileNotFound && dataErrs[i] != errAt(errs, i)) notFoundPartsErrs++;
    }
    DanglingCheck out;
    for (const auto& m : metaArr) {
        if (m.IsValid()) {
            out.validMeta = m;
            break;
        }
    }
    if (out.validMeta.Erasure.DataBlocks == 0) {
        // No valid copy. Only drives that answered "not found" or with an
        // unusable record make an object dangling: a drive that failed to
        // answer (offline, faulty, timed out) may hold the one good copy, and
        // a heal must never delete an object on a passing read failure.
        bool allAnswered = true;
        for (size_t i = 0; i < metaArr.size() || i < errs.size(); i++) {
            const Error err = errAt(errs, i);
            if (err && !isNotFound(err) && err != errCorruptedFormat) allAnswered = false;
        }
        out.dangling = allAnswered;
        return out;
    }
    out.dangling = notFoundMetaErrs + corruptedMetaErrs + notFoundPartsErrs > out.validMeta.Erasure.ParityBlocks;
    return out;
}

std::vector<Error> statAllDirs(const Context& /*ctx*/, const StorageDisks& storageDisks, const std::string& bucket,
                               const std::string& prefix) {
    std::vector<Error> errs(storageDisks.size());
    WaitGroup wg;
    for (size_t i = 0; i < storageDisks.size(); i++) {
        if (!storageDisks[i]) continue;
        wg.Go([&, i] {
            auto entries = storageDisks[i]->ListDir(bucket, prefix, 1, "");
            if (!entries.ok()) {
                errs[i] = entries.err();
            } else if (!entries->empty()) {
                errs[i] = errVolumeNotEmpty;
            }
        });
    }
    wg.Wait();
    return errs;
}

bool isObjectDirDangling(const std::vector<Error>& errs) {
    const auto found = std::count(errs.begin(), errs.end(), errFileNotFound);
    return found > static_cast<std::ptrdiff_t>(errs.size() / 2);
}

HealItemResult xlObjects::HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                     bool dryRun, bool remove, vadmin::HealScanMode scanMode) {
    const Context healCtx = newHealContext(ctx, bucket, object);
    auto outcome = [&]() -> HealObjectOutcome {
        if (HasSuffix(object, "/")) return healObjectDir(healCtx, bucket, object, dryRun, remove);

        const StorageDisks storageDisks = getDisks();
        // An overwrite cut short leaves its previous version aside: it goes
        // back before the copies at the name are judged.
        if (!dryRun && hasSetAsideCopies(healCtx, bucket, object)) {
            if (Error err = settleSetAside(healCtx, bucket, object).err) logger::LogIf(healCtx, err);
        }
        auto reads = readAllXLMetadata(healCtx, storageDisks, bucket, object);

        if (isObjectDangling(reads.metas, reads.errs, {}).dangling) {
            Error err;
            if (!dryRun && remove) err = deleteDanglingObject(healCtx, bucket, object, false, scanMode);
            return {defaultHealResult(xlMetaV1{}, storageDisks, reads.errs, bucket, object), err};
        }

        auto latest = getLatestXLMeta(healCtx, reads.metas, reads.errs);
        if (!latest.ok()) {
            return {defaultHealResult(xlMetaV1{}, storageDisks, reads.errs, bucket, object),
                    toObjectErr(latest.err(), bucket, object)};
        }

        auto healLock = newHealLock(*nsMutex, healCtx, bucket, object);
        if (Error err = healLock->GetLock(healLockTimeout)) {
            return {defaultHealResult(*latest, storageDisks, reads.errs, bucket, object), err};
        }
        auto healUnlock = makeScopeGuard([&] { healLock->Unlock(); });

        HealObjectOutcome out;
        bool checkParts = false;
        {
            auto lk = nsMutex->NewNSLock(healCtx, bucket, object);
            if (Error err = lk->GetRLock(healLockTimeout)) {
                return {defaultHealResult(*latest, storageDisks, reads.errs, bucket, object), err};
            }
            auto unlock = makeScopeGuard([&] { lk->RUnlock(); });

            // What was read before the locks may be a heal or a write ago:
            // the rebuild works from what the drives hold now.
            reads = readAllXLMetadata(healCtx, storageDisks, bucket, object);
            latest = getLatestXLMeta(healCtx, reads.metas, reads.errs);
            if (!latest.ok()) {
                return {defaultHealResult(xlMetaV1{}, storageDisks, reads.errs, bucket, object),
                        toObjectErr(latest.err(), bucket, object)};
            }

            const bool allFailed = std::all_of(reads.errs.begin(), reads.errs.end(), [](const Error& e) { return bool(e); });
            Error reduced;
            if (allFailed) reduced = reduceReadQuorumErrs(healCtx, reads.errs, {}, latest->Erasure.DataBlocks);
            if (reduced) {
                out.result = defaultHealResult(*latest, storageDisks, reads.errs, bucket, object);
                out.err = toObjectErr(reduced, bucket, object);
                out.removeDangling =
                    !dryRun && remove && isObjectDangling(reads.metas, reads.errs, {}).dangling;
            } else {
                out = healObject(healCtx, bucket, object, reads.metas, reads.errs, *latest, dryRun, remove,
                                 scanMode);
                checkParts = true;
            }
        }
        // The removal needs the write lock, which waits for the read lock
        // to go; the heal lock is kept so no other heal starts meanwhile.
        if (out.removeDangling) {
            Error err = deleteDanglingObject(healCtx, bucket, object, checkParts, scanMode);
            // Of a quorum failure the removal is not news; of a dangling
            // object found by the rebuild it is the answer.
            if (checkParts) out.err = err;
        }
        return out;
    }();
    return {std::move(outcome.result), outcome.err};
}

Error xlObjects::deleteDanglingObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      bool checkParts, vadmin::HealScanMode scanMode) const {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetLock(operationLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    // What was seen before the lock may have been a commit in flight: only
    // what the drives hold now decides.
    const StorageDisks storageDisks = getDisks();
    auto reads = readAllXLMetadata(ctx, storageDisks, bucket, object);
    std::vector<Error> dataErrs;
    if (checkParts) {
        auto online = listOnlineDisks(storageDisks, reads.metas, reads.errs);
        dataErrs = disksWithAllParts(ctx, online.onlineDisks, reads.metas, reads.errs, bucket, object, scanMode)
                       .dataErrs;
    }
    const DanglingCheck check = isObjectDangling(reads.metas, reads.errs, dataErrs);
    if (!check.dangling) return {};
    return deleteObject(ctx, bucket, object, danglingWriteQuorum(check, storageDisks.size()), false);
}

xlObjects::HealObjectOutcome xlObjects::healObject(const Context& ctx, const std::string& bucket,
                                                   const std::string& object,
                                                   const std::vector<xlMetaV1>& partsMetadata,
                                                   const std::vector<Error>& errs, const xlMetaV1& latestXLMeta,
                                                   bool dryRun, bool remove,
                                                   vadmin::HealScanMode scanMode) const {
    const StorageDisks storageDisks = getDisks();
    const size_t n = storageDisks.size();
    HealObjectOutcome out;
    vadmin::HealResultItem& result = out.result;
    // Every list below is one entry per drive slot.
    if (partsMetadata.size() != n || errs.size() != n) {
        logger::LogIf(ctx, errUnexpected);
        out.result = defaultHealResult(latestXLMeta, storageDisks, errs, bucket, object);
        out.err = errUnexpected;
        return out;
    }

    auto online = listOnlineDisks(storageDisks, partsMetadata, errs);
    auto parts = disksWithAllParts(ctx, online.onlineDisks, partsMetadata, errs, bucket, object, scanMode);
    const StorageDisks& availableDisks = parts.availableDisks;
    const std::vector<Error>& dataErrs = parts.dataErrs;

    result.Type = "object";
    result.Bucket = bucket;
    result.Object = object;
    result.DiskCount = static_cast<int>(n);
    result.ParityBlocks = latestXLMeta.Erasure.ParityBlocks;
    result.DataBlocks = latestXLMeta.Erasure.DataBlocks;

    int numAvailableDisks = 0;
    int disksToHealCount = 0;
    StorageDisks outDatedDisks(n);
    for (size_t i = 0; i < n; i++) {
        std::string_view state;
        if (availableDisks[i]) {
            state = driveStateOk;
            numAvailableDisks++;
            result.ObjectSize = partsMetadata[i].Stat.Size;
            result.ParityBlocks = partsMetadata[i].Erasure.ParityBlocks;
            result.DataBlocks = partsMetadata[i].Erasure.DataBlocks;
        } else if (errs[i] == errDiskNotFound || dataErrs[i] == errDiskNotFound) {
            state = driveStateOffline;
        } else if (isNotFound(errs[i]) || isNotFound(dataErrs[i])) {
            state = driveStateMissing;
        } else {
            state = driveStateCorrupt;
        }
        if (storageDisks[i] && shouldHealObjectOnDisk(errs[i], dataErrs[i], partsMetadata[i], online.modTime)) {
            outDatedDisks[i] = storageDisks[i];
            disksToHealCount++;
        }
        addDrive(result, endpointOf(storageDisks, i), state, state);
    }

    if (numAvailableDisks < latestXLMeta.Erasure.DataBlocks) {
        const DanglingCheck check = isObjectDangling(partsMetadata, errs, dataErrs);
        if (!check.dangling) {
            out.err = toObjectErr(errReadQuorum, bucket, object);
            return out;
        }
        out.result = defaultHealResult(latestXLMeta, storageDisks, errs, bucket, object);
        out.removeDangling = !dryRun && remove;
        return out;
    }

    if (disksToHealCount == 0 || dryRun) return out;

    auto latestMeta = getXLMetaInQuorum(ctx, partsMetadata, online.modTime, latestXLMeta.Erasure.DataBlocks);
    if (!latestMeta.ok()) {
        out.err = toObjectErr(latestMeta.err(), bucket, object);
        return out;
    }

    // The outdated drives lose their old files first; what is left is
    // cleared once more before the commit.
    for (const auto& disk : outDatedDisks) {
        if (!disk) continue;
        auto entries = disk->ListDir(bucket, object, -1, "");
        if (!entries.ok()) continue;
        for (const auto& entry : *entries) {
            ignoreError(disk->DeleteFile(bucket, pathJoin(object, entry)), "the commit clears what is left");
        }
    }

    // Slot i now holds shard i + 1.
    const std::vector<int>& distribution = latestMeta->Erasure.Distribution;
    const StorageDisks sourceDisks = shuffleDisks(availableDisks, distribution);
    outDatedDisks = shuffleDisks(outDatedDisks, distribution);
    std::vector<xlMetaV1> metas = shufflePartsMetadata(partsMetadata, distribution);
    for (size_t i = 0; i < n; i++) {
        if (outDatedDisks[i]) metas[i] = newXLMetaFromXLMeta(*latestMeta);
    }

    const std::string tmpID = mustGetUUID();
    auto erasure = NewErasure(ctx, latestMeta->Erasure.DataBlocks, latestMeta->Erasure.ParityBlocks,
                              latestMeta->Erasure.BlockSize);
    if (!erasure.ok()) {
        out.err = toObjectErr(erasure.err(), bucket, object);
        return out;
    }
    // Whatever the heal leaves in its temporary directory goes on the way out;
    // once every drive moved its rebuilt directory into place, nothing is left.
    bool leftovers = false;
    auto cleanupTmp = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, tmpID, latestMeta->Erasure.DataBlocks + 1, false),
                    "temporary area is purged at start-up");
    });

    for (const auto& part : latestMeta->Parts) {
        const int64_t tillOffset = erasure->ShardFileTillOffset(0, part.Size, part.Size);
        BitrotAlgorithm algo = latestMeta->Erasure.GetChecksumInfo(part.Name).Algorithm;
        // The rebuilt shards need a checksum kind even when the reference
        // copy lost its entry for the part.
        if (!Available(algo)) algo = defaultBitrotAlgorithm;
        const std::string partPath = pathJoin(object, part.Name);
        const std::string tmpPartPath = pathJoin(tmpID, part.Name);

        ShardReaders readers(n);
        ShardWriters writers(n);
        for (size_t i = 0; i < n; i++) {
            if (sourceDisks[i]) {
                ChecksumInfo ck = metas[i].Erasure.GetChecksumInfo(part.Name);
                // A copy without the part's checksum is no source.
                if (Available(ck.Algorithm)) {
                    readers[i] = newBitrotReader(*sourceDisks[i], bucket, partPath, tillOffset, algo, ck.Hash,
                                                 erasure->ShardSize());
                }
            }
            if (outDatedDisks[i]) {
                writers[i] = newBitrotWriter(*outDatedDisks[i], tmpVolume, tmpPartPath, tillOffset, algo,
                                             erasure->ShardSize());
            }
        }
        Error err = erasure->Heal(ctx, readers, writers, part.Size);
        closeBitrotReaders(readers);
        const std::vector<Error> closeErrs = closeBitrotWriters(writers);
        if (err) {
            out.err = toObjectErr(err, bucket, object);
            return out;
        }
        for (size_t i = 0; i < n; i++) {
            if (!outDatedDisks[i]) continue;
            // A shard file its drive could not complete is no shard.
            if (!writers[i] || closeErrs[i]) {
                outDatedDisks[i].reset();
                disksToHealCount--;
                leftovers = true;
                continue;
            }
            metas[i].AddObjectPart(part.Number, part.Name, "", part.Size, part.ActualSize);
            metas[i].Erasure.AddChecksumInfo(ChecksumInfo{part.Name, algo, bitrotWriterSum(*writers[i])});
        }
        if (disksToHealCount == 0) {
            out.err = Error::New("all disks without up-to-date data had write errors");
            return out;
        }
    }

    const StorageDisks withShards = outDatedDisks;
    auto written = writeUniqueXLMetadata(ctx, outDatedDisks, tmpVolume, tmpID, metas, disksToHealCount);
    if (written.err) {
        out.err = toObjectErr(written.err, bucket, object);
        return out;
    }
    outDatedDisks = written.disks;

    for (size_t i = 0; i < n; i++) {
        // A slot whose record failed keeps its shards in the temporary area.
        if (withShards[i] && !outDatedDisks[i]) leftovers = true;
    }
    for (const auto& disk : outDatedDisks) {
        if (!disk) continue;
        if (Error err = commitHealedDrive(ctx, *disk, tmpID, bucket, object)) {
            logger::LogIf(ctx, err);
            out.err = toObjectErr(err, bucket, object);
            return out;
        }
        const std::string endpoint = disk->String();
        for (auto& d : result.After.Drives) {
            if (d.Endpoint == endpoint) d.State = driveStateOk;
        }
    }
    if (!leftovers) cleanupTmp.Dismiss();

    result.ObjectSize = latestMeta->Stat.Size;
    return out;
}

xlObjects::HealObjectOutcome xlObjects::healObjectDir(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, bool dryRun,
                                                      bool remove) const {
    const StorageDisks storageDisks = getDisks();
    const size_t n = storageDisks.size();
    HealObjectOutcome out;
    vadmin::HealResultItem& result = out.result;
    result.Type = "object";
    result.Bucket = bucket;
    result.Object = object;
    result.DiskCount = static_cast<int>(n);
    result.ParityBlocks = result.DataBlocks = static_cast<int>(n) / 2;

    std::vector<Error> dirErrs = statAllDirs(ctx, storageDisks, bucket, object);
    std::vector<bool> removed(n);
    if (!dryRun && remove && isObjectDirDangling(dirErrs)) {
        // Under the write lock, and only if the directory is still dangling:
        // a put of it may have been committing while we looked.
        auto lk = nsMutex->NewNSLock(ctx, bucket, object);
        if (Error err = lk->GetLock(operationLockTimeout)) {
            out.err = err;
        } else {
            auto unlock = makeScopeGuard([&] { lk->Unlock(); });
            dirErrs = statAllDirs(ctx, storageDisks, bucket, object);
            if (isObjectDirDangling(dirErrs)) {
                for (size_t i = 0; i < n; i++) {
                    if (!storageDisks[i] || dirErrs[i]) continue;
                    removed[i] = !storageDisks[i]->DeleteFile(bucket, object);
                }
            }
        }
    }

    for (size_t i = 0; i < n; i++) {
        const Error& err = dirErrs[i];
        if (!storageDisks[i] || err == errDiskNotFound) {
            addDrive(result, "", driveStateOffline, driveStateOffline);
        } else if (!err) {
            // An empty directory is the directory object itself.
            addDrive(result, storageDisks[i]->String(), driveStateOk, removed[i] ? driveStateMissing : driveStateOk);
        } else if (err == errVolumeNotFound) {
            addDrive(result, storageDisks[i]->String(), driveStateMissing, driveStateMissing);
        } else {
            addDrive(result, storageDisks[i]->String(), driveStateCorrupt, driveStateCorrupt);
        }
    }
    if (dryRun || out.err) return out;

    const std::string dir = pathJoin(bucket, object);
    for (size_t i = 0; i < n; i++) {
        if (dirErrs[i] != errVolumeNotFound || !storageDisks[i]) continue;
        // Where the bucket is missing this makes it: never on an unformatted drive.
        if (checkDiskFormatted(*storageDisks[i])) continue;
        Error err = storageDisks[i]->MakeVol(dir);
        std::string_view state = driveStateOk;
        if (err == errDiskNotFound) {
            state = driveStateOffline;
        } else if (err && err != errVolumeExists) {
            logger::LogIf(ctx, err);
            state = driveStateCorrupt;
        }
        result.After.Drives[i].State = std::string(state);
    }
    return out;
}

}  // namespace vorex
