// The read side of the FS object layer: the ranged reader of GET and copy
// sources, the read into a writer, and the object information read from the
// data file and its optional metadata file.
#include <algorithm>
#include <memory>

#include "base/bytes_reader.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/fs/fs_helpers.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/dynamic_timeout.h"
#include "pkg/mimedb/db.h"

namespace vorex {

namespace {

// The ETag that makes GetObject skip its comparison: what an object without
// metadata reports.
constexpr std::string_view defaultETag = "00000000000000000000000000000000-1";
constexpr int64_t readBufferSize = 1 << 20;

}  // namespace

fsMetaV1 defaultFsJSON(const std::string& object) {
    fsMetaV1 m;
    m.Version = std::string(fsMetaVersion);
    m.Meta["etag"] = std::string(defaultETag);
    m.Meta["content-type"] = mimedb::TypeByExtension(PathExt(object));
    return m;
}

bool FSObjects::isObjectDir(const std::string& bucket, const std::string& object) const {
    auto entries = readDirN(dataPath(bucket, object), 1);
    return entries.ok() && entries->empty();
}

Result<ObjectInfo> FSObjects::getObjectInfo(const Context& ctx, const std::string& bucket,
                                            const std::string& object) {
    if (HasSuffix(object, "/")) {
        const std::string dir = dataPath(bucket, object);
        if (!fsIsDir(ctx, dir)) return errFileNotFound;
        auto fi = fsStatDir(ctx, dir);
        if (!fi.ok()) return fi.err();
        return fsMetaV1{}.ToObjectInfo(bucket, object, &*fi);
    }

    const std::string fsMetaPath = metaPath(bucket, object);
    // A metadata file whose status is the one it had when it was read before
    // holds what it held then: its information is taken from memory.
    std::optional<FileStat> metaStat;
    if (metaMemo_.enabled()) {
        if (auto st = rwPool.Stat(fsMetaPath); st.ok() && st->IsRegular()) {
            if (auto known = metaMemo_.find(fsMetaPath, identityOf(*st))) {
                auto fi = fsStatFile(ctx, dataPath(bucket, object));
                if (!fi.ok()) return fi.err();
                setObjectFileInfo(*known, &*fi);
                return std::move(*known);
            }
            metaStat = *st;
        }
    }

    fsMetaV1 meta;
    bool read = false;
    auto rlk = rwPool.Open(fsMetaPath);
    if (rlk.ok()) {
        auto n = meta.ReadFrom(ctx, (*rlk)->File());
        ignoreError(rwPool.Close(fsMetaPath), "only a path-length error, which Open would have given");
        read = n.ok();
        // Empty, not JSON or of a version not accepted: the object still is.
        if (!read) meta = defaultFsJSON(object);
    } else if (rlk.err() == errFileNotFound) {
        meta = defaultFsJSON(object);
    } else {
        logger::LogIf(ctx, rlk.err());
        return rlk.err();
    }

    auto fi = fsStatFile(ctx, dataPath(bucket, object));
    if (!fi.ok()) return fi.err();
    ObjectInfo oi = meta.ToObjectInfo(bucket, object, &*fi);
    // The status was taken before the read: the record read is that state's
    // or a later one's, and a later one has another status.
    if (metaStat) {
        if (read) {
            ObjectInfo kept = oi;
            setObjectFileInfo(kept, nullptr);
            metaMemo_.remember(fsMetaPath, *metaStat, kept);
        } else {
            metaMemo_.forget(fsMetaPath);
        }
    }
    return oi;
}

Result<ObjectInfo> FSObjects::getObjectInfoWithLock(const Context& ctx, const std::string& bucket,
                                                    const std::string& object) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    if (Error err = checkFSObjectName(bucket, object)) return err;
    // The bucket folder is asked about only when the object is not found
    // (a found object's file lies in it), to tell a missing bucket apart.
    if (HasSuffix(object, "/") && !isObjectDir(bucket, object)) {
        if (auto st = statBucketDir(ctx, bucket); !st.ok()) return st.err();
        return errFileNotFound;
    }
    auto oi = getObjectInfo(ctx, bucket, object);
    if (!oi.ok()) {
        if (auto st = statBucketDir(ctx, bucket); !st.ok()) return st.err();
    }
    return oi;
}

Result<ObjectInfo> FSObjects::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                            const std::string& object, const ObjectOptions&) {
    auto oi = getObjectInfoWithLock(ctx, bucket, object);
    if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);
    return oi;
}

Result<std::string> FSObjects::getObjectETag(const Context& ctx, const std::string& bucket,
                                             const std::string& object) {
    const std::string fsMetaPath = metaPath(bucket, object);
    auto rlk = rwPool.Open(fsMetaPath);
    if (!rlk.ok()) {
        if (rlk.err() == errFileNotFound) return std::string();
        logger::LogIf(ctx, rlk.err());
        return toObjectErr(rlk.err(), bucket, object);
    }
    auto release = makeScopeGuard([&] { ignoreError(rwPool.Close(fsMetaPath), "only a path-length error"); });
    auto st = (*rlk)->File().Stat();
    if (!st.ok()) {
        logger::LogIf(ctx, st.err());
        return toObjectErr(st.err(), bucket, object);
    }
    // Left empty by an interrupted upload.
    if (st->Size == 0) return std::string();
    auto data = readWhole((*rlk)->File());
    if (!data.ok()) {
        logger::LogIf(ctx, data.err());
        return toObjectErr(data.err(), bucket, object);
    }
    fsMetaV1 record = decodeFSMeta(*data);
    if (!record.IsValid()) {
        logger::LogIf(ctx, errCorruptedFormat);
        return errCorruptedFormat;
    }
    auto& meta = record.Meta;
    if (auto it = meta.find("md5Sum"); it != meta.end()) return it->second;
    return meta["etag"];
}

Result<std::unique_ptr<GetObjectReader>> FSObjects::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object,
                                                                   const HTTPRangeSpec* rs, const http::Header& h,
                                                                   LockType lockType, const ObjectOptions& opts) {
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    if (Error err = checkFSObjectName(bucket, object)) return err;

    std::function<void()> nsUnlocker = [] {};
    if (lockType == LockType::readLock || lockType == LockType::writeLock) {
        std::shared_ptr<RWLocker> lk = nsMutex->NewNSLock(ctx, bucket, object);
        if (lockType == LockType::writeLock) {
            if (Error err = lk->GetLock(objectLockTimeout)) {
                logger::LogIf(ctx, err);
                return err;
            }
            nsUnlocker = [lk] { lk->Unlock(); };
        } else {
            if (Error err = lk->GetRLock(objectLockTimeout)) {
                logger::LogIf(ctx, err);
                return err;
            }
            nsUnlocker = [lk] { lk->RUnlock(); };
        }
    }
    // A read lock is held while the object is chosen: its metadata read and
    // its data file opened. The open handle keeps that data, whatever is
    // renamed over the name later, so the stream needs no lock. A write
    // lock stays with the reader.
    auto unlock = makeScopeGuard([&] { nsUnlocker(); });

    // The metadata file stays shared-locked until the data file is open, so
    // that a writer of this object (in this process or another) cannot
    // commit between the two.
    std::function<void()> rwPoolUnlocker = [] {};
    auto releaseMeta = makeScopeGuard([&] { rwPoolUnlocker(); });
    if (bucket != systemMetaBucket && lockType != LockType::noLock && !HasSuffix(object, "/")) {
        const std::string fsMetaPath = metaPath(bucket, object);
        auto rlk = rwPool.Open(fsMetaPath);
        if (rlk.ok()) {
            rwPoolUnlocker = [this, fsMetaPath] {
                ignoreError(rwPool.Close(fsMetaPath), "only a path-length error, which Open would have given");
            };
        } else if (rlk.err() != errFileNotFound) {
            logger::LogIf(ctx, rlk.err());
            return toObjectErr(rlk.err(), bucket, object);
        }
    }

    auto oi = getObjectInfo(ctx, bucket, object);
    if (!oi.ok()) {
        // As in getObjectInfoWithLock: a missing bucket is told apart only now.
        if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
        return toObjectErr(oi.err(), bucket, object);
    }

    if (HasSuffix(object, "/")) {
        return NewGetObjectReaderFromReader(std::make_unique<io::BytesReader>(), *oi, opts.CheckCopyPrecondFn, {});
    }

    auto objReader = NewGetObjectReader(rs, *oi, opts.CheckCopyPrecondFn, {});
    if (objReader.err) return objReader.err;

    auto opened = fsOpenFile(ctx, dataPath(bucket, object), objReader.offset);
    if (!opened.ok()) return toObjectErr(opened.err(), bucket, object);
    const int64_t size = opened->size;
    if (objReader.offset > size || objReader.offset + objReader.length > size) {
        Error err = InvalidRange(objReader.offset, objReader.length, size);
        logger::LogIf(ctx, err);
        ignoreError(opened->file->Close(), "a read-only file");
        return err;
    }
    rwPoolUnlocker();
    rwPoolUnlocker = [] {};
    CleanUpFns cleanUps;
    if (lockType == LockType::writeLock) {
        cleanUps.push_back(std::move(nsUnlocker));
        nsUnlocker = [] {};
    } else {
        nsUnlocker();
        nsUnlocker = [] {};
    }
    std::shared_ptr<io::ReadCloser> rc = io::LimitReadCloser(std::move(opened->file), objReader.length);
    cleanUps.push_back([rc] { ignoreError(rc->Close(), "a read-only file; a second close is harmless"); });
    return objReader.fn(rc, h, opts.CheckCopyPrecondFn, std::move(cleanUps));
}

Error FSObjects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                           const ObjectOptions&) {
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    if (Error err = checkFSObjectName(bucket, object)) return err;
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetRLock(objectLockTimeout)) {
        logger::LogIf(ctx, err);
        return err;
    }
    bool locked = true;
    auto unlock = makeScopeGuard([&] {
        if (locked) lk->RUnlock();
    });
    // Released once the data file is open: its handle keeps the data.
    return getObject(ctx, bucket, object, startOffset, length, &writer, etag, [&] {
        lk->RUnlock();
        locked = false;
    });
}

Error FSObjects::getObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t offset, int64_t length, io::Writer* writer, const std::string& etag,
                           const std::function<void()>& onOpened) {
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    if (offset < 0 || writer == nullptr) {
        logger::LogIf(ctx, errUnexpected);
        return toObjectErr(errUnexpected, bucket, object);
    }
    if (HasSuffix(object, "/")) {
        auto w = writer->Write({});
        logger::LogIf(ctx, w.err);
        return toObjectErr(w.err, bucket, object);
    }

    std::optional<ScopeGuard<std::function<void()>>> release;
    if (bucket != systemMetaBucket) {
        const std::string fsMetaPath = metaPath(bucket, object);
        auto rlk = rwPool.Open(fsMetaPath);
        if (rlk.ok()) {
            release.emplace(std::function<void()>([this, fsMetaPath] {
                ignoreError(rwPool.Close(fsMetaPath), "only a path-length error");
            }));
        } else if (rlk.err() != errFileNotFound) {
            logger::LogIf(ctx, rlk.err());
            return toObjectErr(rlk.err(), bucket, object);
        }
    }

    if (!etag.empty() && etag != defaultETag) {
        auto stored = getObjectETag(ctx, bucket, object);
        if (!stored.ok()) return toObjectErr(stored.err(), bucket, object);
        if (*stored != etag) {
            Error err = InvalidETag();
            logger::LogIf(ctx, err);
            return err;
        }
    }

    auto opened = fsOpenFile(ctx, dataPath(bucket, object), offset);
    if (!opened.ok()) return toObjectErr(opened.err(), bucket, object);
    const int64_t size = opened->size;
    if (length < 0) length = size - offset;
    if (offset > size || offset + length > size) {
        Error err = InvalidRange(offset, length, size);
        logger::LogIf(ctx, err);
        return err;
    }
    release.reset();
    if (onOpened) onOpened();
    // One buffer, never larger than what is copied; left uninitialised, as
    // every byte of it is read into before it is written out.
    const size_t bufSize = size_t(std::clamp<int64_t>(length, 1, readBufferSize));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    io::LimitedReader src(*opened->file, length);
    io::CopyResult c = io::CopyBuffer(*writer, src, std::span<uint8_t>(buf.get(), bufSize));
    // A reader that went away while we wrote is not our failure.
    if (c.err && c.err != io::ErrClosedPipe) return toObjectErr(c.err, bucket, object);
    return {};
}

}  // namespace vorex
