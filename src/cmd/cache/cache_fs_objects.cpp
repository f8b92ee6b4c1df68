/*
 * Keeps cached copies on one drive directory by passing the storage work to `fs` and adding what a
 * cache needs around it. A write passes the fill-level checks in Put before PutObject; a drive
 * found too full wakes the purge task, which removes entries by last access time through the same
 * Delete that requests use. A read goes through Get, which hashes the file first, or through
 * openCopy, which tries a held descriptor, then a remembered record, then the locks. PutObject,
 * Delete and moveBucketToTrash drop held descriptors around their change. Removed buckets are
 * renamed into the trash and emptied later by a second task.
 */
#include "cmd/cache/cache_fs_objects.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/cache/cache_control.h"
#include "cmd/config/config_settings.h"
#include "cmd/fs/file_lock.h"
#include "cmd/fs/fs_helpers.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/dynamic_timeout.h"

namespace vorex {

namespace {

// 1 MiB per read, so hashing a copy takes the same memory whatever its size.
constexpr size_t verifyBufferSize = 1 << 20;

// Looks only at the shape: exactly 32 hexadecimal digits of either case. An ETag with anything
// added to the digits, such as a "-2" suffix, has another length and is not taken for a digest of
// the data.
bool isMD5Hex(std::string_view etag) {
    if (etag.size() != 32) return false;
    for (char c : etag) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The MD5 of the whole file at `path`, in lower-case hexadecimal.
Result<std::string> fileMD5Hex(const std::string& path) {
    auto fd = osFS().Open(path, O_RDONLY, 0);
    if (!fd.ok()) return fd.err();
    OSFile f(osFS(), *fd, path);
    auto h = NewMD5();
    std::vector<uint8_t> buf(verifyBufferSize);
    for (;;) {
        auto r = f.Read(buf);
        // The bytes are hashed before the error is looked at, because a read may hand over its
        // last bytes together with the end-of-file mark. Testing r.err first could leave the tail
        // out of the digest.
        h->Write(std::span<const uint8_t>(buf.data(), r.n));
        if (r.err == io::ErrEOF) break;
        if (r.err) return r.err;
    }
    return HexEncode(h->Sum());
}

}  // namespace

Error fsRenameDir(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty()) return errInvalidArguments;
    if (Error err = checkPathLength(source)) return err;
    if (Error err = checkPathLength(target)) return err;
    // Stat follows a symbolic link at `source`, while the test of `target` below uses Lstat, so
    // even a dangling link there counts as an existing target. Only ENOENT becomes
    // errVolumeNotFound, which moveBucketToTrash relies on to tell a missing metadata folder from
    // a real failure.
    if (auto st = osFS().Stat(source); !st.ok()) {
        return errnoOf(st.err()) == ENOENT ? errVolumeNotFound : st.err();
    }
    // rename(2) would replace an empty directory of that name.
    if (osFS().Lstat(target).ok()) return errVolumeExists;
    return osFS().Rename(source, target);
}

// The meta volume comes first, since the backend is built on the same `uuid` and the trash folder
// lies inside `.vorex.sys`. A failure at either step returns before the backend exists, so no
// cleaner is left running.
Result<std::shared_ptr<cacheFSObjects>> newCacheFSObjects(const std::string& dir, int expiry,
                                                          int maxDiskUsagePct, cacheDriveOptions opts) {
    const std::string uuid = mustGetUUID();
    if (Error err = initMetaVolumeFS(dir, uuid)) {
        return Error::New(fmt::format("Unable to initialize '.vorex.sys' meta volume, {}", err.Message()));
    }
    if (Error err = mkdirAll(pathJoin(dir, cacheTrashDir), 0777)) return err;
    // Only 0 asks for a default. With defaultExpiryDays at -1 the configured cacheExpiryDays is
    // taken; with 5 the expiry becomes 5 days; an expiry of 30 given by the caller stays 30.
    if (expiry == 0) expiry = opts.defaultExpiryDays >= 0 ? opts.defaultExpiryDays : cacheExpiryDays.load();

    FSObjectsOptions fo;
    fo.clock = opts.clock;
    fo.serviceDone = opts.serviceDone;
    // No usage crawl: the fill level comes from the file-system statistics.
    fo.isMountPoint = [](const std::string&) { return true; };
    fo.metaJSONFile = std::string(cacheMetaJSONFile);
    fo.keepCopies = true;
    fo.metaSettleTime = opts.metaSettleTime;
    fo.metaSettleNow = opts.metaSettleNow;
    auto fs = std::make_shared<FSObjects>(dir, uuid, nullptr, std::move(fo));
    fs->startMultipartCleaner();
    // `opts` is moved only here, which is why the fields above are copied out of it and not moved.
    return std::make_shared<cacheFSObjects>(std::move(fs), dir, expiry, maxDiskUsagePct, std::move(opts));
}

// Members are initialised in the order the class declares them, not in the order listed here.
// opts_ must stay declared before clock_, copyMemo_ and copyFiles_: they read it, and by then the
// parameter has been moved from.
cacheFSObjects::cacheFSObjects(std::shared_ptr<FSObjects> fs_, std::string dir_, int expiry_,
                               int maxDiskUsagePct_, cacheDriveOptions opts)
    : fs(std::move(fs_)),
      dir(std::move(dir_)),
      expiry(expiry_),
      maxDiskUsagePct(maxDiskUsagePct_),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : realClock()),
      copyMemo_(opts_.metaSettleTime, opts_.metaSettleNow),
      copyFiles_(cacheCopyFiles::limits{opts_.copyFileSlots, opts_.copyFileMaxSize, opts_.metaSettleTime,
                                        opts_.metaSettleNow, opts_.copyFileBudget}) {}

// Closing stopCh_ wakes a task that waits in pause or for a purge wake-up, and makes stopped()
// true for one that is working. The wait must follow, because both tasks use `this`. A purge pass
// under way is not cut short, so destruction can take as long as the rest of that pass.
cacheFSObjects::~cacheFSObjects() {
    stopCh_->Close();
    tasks_.Wait();
}

// ---- fill level ------------------------------------------------------------------

std::optional<disk::Info> cacheFSObjects::usage(const Context& ctx) const {
    // The callers subtract Free from Total and divide by Total in unsigned arithmetic. Refusing a
    // total of 0 and a Free above Total here spares each of them a division by zero or a
    // difference that wraps around to a huge number.
    auto di = opts_.diskInfo ? opts_.diskInfo(dir) : getDiskInfo(dir);
    Error err = di.err();
    // A total of 0 (or less free than nothing used) leaves no fill level to
    // compute: such a drive takes nothing.
    if (!err && (di->Total == 0 || di->Free > di->Total)) {
        err = Error::New(fmt::format("drive reports {} bytes free of {}", di->Free, di->Total));
    }
    if (err) {
        logger::LogIf(logger::WithTag(ctx, "cachePath", dir), err);
        return std::nullopt;
    }
    return *di;
}

// The low watermark is 80 percent of the maximum: with maxDiskUsagePct 80 it is 80 * 80 / 100 =
// 64, so a use of 63 is low and 64 is not. The purge works down to this mark, while writes are
// refused for fullness only near the maximum. The gap keeps the two from alternating around a
// single value.
bool cacheFSObjects::diskUsageLow(const Context& ctx) const {
    auto di = usage(ctx);
    if (!di) return false;
    const uint64_t pct = (di->Total - di->Free) * 100 / di->Total;
    return pct < uint64_t(maxDiskUsagePct) * 80 / 100;
}

// The division truncates, so the use must reach the next whole percent to count as high. With a
// maximum of 80 and a total of 1000 bytes, 809 used gives 80 and is not high; 810 gives 81 and is.
bool cacheFSObjects::diskUsageHigh(const Context& ctx) const {
    auto di = usage(ctx);
    if (!di) return true;
    return (di->Total - di->Free) * 100 / di->Total > uint64_t(maxDiskUsagePct);
}

// The result after the write must stay strictly below the maximum. With a total of 1000, 300 free
// and a maximum of 80, 99 more bytes give 79 and fit, while 100 give 80 and do not. At exactly the
// maximum the drive is thus not yet high, but takes no further write.
bool cacheFSObjects::diskAvailable(const Context& ctx, int64_t size) const {
    auto di = usage(ctx);
    if (!di) return false;
    const uint64_t extra = size > 0 ? uint64_t(size) : 0;
    return (di->Total - di->Free + extra) * 100 / di->Total < uint64_t(maxDiskUsagePct);
}

bool cacheFSObjects::IsOnline() const {
    std::shared_lock l(onlineMutex);
    return online;
}

// The flag's lock is released before the descriptors are dropped, so callers of IsOnline do not
// wait for that work.
void cacheFSObjects::setOnline(bool v) {
    {
        std::unique_lock l(onlineMutex);
        online = v;
    }
    // A drive that failed keeps no descriptors of its files.
    if (!v) copyFiles_.forgetAll();
}

// ---- objects -----------------------------------------------------------------------

namespace {

// Makes the bucket on the drive when the drive does not have it yet.
Error ensureBucket(const Context& ctx, FSObjects& fs, const std::string& bucket) {
    // Any failure of the lookup, not just a missing bucket, leads to an attempt to make it; the
    // error of that attempt is the one the caller sees.
    if (fs.GetBucketInfo(ctx, bucket).ok()) return {};
    Error err = fs.MakeBucketWithLocation(ctx, bucket, "");
    if (err && err.As<BucketExists>()) return {};  // made by a concurrent write
    return err;
}

}  // namespace

// The two refusals differ: a drive already above the maximum wakes the purge, while an object that
// merely does not fit is turned away without doing so. Both checks come before the bucket is made,
// so a refused write leaves nothing on the drive.
Error cacheFSObjects::Put(const Context& ctx, const std::string& bucket, const std::string& object,
                          PutObjReader& data, const ObjectOptions& opts) {
    if (diskUsageHigh(ctx)) {
        wakePurge();
        return errDiskFull;
    }
    if (!diskAvailable(ctx, data.Size())) return errDiskFull;
    if (Error err = ensureBucket(ctx, *fs, bucket)) return err;
    auto oi = PutObject(ctx, bucket, object, data, opts);
    if (!oi.ok() && IsOfflineDiskError(oi.err())) setOnline(false);
    return oi.err();
}

Result<ObjectInfo> cacheFSObjects::PutObject(const Context& ctx, const std::string& bucket,
                                             const std::string& object, PutObjReader& data,
                                             const ObjectOptions& opts) {
    // The FS write with this drive's settings: its own lock map, "cache.json",
    // a given "etag" kept. The old copy's descriptor goes before and after
    // the commit: none opened meanwhile is kept.
    forgetCopy(bucket, object);
    auto oi = fs->PutObject(ctx, bucket, object, data, opts);
    // Runs after a failed write as well. Dropping a descriptor that was still good costs only a
    // fresh open on the next read.
    forgetCopy(bucket, object);
    return oi;
}

Error cacheFSObjects::Get(const Context& ctx, const std::string& bucket, const std::string& object,
                          int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                          const ObjectOptions& opts) {
    auto oi = fs->GetObjectInfo(ctx, bucket, object, opts);
    if (!oi.ok()) return oi.err();
    // The whole file is hashed even when a short range is asked for, since the digest covers the
    // complete data. Directories and ETags of another form go straight to the read below. A file
    // that cannot be opened or read has no sum and is handled like a mismatch.
    if (!oi->IsDir && isMD5Hex(oi->ETag)) {
        auto sum = fileMD5Hex(fs->dataPath(bucket, object));
        if (!sum.ok() || *sum != ToLower(oi->ETag)) {
            // A torn or damaged copy is dropped: the next read fills the cache afresh.
            logger::LogIf(logger::WithTag(ctx, "cachePath", dir),
                          Error::New(fmt::format("cached copy of {} does not match its ETag; removed",
                                                 pathJoin(bucket, object))));
            ignoreError(Delete(ctx, bucket, object), "a copy left behind is checked again on its next read");
            return ObjectNotFound(bucket, object);
        }
    }
    return fs->GetObject(ctx, bucket, object, startOffset, length, writer, etag, opts);
}

Result<std::unique_ptr<GetObjectReader>> cacheFSObjects::openCopy(const Context& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& object,
                                                                  const HTTPRangeSpec* rs,
                                                                  const ObjectOptions& opts) {
    // Directory objects, the meta bucket and names the general read refuses
    // (and logs) are its own.
    if (bucket == systemMetaBucket || HasSuffix(object, "/") || !IsValidBucketName(bucket) ||
        object.empty() || !IsValidObjectPrefix(object) || checkFSObjectName(bucket, object)) {
        return errInvalidArguments;
    }
    const std::string dataFile = fs->dataPath(bucket, object);
    std::shared_ptr<const cacheCopyFile> copy;
    FileStat dataStat;

    // A copy served lately is still open: its status, and one pread per
    // piece, is all a hit costs.
    copy = copyFiles_.find(dataFile, dataStat);

    if (!copy) {
        // Taken before the data file is opened and handed to keep() below, so that a forgetCopy
        // running between the two can be noticed. Reading the epoch after the open would hide such
        // a change and could keep the descriptor of a replaced file.
        const uint64_t epoch = copyFiles_.epoch();
        std::unique_ptr<OSFile> data;
        std::optional<ObjectInfo> info;
        // A copy's metadata file is only ever rewritten together with a new
        // data file put in place by a rename, so a data file with the status
        // it had when it was opened under its metadata file's lock before
        // still comes with the metadata read then: taken from memory, with
        // neither lock nor read.
        if (copyMemo_.enabled()) {
            // The status is taken from the open descriptor and not from the path, so it belongs to
            // the very file whose bytes will be served, even if a rename puts another in place
            // meanwhile. A failed open or an unknown status is not an error here: the locked way
            // below starts again and decides.
            if (auto f = OpenFile(dataFile, O_RDONLY, 0); f.ok()) {
                if (auto st = (*f)->Stat(); st.ok()) {
                    if (auto known = copyMemo_.find(dataFile, identityOf(*st))) {
                        data = std::move(*f);
                        dataStat = *st;
                        info = std::move(known);
                    }
                }
                if (!info) ignoreError((*f)->Close(), "a read-only file");
            }
        }

        if (!info) {
            // Taken once, as the general read does, and held until the data
            // file is open: no commit or removal of the copy on this drive
            // runs meanwhile. The metadata file's shared lock keeps out
            // writers of other processes.
            auto lk = fs->nsMutex->NewNSLock(ctx, bucket, object);
            // The namespace lock is taken before the metadata file's lock and let go by the guard
            // at the end of this block, so it is not held while the data is sent.
            if (Error err = lk->GetRLock(objectLockTimeout)) return err;
            auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
            auto opened = OpenFile(fs->metaPath(bucket, object), O_RDONLY, 0);
            if (!opened.ok()) return opened.err();
            LockedFile meta(std::move(*opened));
            if (Error err = meta.File().Flock(LOCK_SH)) return err;
            fsMetaV1 m;
            if (auto n = m.ReadFrom(ctx, meta); !n.ok()) return n.err();

            auto f = OpenFile(dataFile, O_RDONLY, 0);
            if (!f.ok()) return f.err();
            auto st = (*f)->Stat();
            if (!st.ok()) return st.err();
            // Checked on the open descriptor before anything is remembered, so copyMemo_ and
            // copyFiles_ never receive a directory or a special file from this path.
            if (!st->IsRegular()) return errNotRegularFile;
            // The open data file keeps the bytes chosen: writers of the copy may go on.
            ignoreError(meta.Close(), "a read-only file");
            data = std::move(*f);
            dataStat = *st;
            info = m.ToObjectInfo(bucket, object, nullptr);
            copyMemo_.remember(dataFile, *st, *info);
        }
        setObjectFileInfo(*info, nullptr);
        auto made = std::make_shared<const cacheCopyFile>(dataFile, std::move(data), dataStat,
                                                          std::make_shared<const ObjectInfo>(std::move(*info)));
        // The kept entry and this request share ownership. If the entry is refused or dropped
        // later, the request's own pointer still holds the file open until its reader is done.
        copyFiles_.keep(made, dataStat, epoch);
        copy = std::move(made);
    }

    // The shared record is const and may serve several requests at once, so each works on its own
    // copy and fills in the file status there.
    ObjectInfo oi = *copy->info;
    setObjectFileInfo(oi, &dataStat);
    // These tests run on every hit, also for a copy just kept above: holding a descriptor says
    // nothing about whether this way may serve the object.
    if (oi.IsCompressed() || !IsCacheable(oi)) return errInvalidArguments;
    OffsetLength ol = GetOffsetLength(rs, oi.Size);
    if (ol.err) return ol.err;
    if (opts.CheckCopyPrecondFn && opts.CheckCopyPrecondFn(oi, "")) return PreConditionFailed{};
    // The clean-up takes the raw pointer before `rc` is moved into the reader. The move hands over
    // ownership without moving the object, so the pointer stays good as long as the
    // GetObjectReader owns it.
    std::unique_ptr<io::ReadCloser> rc = newCacheCopyReader(std::move(copy), ol.offset, ol.length);
    CleanUpFns cleanUps{[f = rc.get()] { ignoreError(f->Close(), "lets go of the copy"); }};
    return std::make_unique<GetObjectReader>(std::move(oi), std::move(rc), std::move(cleanUps),
                                             opts.CheckCopyPrecondFn);
}

// The second forgetCopy drops a descriptor that a read opened while the deletion ran; without it
// the removed file could go on being served and its space stay in use.
Error cacheFSObjects::Delete(const Context& ctx, const std::string& bucket, const std::string& object) {
    forgetCopy(bucket, object);
    Error err = fs->DeleteObject(ctx, bucket, object);
    forgetCopy(bucket, object);
    return err;
}

// copyMemo_ needs no such call: its records are looked up by the data file's status, so a replaced
// file does not match the old record.
void cacheFSObjects::forgetCopy(const std::string& bucket, const std::string& object) {
    if (copyFiles_.enabled()) copyFiles_.forget(fs->dataPath(bucket, object));
}

// Any error counts as absent, so false does not prove that the copy is gone from the drive.
bool cacheFSObjects::Exists(const Context& ctx, const std::string& bucket, const std::string& object) {
    return fs->GetObjectInfo(ctx, bucket, object, ObjectOptions{}).ok();
}

// Uses the same fullness gate as Put, but no diskAvailable check, as no size is given here. The
// bucket is made first so that statBucketDir finds it on a drive that has not cached from this
// bucket yet.
Result<std::string> cacheFSObjects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const std::string& uploadID,
                                                       const ObjectOptions& opts) {
    if (diskUsageHigh(ctx)) {
        wakePurge();
        return errDiskFull;
    }
    if (Error err = ensureBucket(ctx, *fs, bucket)) return err;
    if (Error err = checkObjectArgs(ctx, bucket, object, *fs)) return toObjectErr(err, bucket);
    if (Error err = checkFSObjectName(bucket, object)) return err;
    if (auto st = fs->statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    return fs->newMultipartUpload(ctx, bucket, object, uploadID, opts);
}

Error cacheFSObjects::moveBucketToTrash(const Context& ctx, const std::string& bucket) {
    auto lk = fs->nsMutex->NewNSLock(ctx, bucket, "");
    if (Error err = lk->GetLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    auto bucketDir = fs->getBucketDir(ctx, bucket);
    if (!bucketDir.ok()) return toObjectErr(bucketDir.err(), bucket);
    // The bucket's copies keep their links in the trash: their descriptors
    // go before and after the move.
    const std::string heldPrefix = *bucketDir + "/";
    // The slash at the end of the prefix limits this to the one bucket: "photos/" does not match
    // the files of "photos2". The guard that follows is declared after the unlock guard and so
    // runs before it, on failure too, while the bucket is still locked.
    copyFiles_.forgetPrefix(heldPrefix);
    auto forgetHeld = makeScopeGuard([&] { copyFiles_.forgetPrefix(heldPrefix); });
    if (Error err = fsRenameDir(*bucketDir, pathJoin(dir, cacheTrashDir, bucket))) {
        logger::LogIf(ctx, err);
        return toObjectErr(err, bucket);
    }
    // The metadata folder goes under a new UUID because the bucket's own name in the trash has
    // just been taken by its data. The bucket is already out of place by now, so a failure here is
    // logged and the call still succeeds.
    Error err = fsRenameDir(pathJoin(dir, systemMetaBucket, bucketConfigPrefix, bucket),
                            pathJoin(dir, cacheTrashDir, mustGetUUID()));
    // A bucket whose objects never had metadata has no such folder.
    if (err && err != errVolumeNotFound) logger::LogIf(ctx, err);
    return {};
}

// ---- background tasks ---------------------------------------------------------------

void cacheFSObjects::wakePurge() {
    (void)purgeChan->TrySend(1);
}

// The position in `cases` is the answer: 1 is the timer, 0 the closing of stopCh_. The
// process-wide signal also yields something other than 1, so every early end reads as false.
bool cacheFSObjects::pause(Duration d) {
    Timer t = clock_.NewTimer(d);
    RecvCase<int> stop(stopCh_);
    RecvCase<Time> tick(t.C());
    SelectCase* cases[] = {&stop, &tick};
    const int idx = opts_.serviceDone ? Select(cases, *opts_.serviceDone) : Select(cases);
    return idx == 1;
}

bool cacheFSObjects::stopped() const {
    return stopCh_->IsClosed() || (opts_.serviceDone && opts_.serviceDone->IsClosed());
}

// A failed listing of one bucket ends only that bucket's loop, and a failed deletion only skips
// that entry; neither counts as removed. If nothing could be listed or deleted the result is
// therefore 0, which makes purge() pause instead of going on at once.
int cacheFSObjects::purgePass(const Context& ctx, Time cutoff) {
    std::vector<BucketInfo> buckets;
    if (auto bs = fs->ListBuckets(ctx); bs.ok()) {
        buckets = std::move(*bs);
    } else {
        logger::LogIf(ctx, bs.err());
    }
    if (!IsOnline()) setOnline(true);
    int removed = 0;
    for (const auto& b : buckets) {
        std::string marker;
        for (;;) {
            auto page = fs->ListObjects(ctx, b.Name, "", marker, "/", cachePurgePageSize);
            if (!page.ok()) break;
            for (const auto& oi : page->Objects) {
                // Read after the cut-off: still in use.
                if (oi.AccTime > cutoff) continue;
                if (Error err = Delete(ctx, b.Name, oi.Name)) {
                    logger::LogIf(ctx, err);
                } else {
                    removed++;
                }
            }
            // An empty marker must end the loop even on a truncated page: passing it on would list
            // the bucket from its beginning again, without end.
            if (!page->IsTruncated || page->NextMarker.empty()) break;
            marker = page->NextMarker;
        }
    }
    return removed;
}

void cacheFSObjects::purge() {
    const Context ctx = logger::WithTag(Context::Background(), "cachePath", dir);
    while (!stopped()) {
        int t = expiry;
        // Each round uses the current `t` for its cut-off and then halves it for the next. An
        // expiry of 8 days gives passes at 8, 4 and 2 days; in the round with 1 the halved value
        // is 0 and the loop ends. A pass that removed something goes on to the shorter age at
        // once, and the loop stops early when the use falls below the low watermark.
        while (!stopped() && !diskUsageLow(ctx)) {
            const Time cutoff = clock_.Now().Add(-std::chrono::hours(24) * t);
            t /= 2;
            if (t < 1) break;
            if (purgePass(ctx, cutoff) == 0 && !pause(opts_.purgeIdlePause)) return;
        }
        // Reached when the drive is low enough or the ages are used up. After a wake-up the outer
        // loop begins again with the full expiry, so the oldest entries go first each time.
        RecvCase<int> stop(stopCh_);
        RecvCase<int> wake(purgeChan);
        SelectCase* cases[] = {&stop, &wake};
        const int idx = opts_.serviceDone ? Select(cases, *opts_.serviceDone) : Select(cases);
        if (idx != 1) return;
    }
}

Error cacheFSObjects::purgeTrashOnce(const Context& ctx) {
    const std::string trash = pathJoin(dir, cacheTrashDir);
    auto entries = readDir(trash);
    if (!entries.ok()) return entries.err();
    for (const auto& e : *entries) {
        const std::string p = pathJoin(trash, e);
        // Entries that do not pass as a volume are left alone. A directory that cannot be removed
        // does not hold up the others. While a bucket's folder is still here, moveBucketToTrash
        // fails for a bucket of the same name.
        if (fsStatVolume(ctx, p).ok()) ignoreError(fsRemoveAll(ctx, p), "tried again on the next round");
    }
    return {};
}

void cacheFSObjects::purgeTrash() {
    const Context ctx = logger::WithTag(Context::Background(), "cachePath", dir);
    // The pause comes first, so nothing is removed until one trashInterval after the start.
    while (pause(opts_.trashInterval)) {
        if (Error err = purgeTrashOnce(ctx)) {
            logger::LogIf(ctx, err);
            return;
        }
    }
}

// Meant to be called once per drive, as each call adds another pair of tasks. They hold a plain
// `this` and not a shared pointer, so they do not keep the drive alive; the destructor's wait is
// what keeps them from outliving it.
void cacheFSObjects::startBackgroundTasks() {
    tasks_.Go([this] { purge(); });
    tasks_.Go([this] { purgeTrash(); });
}

}  // namespace vorex
