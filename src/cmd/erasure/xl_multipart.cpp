// Multipart uploads of one erasure set: where an upload lives, its start,
// the listing of the uploads of one key, and the steps that part upload,
// completion and abort share (existence check, metadata commit, part stat
// and part removal).
#include <algorithm>

#include "base/hash.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_multipart.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/multipart_listing.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/utils.h"
#include "pkg/mimedb/db.h"

namespace vorex {

namespace {


}  // namespace

// Parsing alone would let through any other spelling the parser accepts, so the ID is formatted
// again and must come back byte for byte. Each upload thus has one directory name and one lock
// name.
bool isUploadIDWellFormed(const std::string& uploadID) {
    auto id = ParseUUID(uploadID);
    return id.ok() && FormatUUID(*id) == uploadID;
}

// The lock is returned unlocked; the caller picks GetLock or GetRLock and must release it. The
// name is compared as text, so each caller has to spell the directory alike: the stale-upload
// clean-up trims a trailing slash before it calls here, or it would lock a different name.
std::unique_ptr<RWLocker> newUploadLock(const Context& ctx, const xlObjects& xl, const std::string& uploadDir) {
    return xl.nsMutex->NewNSLock(ctx, multipartVolume, uploadDir);
}

// Hashing turns a key with slashes into one directory level, so the volume stays exactly two
// levels deep, {sha}/{uploadID}, as the listing and the clean-up walk it. The key can't be read
// back from the hash, which is why newMultipartUpload also records it in the metadata.
std::string xlObjects::getMultipartSHADir(const std::string& bucket, const std::string& object) const {
    return getSHA256Hash(pathJoin(bucket, object));
}

// Builds the path without checking the ID. Operations on an existing upload use the result as a
// lock name first and let checkUploadIDExists vet the ID before the path reaches a drive.
std::string xlObjects::getUploadIDDir(const std::string& bucket, const std::string& object,
                                      const std::string& uploadID) const {
    return pathJoin(getMultipartSHADir(bucket, object), uploadID);
}

Result<std::string> xlObjects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const ObjectOptions& opts) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
    return newMultipartUpload(ctx, bucket, object, opts.UserDefined);
}

// Stages the metadata in the temporary area and then renames the directory into place, so other
// operations never find an upload whose metadata is still being written. `meta` is taken by value
// because it is amended here.
Result<std::string> xlObjects::newMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object,
                                                  std::map<std::string, std::string> meta) const {
    const int n = static_cast<int>(getDisks().size());
    // Has to run before `meta` is moved from below, since the redundancy is chosen from it. With 8
    // data shards the write quorum is 9.
    const redundancy rd = redundancyFor(meta, n);
    const int writeQuorum = rd.data + 1;

    xlMetaV1 xlMeta = newXLMetaV1(object, rd.data, rd.parity);
    // An empty content type counts as a missing one; both are filled in from the key's extension.
    if (auto it = meta.find("content-type"); it == meta.end() || it->second.empty()) {
        meta["content-type"] = mimedb::TypeByExtension(PathExt(object));
    }
    xlMeta.Stat.ModTime = UTCNow();
    xlMeta.Meta = std::move(meta);
    // Set after the caller's metadata is in place, so a caller's entry under this key is
    // overwritten. Completion erases it again, and it does not reach the finished object.
    xlMeta.Meta[std::string(uploadNameKey)] = uploadNameValue(bucket, object);

    // The ID also names the staging directory, which is what the guard below deletes.
    const std::string uploadID = mustGetUUID();
    const std::string uploadIDPath = getUploadIDDir(bucket, object, uploadID);
    // After the rename nothing is left to find; after a failure this drops
    // whatever the staging write left.
    auto cleanupTmp = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, uploadID, writeQuorum, false),
                    "temporary area is purged at start-up");
    });

    auto written = writeSameXLMetadata(ctx, getDisks(), tmpVolume, uploadID, xlMeta, writeQuorum);
    if (written.err) return toObjectErr(written.err, tmpVolume, uploadID);
    auto moved = rename(ctx, written.disks, tmpVolume, uploadID, multipartVolume, uploadIDPath, true, writeQuorum,
                        {});
    if (moved.err) return toObjectErr(moved.err, multipartVolume, uploadIDPath);
    return uploadID;
}

// Each page collects and sorts the uploads afresh before it is cut out, so a small maxUploads does
// not reduce the drive reads.
Result<ListMultipartsInfo> xlObjects::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                           const std::string& object, const std::string& keyMarker,
                                                           const std::string& uploadIDMarker,
                                                           const std::string& delimiter, int maxUploads) {
    if (Error err = checkListMultipartArgs(ctx, bucket, object, keyMarker, uploadIDMarker, delimiter, *this)) {
        return err;
    }
    auto uploads = collectMultipartUploads(ctx, bucket, object);
    if (!uploads.ok()) return uploads.err();
    return pageMultipartUploads(std::move(*uploads), object, keyMarker, uploadIDMarker, delimiter, maxUploads);
}

// Asks a single drive, the first one present, and takes no quorum: an upload that this drive
// missed is absent from the result. With no drive present the result is empty, not an error.
Result<std::vector<MultipartInfo>> xlObjects::collectMultipartUploads(const Context& ctx, const std::string& bucket,
                                                                      const std::string& prefix) const {
    std::vector<MultipartInfo> out;
    std::shared_ptr<StorageAPI> disk;
    for (const auto& d : getLoadBalancedDisks()) {
        if (d) {
            disk = d;
            break;
        }
    }
    if (!disk) return out;

    // The hash says nothing about a key's prefix, so every directory is still walked; this name
    // only marks the one that belongs to the key equal to `prefix`.
    const std::string exactSHADir = prefix.empty() ? "" : getMultipartSHADir(bucket, prefix);
    auto shaDirs = disk->ListDir(multipartVolume, "", -1, "");
    if (!shaDirs.ok()) {
        // A volume or directory that does not exist means that there are no uploads.
        if (shaDirs.err() == errFileNotFound || shaDirs.err() == errVolumeNotFound) return out;
        logger::LogIf(ctx, shaDirs.err());
        return shaDirs.err();
    }
    for (const std::string& entry : *shaDirs) {
        // Directory entries may end in a slash. Left on, it would break the comparison with
        // exactSHADir and, on the ID below, yield one that isUploadIDWellFormed rejects.
        const std::string shaDir(TrimSuffix(entry, "/"));
        auto ids = disk->ListDir(multipartVolume, shaDir, -1, "");
        if (!ids.ok()) continue;  // gone since the listing above
        for (const std::string& idEntry : *ids) {
            const std::string uploadID(TrimSuffix(idEntry, "/"));
            auto m = readXLMeta(ctx, *disk, multipartVolume, pathJoin(shaDir, uploadID));
            // One unreadable upload is passed over so that it does not fail the whole listing.
            if (!m.ok()) continue;
            std::string object = listedUploadObject(m->Meta, bucket, prefix, shaDir == exactSHADir);
            if (object.empty()) continue;
            MultipartInfo info;
            info.Object = std::move(object);
            info.UploadID = uploadID;
            // The upload's own time, as the drive that lists it recorded it.
            info.Initiated = m->Stat.ModTime;
            out.push_back(std::move(info));
        }
    }
    // The drive lists by hash, which has no relation to key order; paging by key and upload ID
    // markers needs this order.
    std::sort(out.begin(), out.end(), [](const MultipartInfo& a, const MultipartInfo& b) {
        return a.Object != b.Object ? a.Object < b.Object : a.UploadID < b.UploadID;
    });
    return out;
}

// The answer holds only as long as the caller keeps the upload's lock. A malformed ID gets the
// same error as an absent upload.
Error xlObjects::checkUploadIDExists(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const std::string& uploadID) const {
    if (!isUploadIDWellFormed(uploadID)) return errFileNotFound;
    auto oi = getObjectInfo(ctx, multipartVolume, getUploadIDDir(bucket, object, uploadID));
    return oi.ok() ? Error{} : oi.err();
}

// Callers must test `err` first: on failure `meta`, and on the earlier exits `online` too, are
// still default values.
UploadMeta readUploadMeta(const Context& ctx, const xlObjects& xl, const StorageDisks& disks,
                          const std::string& uploadIDPath, const std::string& bucket, const std::string& object) {
    UploadMeta out;
    out.reads = readAllXLMetadata(ctx, disks, multipartVolume, uploadIDPath);
    auto quorum = objectQuorumFromMeta(ctx, xl, out.reads.metas, out.reads.errs);
    if (quorum.err) {
        out.err = toObjectErr(quorum.err, bucket, object);
        return out;
    }
    out.writeQuorum = quorum.writeQuorum;
    // Only a missed quorum stops here; a drive error shared by a quorum
    // shows again when the drives are written.
    if (Error err = reduceWriteQuorumErrs(ctx, out.reads.errs, objectIgnoredErrors, out.writeQuorum);
        err == errWriteQuorum) {
        out.err = toObjectErr(err, bucket, object);
        return out;
    }
    // The newest modification time found here selects the copy below, so a drive that missed the
    // last rewrite does not supply the metadata.
    out.online = listOnlineDisks(disks, out.reads.metas, out.reads.errs);
    auto meta = getXLMetaInQuorum(ctx, out.reads.metas, out.online.modTime, out.writeQuorum);
    if (!meta.ok()) {
        out.err = meta.err();
        return out;
    }
    out.meta = std::move(*meta);
    return out;
}

CommitResult commitXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& srcVolume,
                              const std::string& srcPrefix, const std::string& dstVolume,
                              const std::string& dstPrefix, int writeQuorum) {
    const std::string srcFile = srcPrefix + "/" + std::string(xlJSONFileName);
    const std::string dstFile = dstPrefix + "/" + std::string(xlJSONFileName);
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t, StorageAPI& disk) {
        Error err = disk.RenameFile(srcVolume, srcFile, dstVolume, dstFile);
        if (err) logger::LogIf(ctx, err);
        // Runs after a failed rename too, and its own error is dropped so that a drive which took
        // the metadata still counts as committed.
        ignoreError(disk.DeleteFile(srcVolume, srcPrefix), "the caller purges its staging directory");
        return err;
    });
    Error err = reduceWriteQuorumErrs(ctx, errs, objectIgnoredErrors, writeQuorum);
    // The drives are returned even when the quorum was missed: the part commit needs to know which
    // of them now list the new part before it puts earlier copies back.
    return {evalDisks(disks, errs), err};
}

// Returns the first drive's answer. The FileInfo describes one shard file, so its size is not the
// part's; callers here take only the modification time.
Result<FileInfo> xlObjects::statPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const std::string& uploadID, const std::string& partName) const {
    const std::string path = getUploadIDDir(bucket, object, uploadID) + "/" + partName;
    const StorageDisks disks = getLoadBalancedDisks();
    // Empty slots keep this error and so take part in the reduction below.
    std::vector<Error> errs(disks.size(), errDiskNotFound);
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i]) continue;
        auto fi = disks[i]->StatFile(multipartVolume, path);
        if (fi.ok()) return fi;
        if (!IsErr(fi.err(), partStatIgnoredErrors)) {
            logger::LogIf(ctx, fi.err());
            return fi.err();
        }
        errs[i] = fi.err();
    }
    // Reached only when no drive had the file. The quorum is half the slots, 8 of 16; if the
    // reduction yields no error, errDiskNotFound stands in, so a miss never looks like success.
    Error err = reduceReadQuorumErrs(ctx, errs, {}, static_cast<int>(disks.size()) / 2);
    return err ? err : errDiskNotFound;
}

// Completion calls this for parts the client left out, after the metadata that no longer lists
// them is committed.
void xlObjects::removeObjectPart(const std::string& bucket, const std::string& object,
                                 const std::string& uploadID, const std::string& partName) const {
    const std::string path = getUploadIDDir(bucket, object, uploadID) + "/" + partName;
    // A part file left on a drive is unreferenced and goes with its upload.
    forEachDisk(getDisks(), [&](size_t, StorageAPI& disk) { return disk.DeleteFile(multipartVolume, path); });
}

}  // namespace vorex
