// Multipart uploads of one erasure set: the upload of one part (also fed
// from a copied object) and the listing of the recorded parts. A part is
// encoded without any namespace lock into the temporary area; only its
// rename into the upload and the metadata rewrite run under the upload's
// write lock, so several parts of one upload encode at the same time.
#include <algorithm>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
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

    // Second phase: under the write lock, the part moves in and the
    // metadata is rewritten. The upload may have gone meanwhile.
    auto lk = newUploadLock(ctx, *this, uploadIDPath);
    if (Error err = lk->GetLock(operationLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    if (Error err = checkUploadIDExists(ctx, bucket, object, uploadID)) {
        return toObjectErr(err, bucket, object, uploadID);
    }
    const std::string partPath = pathJoin(uploadIDPath, partName);
    auto moved = rename(ctx, onlineDisks, tmpVolume, tmpPartPath, multipartVolume, partPath, false, writeQuorum, {});
    if (moved.err) return toObjectErr(moved.err, multipartVolume, partPath);
    onlineDisks = std::move(moved.disks);

    // Slots stay in shard order from here on: slot i holds shard i + 1.
    auto current = readAllXLMetadata(ctx, onlineDisks, multipartVolume, uploadIDPath);
    if (Error err = reduceWriteQuorumErrs(ctx, current.errs, objectIgnoredErrors, writeQuorum);
        err == errWriteQuorum) {
        return toObjectErr(err, bucket, object);
    }
    auto latest = listOnlineDisks(onlineDisks, current.metas, current.errs);
    auto updated = getXLMetaInQuorum(ctx, current.metas, latest.modTime, writeQuorum);
    if (!updated.ok()) return updated.err();

    updated->Stat.ModTime = UTCNow();
    const std::string md5hex = data.MD5CurrentHexString();
    updated->AddObjectPart(partID, partName, md5hex, n, actualSize);
    for (size_t i = 0; i < latest.onlineDisks.size(); i++) {
        if (!latest.onlineDisks[i]) continue;
        xlMetaV1& m = current.metas[i];
        m.Stat = updated->Stat;
        m.Parts = updated->Parts;
        m.Erasure.AddChecksumInfo(ChecksumInfo{partName, BitrotHighwayHash256S,
                                               writers[i] ? bitrotWriterSum(*writers[i]) : std::vector<uint8_t>{}});
    }

    const std::string tmpMeta = mustGetUUID();
    auto cleanupTmpMeta = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, tmpMeta, writeQuorum, false),
                    "temporary area is purged at start-up");
    });
    auto written = writeUniqueXLMetadata(ctx, latest.onlineDisks, tmpVolume, tmpMeta, current.metas, writeQuorum);
    if (written.err) return toObjectErr(written.err, tmpVolume, tmpMeta);
    auto committed =
        commitXLMetadata(ctx, written.disks, tmpVolume, tmpMeta, multipartVolume, uploadIDPath, writeQuorum);
    if (committed.err) return toObjectErr(committed.err, multipartVolume, uploadIDPath);

    auto fi = statPart(ctx, bucket, object, uploadID, partName);
    if (!fi.ok()) return toObjectErr(fi.err(), multipartVolume, partName);
    PartInfo info;
    info.PartNumber = partID;
    info.LastModified = fi->ModTime;
    info.ETag = md5hex;
    // The part's own size: the shard file on one drive holds only its share.
    info.Size = n;
    info.ActualSize = actualSize;
    return info;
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
