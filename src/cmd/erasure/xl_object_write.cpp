// The write side of one erasure set: a whole-object put, the directory-object
// put, and the quorum rename and removal on which every namespace change of
// the set rests. Nothing is written in place: data and metadata go to a
// fresh directory of the temporary area on every drive and move into the
// bucket by one directory rename per drive.
#include <algorithm>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/erasure/bitrot.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/objectlayer/object_cleanup.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_common.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/hash/reader.h"
#include "pkg/mimedb/db.h"

namespace vorex {

std::string asDirEntry(const std::string& entry) {
    std::string out(TrimSuffix(entry, "/"));
    out += "/";
    return out;
}

std::string parentOf(const std::string& object) {
    auto slash = object.rfind('/');
    return slash == std::string::npos ? "." : object.substr(0, slash);
}

// Case matters: "standard" is an unknown class and gets half the drives.
redundancy redundancyFor(const std::map<std::string, std::string>& metadata, int n) {
    std::string sc;
    if (auto it = metadata.find("x-amz-storage-class"); it != metadata.end()) sc = it->second;
    int parity = n / 2;
    if (sc.empty() || sc == "STANDARD") {
        if (int p = standardStorageClass.Get().Parity; p != 0) parity = p;
    } else if (sc == "REDUCED_REDUNDANCY") {
        int p = reducedRedundancyStorageClass.Get().Parity;
        parity = p != 0 ? p : 2;
    }
    return {n - parity, parity};
}

Result<ObjectInfo> xlObjects::PutObject(const Context& ctx, const std::string& bucket,
                                        const std::string& object, PutObjReader& data,
                                        const ObjectOptions& opts) {
    if (Error err = checkPutObjectArgs(ctx, bucket, object, *this, data.Size())) return err;
    return putObject(ctx, bucket, object, data, opts);
}

Result<ObjectInfo> xlObjects::putObject(const Context& ctx, const std::string& bucket,
                                        const std::string& object, PutObjReader& data,
                                        const ObjectOptions& opts) const {
    const std::string uuid = mustGetUUID();
    std::map<std::string, std::string> metadata = opts.UserDefined;
    const int n = static_cast<int>(getDisks().size());
    const redundancy rd = redundancyFor(metadata, n);
    const int writeQuorum = rd.data + 1;
    const int64_t size = data.Size();

    // Whatever happens, the put's own temporary entry goes (after a commit
    // there is nothing left to find).
    auto cleanupTmp = makeScopeGuard([&] {
        ignoreError(deleteObject(ctx, tmpVolume, uuid, writeQuorum, false),
                    "temporary area is purged at start-up");
    });

    if (size == 0 && HasSuffix(object, "/")) {
        if (parentDirIsObject(ctx, bucket, parentOf(object))) {
            return toObjectErr(errParentIsFile, bucket, object);
        }
        if (Error err = putObjectDir(ctx, tmpVolume, uuid, writeQuorum))
            return toObjectErr(err, bucket, object);
        auto lk = nsMutex->NewNSLock(ctx, bucket, object);
        if (Error err = lk->GetLock(objectLockTimeout)) return err;
        auto unlock = makeScopeGuard([&] { lk->Unlock(); });
        // A drive whose target directory exists and is not empty already
        // holds the directory.
        auto r = rename(ctx, getDisks(), tmpVolume, uuid, bucket, object, true, writeQuorum,
                        {errFileAccessDenied});
        if (r.err) return toObjectErr(r.err, bucket, object);
        return dirObjectInfo(bucket, object, size, metadata);
    }

    if (size < -1) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    if (parentDirIsObject(ctx, bucket, parentOf(object))) return ParentIsObject(bucket, object);

    std::vector<xlMetaV1> partsMetadata(size_t(n), newXLMetaV1(object, rd.data, rd.parity));
    const xlMetaV1& xlMeta = partsMetadata[0];
    StorageDisks onlineDisks = shuffleDisks(getDisks(), xlMeta.Erasure.Distribution);

    auto erasure =
        NewErasure(ctx, xlMeta.Erasure.DataBlocks, xlMeta.Erasure.ParityBlocks, xlMeta.Erasure.BlockSize);
    if (!erasure.ok()) return toObjectErr(erasure.err(), bucket, object);

    const std::string tempErasureObj = pathJoin(uuid, "part.1");
    auto encoded = encodeShards(ctx, *erasure, bp.get(), onlineDisks, tmpVolume, tempErasureObj, *data.Reader, size,
                                writeQuorum);
    if (encoded.err) return toObjectErr(encoded.err, tmpVolume, tempErasureObj);
    const int64_t n64 = encoded.n;
    const ShardWriters& writers = encoded.writers;

    for (size_t i = 0; i < onlineDisks.size(); i++) {
        if (!onlineDisks[i]) continue;
        partsMetadata[i].AddObjectPart(1, "part.1", "", n64, data.Reader->ActualSize());
        partsMetadata[i].Erasure.AddChecksumInfo(
            ChecksumInfo{"part.1", BitrotHighwayHash256S, bitrotWriterSum(*writers[i])});
    }

    const Time modTime = UTCNow();
    metadata["etag"] = data.MD5CurrentHexString();
    if (auto it = metadata.find("content-type"); it == metadata.end() || it->second.empty()) {
        metadata["content-type"] = mimedb::TypeByExtension(PathExt(object));
    }

    for (auto& m : partsMetadata) {
        m.Meta = metadata;
        m.Stat.Size = n64;
        m.Stat.ModTime = modTime;
    }

    auto written = writeUniqueXLMetadata(ctx, onlineDisks, tmpVolume, uuid, partsMetadata, writeQuorum);
    if (written.err) return toObjectErr(written.err, bucket, object);

    // The write lock covers only the commit: readers of the previous object
    // go on until the set-aside, and streams already begun keep its files.
    // Declared before the set-aside, it is released after the set-aside's
    // undo on failure.
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    previousObject previous(*this, ctx, bucket, object, writeQuorum);
    if (Error err = previous.SetAside()) return err;

    auto committed = rename(ctx, written.disks, tmpVolume, uuid, bucket, object, true, writeQuorum, {});
    if (committed.err) return toObjectErr(committed.err, bucket, object);

    previous.Commit();
    // A drive that missed the write (offline, or its node still starting)
    // gets the object soon, not at the next daily sweep.
    if (diskCount(committed.disks) < n) queueHeal(bucket, object, vadmin::HealScanMode::HealNormalScan);

    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = object;
    oi.Size = n64;
    oi.ModTime = modTime;
    oi.ETag = metadata["etag"];
    oi.ContentType = metadata["content-type"];
    if (auto it = metadata.find("content-encoding"); it != metadata.end()) oi.ContentEncoding = it->second;
    oi.UserDefined = std::move(metadata);
    return oi;
}

EncodedShards encodeShards(const Context& ctx, const Erasure& erasure, bpool::BytePoolCap* bp,
                           StorageDisks& disks, const std::string& volume, const std::string& path,
                           io::Reader& src, int64_t size, int writeQuorum) {
    EncodedShards out;
    std::vector<uint8_t> buffer;
    const bool pooled = size == -1 || size >= erasureBlockSize;
    // The byte pool keeps one buffer per drive; the streams beyond that
    // (parts uploaded side by side) borrow kept shard buffers instead of
    // faulting in and clearing 10 MiB each.
    bool fromBytePool = false;
    if (size == 0) {
        buffer.resize(1);  // one byte, so that the end of the stream is seen
    } else if (pooled && bp) {
        if (auto b = bp->TryGet()) {
            buffer = std::move(*b);
            fromBytePool = true;
        } else {
            buffer = shardBuffers().Get(size_t(erasureBlockSize));
        }
    } else {
        buffer.resize(size_t(pooled ? erasureBlockSize : size));
    }
    auto returnBuffer = makeScopeGuard([&] {
        if (fromBytePool) {
            bp->Put(std::move(buffer));
        } else if (pooled && bp) {
            shardBuffers().Put(std::move(buffer));
        }
    });
    std::span<uint8_t> block(buffer);
    if (int64_t(block.size()) > erasure.blockSize) block = block.first(size_t(erasure.blockSize));

    out.writers.resize(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i]) continue;
        out.writers[i] = newBitrotWriter(*disks[i], volume, path, erasure.ShardFileSize(size),
                                         BitrotHighwayHash256S, erasure.ShardSize());
    }
    auto encoded = erasure.Encode(ctx, src, out.writers, block, writeQuorum);
    const std::vector<Error> closeErrs = closeBitrotWriters(out.writers);
    if (encoded.err) {
        out.err = encoded.err;
        return out;
    }
    out.n = encoded.total;
    if (out.n < size) {
        out.err = IncompleteBody();
        logger::LogIf(ctx, out.err);
        return out;
    }
    // A shard file its drive could not complete is no shard: that drive
    // counts as failed, like one the coder dropped.
    for (size_t i = 0; i < disks.size(); i++) {
        if (!out.writers[i] || closeErrs[i]) disks[i].reset();
    }
    return out;
}

previousObject::previousObject(const xlObjects& xl, const Context& ctx, std::string bucket, std::string object,
                               int writeQuorum)
    : xl_(xl), ctx_(ctx), bucket_(std::move(bucket)), object_(std::move(object)), writeQuorum_(writeQuorum) {}

Error previousObject::SetAside() {
    if (!xl_.isObject(bucket_, object_)) return setAsideRemains();
    if (wormEnabled.load()) return ObjectAlreadyExists(bucket_, object_);
    // The entry is found by the object's name: a crash before the commit
    // leaves it for any node's read, heal or sweep of the name to put back.
    const std::string root = pathJoin(setAsideKeyDir(bucket_, object_), mustGetUUID());
    const std::string id = setAsideEntry(root, bucket_, object_);
    auto r = rename(ctx_, xl_.getDisks(), bucket_, object_, tmpVolume, id, true, writeQuorum_, {errFileNotFound});
    if (r.err) return toObjectErr(r.err, bucket_, object_);
    setAsideRoot_ = root;
    setAside_ = id;
    setAsideOn_ = std::move(r.disks);
    return {};
}

Error previousObject::setAsideRemains() {
    const std::string id = mustGetUUID();
    const StorageDisks disks = xl_.getDisks();
    // What each drive holds at the name: nothing, an empty directory (the
    // directory object of the name with "/"), a prefix of other objects,
    // or remains of an object below its read quorum.
    enum class held { nothing, emptyDir, prefix, remains };
    // A drive that cannot list (absent, or nothing there) holds nothing.
    std::vector<held> kinds(disks.size(), held::nothing);
    (void)forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        auto entries = disk.ListDir(bucket_, object_, -1, "");
        if (!entries.ok()) return entries.err();
        kinds[i] = entries->empty() ? held::emptyDir : held::remains;
        for (const auto& e : *entries) {
            if (HasSuffix(e, "/")) kinds[i] = held::prefix;
        }
        return {};
    });
    // "k" and "k/" share the directory: a directory object there is no
    // previous version of this name, and is never replaced by it.
    const auto folders = std::count(kinds.begin(), kinds.end(), held::emptyDir);
    if (folders > 0 && folders >= static_cast<std::ptrdiff_t>(disks.size() / 2)) {
        return ObjectExistsAsDirectory(bucket_, object_);
    }
    // Remains would refuse the commit there; a prefix stays, and the commit
    // refuses it as it should.
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        if (kinds[i] != held::remains) return errFileNotFound;
        return disk.RenameFile(bucket_, asDirEntry(object_), tmpVolume, asDirEntry(id));
    });
    StorageDisks moved = evalDisks(disks, errs);
    if (diskCount(moved) == 0) return {};
    setAsideRoot_ = id;
    setAside_ = id;
    setAsideOn_ = std::move(moved);
    return {};
}

void previousObject::Commit() {
    if (setAside_.empty() || setAsideRoot_.empty()) return;
    // The new object is in place on a write quorum: the copy can never go
    // back, so the answer need not wait for its removal.
    setAsideRemovals().Remove(setAsideOn_, setAsideRoot_);
    setAside_.clear();
}

previousObject::~previousObject() {
    if (setAside_.empty()) return;
    // Every copy goes back on its own drive, quorum or not: a restore that
    // gave up below the write quorum would leave the object on fewer drives
    // than before the put, and an undo of it on none. A drive that cannot
    // take its copy back keeps it where it is.
    const std::string src = asDirEntry(setAside_);
    const std::string dst = asDirEntry(object_);
    const std::vector<Error> errs = forEachDisk(setAsideOn_, [&](size_t, StorageAPI& disk) {
        Error err = disk.RenameFile(tmpVolume, src, bucket_, dst);
        return err == errFileNotFound ? Error{} : err;
    });
    bool restored = true;
    for (size_t i = 0; i < errs.size(); i++) {
        if (!setAsideOn_[i] || !errs[i]) continue;
        restored = false;
        logger::LogIf(ctx_, Error::New("previous object of " + bucket_ + "/" + object_ + " could not be restored on " +
                                       setAsideOn_[i]->String() + "; kept in " + tmpVolume + "/" + setAside_ +
                                       ": " + errs[i].Message()));
    }
    // The copies a drive refused stay for a later look at the name; otherwise
    // only the empty folders of the entry are left.
    if (restored && !setAsideRoot_.empty()) {
        ignoreError(xl_.deleteObject(ctx_, tmpVolume, setAsideRoot_, writeQuorum_, false),
                    "temporary area is purged at start-up");
    }
}

Error xlObjects::putObjectDir(const Context& ctx, const std::string& volume, const std::string& path,
                              int writeQuorum) const {
    const std::string dir = pathJoin(volume, path);
    // An absent drive holds nothing: it must not count as written.
    const std::vector<Error> errs = forEachDisk(getDisks(), [&](size_t, StorageAPI& disk) {
        Error err = disk.MakeVol(dir);
        return err == errVolumeExists ? Error{} : err;
    });
    return reduceWriteQuorumErrs(ctx, errs, objectIgnoredErrors, writeQuorum);
}

RenameResult rename(const Context& ctx, const StorageDisks& disks, const std::string& srcBucket,
                    const std::string& srcEntry, const std::string& dstBucket, const std::string& dstEntry,
                    bool isDir, int writeQuorum, const std::vector<Error>& ignoredErr, RenameSync sync) {
    const std::string src = isDir ? asDirEntry(srcEntry) : srcEntry;
    const std::string dst = isDir ? asDirEntry(dstEntry) : dstEntry;
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t, StorageAPI& disk) {
        Error err = sync == RenameSync::Now ? disk.RenameFile(srcBucket, src, dstBucket, dst)
                                            : disk.RenameFileSyncLater(srcBucket, src, dstBucket, dst);
        return err && IsErr(err, ignoredErr) ? Error{} : err;
    });
    Error err = reduceWriteQuorumErrs(ctx, errs, objectIgnoredErrors, writeQuorum);
    if (err == errWriteQuorum) undoRename(disks, srcBucket, srcEntry, dstBucket, dstEntry, isDir, errs);
    return {evalDisks(disks, errs), err, errs};
}

void undoRename(const StorageDisks& disks, const std::string& srcBucket, const std::string& srcEntry,
                const std::string& dstBucket, const std::string& dstEntry, bool isDir,
                const std::vector<Error>& errs) {
    const std::string src = isDir ? asDirEntry(srcEntry) : srcEntry;
    const std::string dst = isDir ? asDirEntry(dstEntry) : dstEntry;
    // An undo is best effort: its results are dropped.
    forEachDisk(evalDisks(disks, errs),
                [&](size_t, StorageAPI& disk) { return disk.RenameFile(dstBucket, dst, srcBucket, src); });
}

RenameResult renameXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& srcBucket,
                              const std::string& srcEntry, const std::string& dstBucket,
                              const std::string& dstEntry, int writeQuorum) {
    return rename(ctx, disks, srcBucket, pathJoin(srcEntry, xlJSONFileName), dstBucket,
                  pathJoin(dstEntry, xlJSONFileName), false, writeQuorum, {errFileNotFound});
}

Error xlObjects::deleteObject(const Context& ctx, const std::string& volume, const std::string& object,
                              int writeQuorum, bool isDir) const {
    std::string tmpObj = mustGetUUID();
    StorageDisks disks;
    if (volume == systemTmpVolume) {
        tmpObj = object;
        disks = getDisks();
    } else {
        std::vector<Error> ignored{errFileNotFound};
        if (isDir) ignored.push_back(errFileAccessDenied);
        auto r = rename(ctx, getDisks(), volume, object, tmpVolume, tmpObj, true, writeQuorum, ignored);
        if (r.err) return toObjectErr(r.err, volume, object);
        disks = std::move(r.disks);
    }

    const std::vector<Error> errs = forEachDisk(disks, [&](size_t, StorageAPI& disk) {
        Error err = isDir ? disk.DeleteFile(tmpVolume, tmpObj) : cleanupDir(ctx, disk, tmpVolume, tmpObj);
        return err == errVolumeNotFound ? Error{} : err;
    });
    return reduceWriteQuorumErrs(ctx, errs, objectIgnoredErrors, writeQuorum);
}

}  // namespace vorex
