// Multipart uploads of one erasure set: the upload of one part (also fed
// from a copied object) and the listing of the recorded parts. A part is
// encoded without any namespace lock into the temporary area; only its
// rename into the upload and the metadata rewrite run under the upload's
// write lock, so several parts of one upload encode at the same time.
#include <algorithm>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/erasure/bitrot.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_multipart.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/meta_buckets.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {


// The most parts one listing call returns.
constexpr int maxPartsList = 1000;

std::string partFileName(int partID) {
    return "part." + std::to_string(partID);
}

// Unique per set and upload while a part of it waits.
std::string commitKey(const xlObjects& xl, const std::string& uploadIDPath) {
    return std::to_string(reinterpret_cast<uintptr_t>(&xl)) + "/" + uploadIDPath;
}

// What a round answers a part that it took and did not finish (it threw).
inline const Error errPartCommitUnfinished = Error::New("part commit did not finish");

// One metadata rewrite for parts whose shard files sit on the same drives:
// the newest copy among those drives, with every part's entry and each
// drive's checksum entries, written to the drives holding the newest copy.
void commitPartGroup(const Context& ctx, xlObjects& xl, const std::string& bucket, const std::string& object,
                     const std::string& uploadID, const std::string& uploadIDPath,
                     const std::vector<stagedPart*>& group) {
    auto failAll = [&](const Error& err) {
        for (stagedPart* p : group) p->err = err;
    };
    const StorageDisks& disks = group.front()->disks;
    const int writeQuorum = group.front()->writeQuorum;
    // Slots stay in shard order from here on: slot i holds shard i + 1.
    auto current = readAllXLMetadata(ctx, disks, multipartVolume, uploadIDPath);
    if (Error err = reduceWriteQuorumErrs(ctx, current.errs, objectIgnoredErrors, writeQuorum);
        err == errWriteQuorum) {
        return failAll(toObjectErr(err, bucket, object));
    }
    auto latest = listOnlineDisks(disks, current.metas, current.errs);
    auto updated = getXLMetaInQuorum(ctx, current.metas, latest.modTime, writeQuorum);
    if (!updated.ok()) return failAll(updated.err());

    updated->Stat.ModTime = UTCNow();
    for (const stagedPart* p : group) updated->AddObjectPart(p->partID, p->partName, p->etag, p->size, p->actualSize);
    for (size_t i = 0; i < latest.onlineDisks.size(); i++) {
        if (!latest.onlineDisks[i]) continue;
        xlMetaV1& m = current.metas[i];
        m.Stat = updated->Stat;
        m.Parts = updated->Parts;
        for (const stagedPart* p : group) {
            m.Erasure.AddChecksumInfo(ChecksumInfo{p->partName, BitrotHighwayHash256S, p->sums[i]});
        }
    }

    const std::string tmpMeta = mustGetUUID();
    auto cleanupTmpMeta = makeScopeGuard([&] {
        ignoreError(xl.deleteObject(ctx, tmpVolume, tmpMeta, writeQuorum, false),
                    "temporary area is purged at start-up");
    });
    auto written = writeUniqueXLMetadata(ctx, latest.onlineDisks, tmpVolume, tmpMeta, current.metas, writeQuorum);
    if (written.err) return failAll(toObjectErr(written.err, tmpVolume, tmpMeta));
    auto committed =
        commitXLMetadata(ctx, written.disks, tmpVolume, tmpMeta, multipartVolume, uploadIDPath, writeQuorum);
    // Below the quorum too, the drives that took the metadata list the parts.
    for (stagedPart* p : group) p->committedOn = committed.disks;
    if (committed.err) return failAll(toObjectErr(committed.err, multipartVolume, uploadIDPath));

    for (stagedPart* p : group) {
        auto fi = xl.statPart(ctx, bucket, object, uploadID, p->partName);
        if (!fi.ok()) {
            p->err = toObjectErr(fi.err(), multipartVolume, p->partName);
            continue;
        }
        p->err = {};
        p->info.PartNumber = p->partID;
        p->info.LastModified = fi->ModTime;
        p->info.ETag = p->etag;
        // The part's own size: the shard file on one drive holds only its share.
        p->info.Size = p->size;
        p->info.ActualSize = p->actualSize;
    }
}

bool sameDisks(const StorageDisks& a, const StorageDisks& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].get() != b[i].get()) return false;
    }
    return true;
}

// One commit round: under the upload's write lock, the parts queued by then
// move in side by side; then one metadata rewrite per set of drives that
// took them (one in the common case of no failed drive).
void commitParts(const Context& ctx, xlObjects& xl, const std::string& bucket, const std::string& object,
                 const std::string& uploadID, const std::string& uploadIDPath,
                 const std::function<std::vector<stagedPart*>()>& take) {
    auto lk = newUploadLock(ctx, xl, uploadIDPath);
    const Error lockErr = lk->GetLock(operationLockTimeout);
    // Taken once the lock is held: the parts that arrived while it was
    // awaited join this round.
    const std::vector<stagedPart*> parts = take();
    if (lockErr) {
        for (stagedPart* p : parts) p->err = lockErr;
        return;
    }
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    if (Error err = xl.checkUploadIDExists(ctx, bucket, object, uploadID)) {
        for (stagedPart* p : parts) p->err = toObjectErr(err, bucket, object, uploadID);
        return;
    }

    // A part's move into the upload folder becomes durable with the
    // metadata's commit into that folder (its sync on each drive), before
    // any part of the round is answered; the drives whose commit fails do
    // not count for the part either.
    //
    // A copy of the same number already in the upload steps aside first, on
    // each drive that holds one: a drive whose metadata will not list the new
    // copy gets it back, so that no drive is left with a file its metadata
    // does not describe (an answered copy replaced by one that failed). A
    // drive that cannot set its copy aside does not take the new one.
    auto moveIn = [&](stagedPart& p) {
        const std::string partPath = pathJoin(uploadIDPath, p.partName);
        StorageDisks setAside(p.disks.size());
        std::vector<Error> asideErrs = forEachDisk(p.disks, [&](size_t, StorageAPI& disk) {
            return disk.RenameFile(multipartVolume, partPath, tmpVolume, p.previousPath);
        });
        StorageDisks takers = p.disks;
        for (size_t i = 0; i < takers.size(); i++) {
            if (!takers[i]) continue;
            if (!asideErrs[i]) {
                setAside[i] = takers[i];
            } else if (asideErrs[i] != errFileNotFound) {
                logger::LogIf(ctx, asideErrs[i]);
                takers[i] = nullptr;
            }
        }
        p.setAsideOn = std::move(setAside);
        auto moved = rename(ctx, takers, tmpVolume, p.tmpPartPath, multipartVolume, partPath, false,
                            p.writeQuorum, {}, RenameSync::WithNextRename);
        if (moved.err) {
            p.err = toObjectErr(moved.err, multipartVolume, partPath);
            return;
        }
        p.disks = std::move(moved.disks);
    };
    if (parts.size() == 1) {
        moveIn(*parts.front());
    } else {
        WaitGroup wg;
        for (stagedPart* p : parts) wg.Go([&moveIn, p] { moveIn(*p); });
        wg.Wait();
    }

    // Parts that moved in, grouped by the drives that hold them and the
    // quorum they need, in queue order.
    std::vector<std::vector<stagedPart*>> groups;
    for (stagedPart* p : parts) {
        if (p->err != errPartCommitUnfinished) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const std::vector<stagedPart*>& g) {
            return g.front()->writeQuorum == p->writeQuorum && sameDisks(g.front()->disks, p->disks);
        });
        if (g == groups.end()) {
            groups.push_back({p});
        } else {
            g->push_back(p);
        }
    }
    for (const auto& g : groups) commitPartGroup(ctx, xl, bucket, object, uploadID, uploadIDPath, g);

    // Earlier copies go back where the new one did not get into the metadata;
    // the others go with the part's staging folder.
    for (stagedPart* p : parts) {
        const std::string partPath = pathJoin(uploadIDPath, p->partName);
        StorageDisks restore(p->setAsideOn.size());
        bool any = false;
        for (size_t i = 0; i < restore.size(); i++) {
            const bool listed = i < p->committedOn.size() && p->committedOn[i];
            if (p->setAsideOn[i] && !listed) {
                restore[i] = p->setAsideOn[i];
                any = true;
            }
        }
        if (!any) continue;
        const std::vector<Error> errs = forEachDisk(restore, [&](size_t, StorageAPI& disk) {
            return disk.RenameFile(tmpVolume, p->previousPath, multipartVolume, partPath);
        });
        for (size_t i = 0; i < errs.size(); i++) {
            if (restore[i] && errs[i]) {
                logger::LogIf(ctx, Error::New("earlier copy of " + partPath + " could not be put back on " +
                                              restore[i]->String() + ": " + errs[i].Message()));
            }
        }
    }
}

}  // namespace

Result<PartInfo> xlObjects::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                          const std::string& uploadID, int partID, PutObjReader& data,
                                          const ObjectOptions& /*opts*/) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
    const int64_t size = data.Size();
    if (size < -1) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    const std::string uploadIDPath = getUploadIDDir(bucket, object, uploadID);

    // First phase: the upload exists and a write quorum of drives holds its
    // metadata. The lock is not kept while the client's data arrives.
    UploadMeta upload;
    {
        auto lk = newUploadLock(ctx, *this, uploadIDPath);
        if (Error err = lk->GetRLock(operationLockTimeout)) return err;
        auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
        if (Error err = checkUploadIDExists(ctx, bucket, object, uploadID)) {
            return toObjectErr(err, bucket, object, uploadID);
        }
        upload = readUploadMeta(ctx, *this, getDisks(), uploadIDPath, bucket, object);
    }
    if (upload.err) return upload.err;
    const int writeQuorum = upload.writeQuorum;
    const xlMetaV1* xlMeta = &upload.meta;
    StorageDisks onlineDisks = shuffleDisks(upload.online.onlineDisks, xlMeta->Erasure.Distribution);

    const std::string partName = partFileName(partID);
    const std::string tmpPart = mustGetUUID();
    const std::string tmpPartPath = pathJoin(tmpPart, partName);
    auto cleanupTmpPart = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, tmpPart, writeQuorum, false),
                    "temporary area is purged at start-up");
    });

    auto erasure =
        NewErasure(ctx, xlMeta->Erasure.DataBlocks, xlMeta->Erasure.ParityBlocks, xlMeta->Erasure.BlockSize);
    if (!erasure.ok()) return toObjectErr(erasure.err(), bucket, object);

    auto encoded = encodeShards(ctx, *erasure, bp.get(), onlineDisks, tmpVolume, tmpPartPath, *data.Reader, size,
                                erasure->dataBlocks + 1);
    if (encoded.err) return toObjectErr(encoded.err, bucket, object);
    const int64_t n = encoded.n;
    const ShardWriters& writers = encoded.writers;
    // An unknown actual size would make the completed object's size
    // negative; the stored count is the best there is.
    const int64_t actualSize = data.Reader->ActualSize() >= 0 ? data.Reader->ActualSize() : n;

    // Second phase: the part moves in and the metadata is rewritten under
    // the write lock, together with the other parts of this upload that
    // finished encoding meanwhile.
    stagedPart part;
    part.partID = partID;
    part.partName = partName;
    part.tmpPartPath = tmpPartPath;
    part.previousPath = pathJoin(tmpPart, partName + ".previous");
    part.disks = std::move(onlineDisks);
    part.sums.resize(writers.size());
    for (size_t i = 0; i < writers.size(); i++) {
        if (writers[i]) part.sums[i] = bitrotWriterSum(*writers[i]);
    }
    part.etag = data.MD5CurrentHexString();
    part.size = n;
    part.actualSize = actualSize;
    part.writeQuorum = writeQuorum;
    partCommitTable::process().Commit(
        commitKey(*this, uploadIDPath), part,
        [&](const std::function<std::vector<stagedPart*>()>& take) {
            commitParts(ctx, *this, bucket, object, uploadID, uploadIDPath, take);
        });
    if (part.err) return part.err;
    return part.info;
}

// ---- the commit rounds of the parts of one upload ---------------------------------

partCommitTable& partCommitTable::process() {
    static auto* table = new partCommitTable();  // never destroyed: parts may commit at exit
    return *table;
}

void partCommitTable::Commit(const std::string& key, stagedPart& part,
                             const std::function<void(const std::function<std::vector<stagedPart*>()>&)>& round) {
    waiter me{&part};
    std::shared_ptr<queue> q;
    {
        std::unique_lock<std::mutex> l(mu_);
        std::shared_ptr<queue>& slot = queues_[key];
        if (!slot) slot = std::make_shared<queue>();
        q = slot;
        q->queued.push_back(&me);
        if (!q->leading) {
            q->leading = true;
            me.lead = true;
        }
        q->cv.wait(l, [&] { return me.done || me.lead; });
        if (me.done) return;
    }

    // This part leads the round; it is the first queued, so the round takes it.
    std::vector<waiter*> taken;
    bool tookOnce = false;
    auto take = [&] {
        std::vector<stagedPart*> parts;
        std::lock_guard<std::mutex> l(mu_);
        if (tookOnce) return parts;
        tookOnce = true;
        std::vector<int> numbers;
        for (auto it = q->queued.begin(); it != q->queued.end();) {
            const int n = (*it)->part->partID;
            if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) {
                ++it;  // a second copy of a number: the next round, after this one's
                continue;
            }
            numbers.push_back(n);
            (*it)->part->err = errPartCommitUnfinished;
            parts.push_back((*it)->part);
            taken.push_back(*it);
            it = q->queued.erase(it);
        }
        return parts;
    };
    // However the round ends, its parts are answered and the next round gets
    // a leader.
    auto finish = makeScopeGuard([&] {
        if (!tookOnce) {
            for (stagedPart* p : take()) p->err = errPartCommitUnfinished;
        }
        std::lock_guard<std::mutex> l(mu_);
        for (waiter* w : taken) w->done = true;
        if (q->queued.empty()) {
            q->leading = false;
            if (auto it = queues_.find(key); it != queues_.end() && it->second == q) queues_.erase(it);
        } else {
            q->queued.front()->lead = true;
        }
        q->cv.notify_all();
    });
    round(take);
}

Result<PartInfo> xlObjects::CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                           const std::string& srcObject, const std::string& destBucket,
                                           const std::string& destObject, const std::string& uploadID, int partID,
                                           int64_t /*startOffset*/, int64_t /*length*/, ObjectInfo& srcInfo,
                                           const ObjectOptions& /*srcOpts*/, const ObjectOptions& dstOpts) {
    auto lk = nsMutex->NewNSLock(ctx, srcBucket, srcObject);
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    if (Error err = checkObjectArgs(ctx, srcBucket, srcObject, *this)) return err;
    // The source arrives as the caller's open reader; without one there is
    // nothing to copy.
    if (!srcInfo.Reader) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    auto reader = NewPutObjReader(srcInfo.Reader);
    auto pi = PutObjectPart(ctx, destBucket, destObject, uploadID, partID, *reader, dstOpts);
    if (!pi.ok()) return toObjectErr(pi.err(), destBucket, destObject);
    return pi;
}

Result<ListPartsInfo> xlObjects::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& uploadID,
                                                 int partNumberMarker, int maxParts,
                                                 const ObjectOptions& /*opts*/) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
    const std::string uploadIDPath = getUploadIDDir(bucket, object, uploadID);
    // The write lock: a listing never sees half of a metadata rewrite.
    auto lk = newUploadLock(ctx, *this, uploadIDPath);
    if (Error err = lk->GetLock(partsListLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    if (Error err = checkUploadIDExists(ctx, bucket, object, uploadID)) {
        return toObjectErr(err, bucket, object, uploadID);
    }

    auto upload = readUploadMeta(ctx, *this, getDisks(), uploadIDPath, multipartVolume, uploadIDPath);
    if (upload.err) return upload.err;
    const xlMetaV1* xlMeta = &upload.meta;

    ListPartsInfo result;
    result.Bucket = bucket;
    result.Object = object;
    result.UploadID = uploadID;
    result.PartNumberMarker = partNumberMarker;
    result.MaxParts = maxParts;
    result.UserDefined = xlMeta->Meta;
    const std::vector<ObjectPartInfo>& parts = xlMeta->Parts;
    if (parts.empty() || maxParts <= 0) return result;

    // The parts numbered above the marker, whether or not the marker names
    // a recorded part: a page never repeats what an earlier one returned.
    auto first = std::upper_bound(parts.begin(), parts.end(), partNumberMarker,
                                  [](int marker, const ObjectPartInfo& p) { return marker < p.Number; });
    const size_t remaining = size_t(parts.end() - first);
    const size_t count = std::min(remaining, size_t(std::min(maxParts, maxPartsList)));
    for (auto it = first; it != first + std::ptrdiff_t(count); ++it) {
        auto fi = statPart(ctx, bucket, object, uploadID, it->Name);
        if (!fi.ok()) return toObjectErr(fi.err(), systemMetaBucket, pathJoin(uploadID, it->Name));
        PartInfo info;
        info.PartNumber = it->Number;
        info.LastModified = fi->ModTime;
        info.ETag = it->ETag;
        info.Size = it->Size;
        result.Parts.push_back(std::move(info));
    }
    if (count < remaining) {
        result.IsTruncated = true;
        result.NextPartNumberMarker = result.Parts.back().PartNumber;
    }
    return result;
}

}  // namespace vorex
