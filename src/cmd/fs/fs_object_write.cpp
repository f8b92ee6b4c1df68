// The write side of the FS object layer: uploads of whole objects, copies,
// and deletions. Data goes to a fresh file of this process's temporary
// directory and moves into place by one rename, so a reader opens either the
// old or the complete new data file; only then are the object's write lock
// and the lock of its metadata file taken, for the rename and the rewrite of
// the metadata.
#include <memory>
#include <optional>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/fs/fs_helpers.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

constexpr int64_t writeBufferSize = 1 << 20;

}  // namespace

Result<ObjectInfo> FSObjects::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        PutObjReader& data, const ObjectOptions& opts) {
    if (Error err = checkPutObjectArgs(ctx, bucket, object, *this, data.Size())) return err;
    if (Error err = checkFSObjectName(bucket, object)) return err;
    return putObject(ctx, bucket, object, data, opts, true);
}

bool FSObjects::parentDirIsObject(const Context& ctx, const std::string& bucket, const std::string& parent) const {
    for (std::string p = parent; p != "." && p != "/"; p = PathDir(p)) {
        if (fsIsFile(ctx, pathJoin(fsPath, bucket, p))) return true;
    }
    return false;
}

Result<ObjectInfo> FSObjects::putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        PutObjReader& data, const ObjectOptions& opts, bool lockCommit) {
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    fsMetaV1 fsMeta;
    fsMeta.Version = std::string(fsMetaVersion);
    fsMeta.Meta = opts.UserDefined;  // a copy: the caller's map stays as it was
    const int64_t size = data.Size();
    const std::string fsObjPath = dataPath(bucket, object);

    // The object's write lock, taken for the commit only: the body is read
    // first, with no lock held, so that neither readers of the object nor
    // listings of its bucket wait for a slow client.
    std::unique_ptr<RWLocker> lk;
    auto unlock = makeScopeGuard([&] {
        if (lk) lk->Unlock();
    });
    auto lockForCommit = [&]() -> Error {
        if (!lockCommit) return {};
        auto l = nsMutex->NewNSLock(ctx, bucket, object);
        if (Error err = l->GetLock(objectLockTimeout)) {
            logger::LogIf(ctx, err);
            return err;
        }
        lk = std::move(l);
        return {};
    };

    if (size == 0 && HasSuffix(object, "/")) {
        if (Error err = lockForCommit()) return err;
        // The user metadata of a directory object is not kept.
        if (parentDirIsObject(ctx, bucket, PathDir(object))) return toObjectErr(errParentIsFile, bucket, object);
        if (Error err = mkdirAll(fsObjPath, 0777)) {
            logger::LogIf(ctx, err);
            return toObjectErr(err, bucket, object);
        }
        auto fi = fsStatDir(ctx, fsObjPath);
        if (!fi.ok()) return toObjectErr(fi.err(), bucket, object);
        return fsMeta.ToObjectInfo(bucket, object, &*fi);
    }

    if (parentDirIsObject(ctx, bucket, PathDir(object))) return toObjectErr(errParentIsFile, bucket, object);
    // "k" and "k/" are one path here: the directory object is never replaced by the name without "/".
    if (fsIsDir(ctx, fsObjPath)) return ObjectExistsAsDirectory(bucket, object);
    if (size < -1) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }

    // Whatever way the call ends, these run in this order: the temporary
    // file goes, the metadata file goes when the upload failed (unless it
    // still describes the old data, which is still in place), its lock goes.
    const std::string fsMetaPath = metaPath(bucket, object);
    std::unique_ptr<LockedFile> wlk;
    bool metaExisted = false;
    bool renamed = false;
    Error failure;
    std::string tmpPath;
    auto cleanup = makeScopeGuard([&] {
        if (!tmpPath.empty()) ignoreError(fsRemoveFile(ctx, tmpPath), "logged by the helper; nothing else to do");
        if (wlk) {
            if (failure && (!metaExisted || renamed)) {
                ignoreError(fsDeleteFile(ctx, pathJoin(fsPath, systemMetaBucket, bucketConfigPrefix), fsMetaPath),
                            "logged by the helper; the object then reads with default metadata");
            }
            ignoreError(wlk->Close(), "the lock goes with the file either way");
        }
    });
    auto fail = [&](Error err) -> Result<ObjectInfo> {
        failure = err ? err : errUnexpected;
        return failure;
    };

    // A name of its own for every upload: the file is created exclusively.
    const std::string tmp = pathJoin(fsPath, systemTmpVolume, fsUUID, mustGetUUID());
    // Left uninitialised: every byte is read into before it is written out.
    const size_t bufSize = size_t(size > 0 && size < writeBufferSize ? size : writeBufferSize);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    tmpPath = tmp;
    auto written = fsCreateFile(ctx, tmp, &data, std::span<uint8_t>(buf.get(), bufSize), size);
    if (!written.ok()) return fail(toObjectErr(written.err(), bucket, object));
    if (!opts_.keepCopies || fsMeta.Meta["etag"].empty()) fsMeta.Meta["etag"] = data.MD5CurrentHexString();
    if (*written < size) return fail(IncompleteBody());

    // The commit: the namespace lock, then the metadata file's lock (which
    // waits only for readers' brief shared locks), the rename and the new
    // metadata.
    if (Error err = lockForCommit()) return fail(err);
    if (bucket != systemMetaBucket) {
        auto f = rwPool.Create(fsMetaPath);
        if (!f.ok()) {
            logger::LogIf(ctx, f.err());
            return fail(toObjectErr(f.err(), bucket, object));
        }
        wlk = std::move(*f);
        // An empty file holds no metadata: as good as made by this upload.
        auto st = wlk->Stat();
        metaExisted = st.ok() && st->Size > 0;
    }

    if (wormEnabled.load() && !opts_.keepCopies && fsStatFile(ctx, fsObjPath).ok()) return fail(ObjectAlreadyExists(bucket, object));

    if (Error err = fsRenameFile(ctx, tmp, fsObjPath)) return fail(toObjectErr(err, bucket, object));
    renamed = true;
    tmpPath.clear();  // nothing is left to remove

    if (wlk) {
        if (auto n = fsMeta.WriteTo(*wlk); !n.ok()) return fail(toObjectErr(n.err(), bucket, object));
    }
    auto fi = fsStatFile(ctx, fsObjPath);
    if (!fi.ok()) return fail(toObjectErr(fi.err(), bucket, object));
    return fsMeta.ToObjectInfo(bucket, object, &*fi);
}

Result<ObjectInfo> FSObjects::CopyObject(const Context& ctx, const std::string& srcBucket,
                                         const std::string& srcObject, const std::string& destBucket,
                                         const std::string& destObject, ObjectInfo& srcInfo,
                                         const ObjectOptions& /*srcOpts*/, const ObjectOptions& dstOpts) {
    // The copy handler checked the names through its reads; a copy onto
    // itself joins the source name without any other check, so again here.
    for (const auto& [b, o] : {std::pair{&srcBucket, &srcObject}, std::pair{&destBucket, &destObject}}) {
        if (Error err = checkFSObjectName(*b, *o)) return err;
        if (hasBadPathComponent(*o)) return ObjectNameInvalid(*b, *o);
    }
    const bool cpSrcDstSame = pathJoin(srcBucket, srcObject) == pathJoin(destBucket, destObject);
    if (auto st = statBucketDir(ctx, srcBucket); !st.ok()) return toObjectErr(st.err(), srcBucket);

    if (cpSrcDstSame && srcInfo.metadataOnly) {
        auto f = rwPool.Write(metaPath(srcBucket, srcObject));
        if (!f.ok()) {
            logger::LogIf(ctx, f.err());
            return toObjectErr(f.err(), srcBucket, srcObject);
        }
        std::unique_ptr<LockedFile> wlk = std::move(*f);
        auto closeMeta = makeScopeGuard([&] { ignoreError(wlk->Close(), "the lock goes with the file either way"); });
        fsMetaV1 fsMeta;
        if (!fsMeta.ReadFrom(ctx, *wlk).ok()) fsMeta = defaultFsJSON(srcObject);
        fsMeta.Meta = srcInfo.UserDefined;
        fsMeta.Meta["etag"] = srcInfo.ETag;
        if (auto n = fsMeta.WriteTo(*wlk); !n.ok()) return toObjectErr(n.err(), srcBucket, srcObject);
        auto fi = fsStatFile(ctx, dataPath(srcBucket, srcObject));
        if (!fi.ok()) return toObjectErr(fi.err(), srcBucket, srcObject);
        return fsMeta.ToObjectInfo(srcBucket, srcObject, &*fi);
    }

    if (!srcInfo.PutObjReader) return errInvalidArguments;
    if (Error err = checkPutObjectArgs(ctx, destBucket, destObject, *this, srcInfo.PutObjReader->Size())) {
        return err;
    }
    ObjectOptions opts;
    opts.ServerSideEncryption = dstOpts.ServerSideEncryption;
    opts.UserDefined = srcInfo.UserDefined;
    // The destination's write lock is taken for the commit, and only when
    // the copy is not onto itself.
    auto oi = putObject(ctx, destBucket, destObject, *srcInfo.PutObjReader, opts, !cpSrcDstSame);
    if (!oi.ok()) return toObjectErr(oi.err(), destBucket, destObject);
    return oi;
}

Error FSObjects::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetLock(operationLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    if (Error err = checkFSObjectName(bucket, object)) return err;
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    // "k" and "k/" are one path here: each name deletes only its own kind.
    const std::string objPath = dataPath(bucket, object);
    if (HasSuffix(object, "/") ? !fsIsDir(ctx, objPath) : !fsIsFile(ctx, objPath)) {
        return toObjectErr(errFileNotFound, bucket, object);
    }

    const std::string fsMetaPath = metaPath(bucket, object);
    std::unique_ptr<LockedFile> wlk;
    auto closeMeta = makeScopeGuard([&] {
        if (wlk) ignoreError(wlk->Close(), "the lock goes with the file either way");
    });
    if (bucket != systemMetaBucket) {
        auto f = rwPool.Write(fsMetaPath);
        if (f.ok()) {
            wlk = std::move(*f);
        } else if (f.err() != errFileNotFound) {
            logger::LogIf(ctx, f.err());
            return toObjectErr(f.err(), bucket, object);
        }
    }
    if (Error err = fsDeleteFile(ctx, pathJoin(fsPath, bucket), dataPath(bucket, object))) {
        return toObjectErr(err, bucket, object);
    }
    if (bucket != systemMetaBucket) {
        Error err = fsDeleteFile(ctx, pathJoin(fsPath, systemMetaBucket), fsMetaPath);
        if (err && err != errFileNotFound) return toObjectErr(err, bucket, object);
    }
    return {};
}

DeleteObjectsResult FSObjects::DeleteObjects(const Context& ctx, const std::string& bucket,
                                             const std::vector<std::string>& objects) {
    DeleteObjectsResult out;
    out.errs.reserve(objects.size());
    for (const auto& object : objects) out.errs.push_back(DeleteObject(ctx, bucket, object));
    return out;
}

}  // namespace vorex
