// Construction of the FS object layer, its usage crawl, storage information,
// the bucket operations and the operations that do not apply to one directory.
#include "cmd/fs/fs_objects.h"

#include <algorithm>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/fs/fs_format.h"
#include "cmd/fs/fs_helpers.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/bucket_metadata_cleanup.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/ui_errors.h"
#include "pkg/mountinfo/mountinfo.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {

Error initMetaVolumeFS(const std::string& fsPath, const std::string& fsUUID) {
    // Created with parents: a fresh root has none of them yet.
    if (Error err = mkdirAll(pathJoin(fsPath, systemMetaBucket), 0777)) return err;
    // The directory bears this instance's UUID: putObject writes its temporary files here, and
    // Shutdown removes just this one, leaving its siblings under systemTmpVolume alone.
    if (Error err = mkdirAll(pathJoin(fsPath, systemTmpVolume, fsUUID), 0777)) return err;
    return mkdirAll(pathJoin(fsPath, systemMultipartVolume), 0777);
}

// The order matters: the metadata directories exist before initFormatFS runs, and the format's
// read lock passes to the layer, which holds it until Shutdown or destruction. The background
// tasks start last because they capture a bare `this` and use the finished object's fields.
Result<std::shared_ptr<FSObjects>> NewFSObjectLayer(const std::string& fsPath, FSObjectsOptions opts) {
    if (fsPath.empty()) return errInvalidArguments;
    auto root = getValidPath(fsPath);
    if (!root.ok()) {
        if (root.err() == errDiskTooSmall) return errDiskTooSmall;
        return uiErrBackendNotWritable(root.err());
    }
    const std::string fsUUID = mustGetUUID();
    if (Error err = initMetaVolumeFS(*root, fsUUID)) return err;
    auto rlk = initFormatFS(Context::Background(), *root, opts.clock ? *opts.clock : realClock());
    if (!rlk.ok()) return rlk.err();
    auto fs = std::make_shared<FSObjects>(*root, fsUUID, *rlk, std::move(opts));
    // On a mount point of its own the usage comes from the file system's counters (see
    // StorageInfo), so no crawl is needed.
    if (!fs->diskMount) fs->startDiskUsage();
    fs->startMultipartCleaner();
    return fs;
}

// C++ initialises members in the order the class declares them, not in the order of this list.
// Initialisers that read `opts` must run before it is moved into `opts_`, those that read `opts_`
// after it, and `fsPath` must be set before `diskMount` is worked out from it. Keep this in mind
// when moving a field in the header.
FSObjects::FSObjects(std::string fsPath_, std::string fsUUID_, std::shared_ptr<RLockedFile> formatLock,
                     FSObjectsOptions opts)
    : fsPath(std::move(fsPath_)),
      metaJSONFile(opts.metaJSONFile),
      fsUUID(std::move(fsUUID_)),
      diskMount(opts.isMountPoint ? opts.isMountPoint(fsPath) : mountinfo::IsLikelyMountPoint(fsPath)),
      nsMutex(std::make_shared<nsLockMap>(false)),
      listPool(globalLookupTimeout, opts.clock ? *opts.clock : realClock()),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : realClock()),
      renameSys_(opts_.completeRenameSys ? *opts_.completeRenameSys : osFS()),
      fsFormatRlk(std::move(formatLock)),
      appendSys_(opts_.appendSys ? *opts_.appendSys : osFS()),
      metaMemo_(opts_.metaSettleTime, opts_.metaSettleNow) {}

// Closing stopCrawl_ comes first: it wakes the crawl and the cleaner, which could otherwise keep
// the Wait below blocked for good. Both tasks and the append tasks must have ended before any
// field is destroyed. The format lock is null here if Shutdown has already closed it.
FSObjects::~FSObjects() {
    stopCrawl_->Close();
    crawlTasks_.Wait();
    appendTasks_.Wait();
    std::lock_guard<std::mutex> l(formatMu);
    if (fsFormatRlk) ignoreError(fsFormatRlk->Close(), "the layer is going away");
}

std::string FSObjects::dataPath(const std::string& bucket, const std::string& object) const {
    return pathJoin(fsPath, bucket, object);
}

// Each object gets a directory of its own name that holds the metadata file, so "a" and "a/b" do
// not collide: their files are .../a/<metaJSONFile> and .../a/b/<metaJSONFile>. DeleteBucket
// relies on the bucket level to drop the whole subtree at once.
std::string FSObjects::metaPath(const std::string& bucket, const std::string& object) const {
    return pathJoin(fsPath, systemMetaBucket, bucketConfigPrefix, bucket, object, metaJSONFile);
}

// Guards dataPath and metaPath, which join names without checking them. A NUL would cut the path
// short in a system call. A trailing "/" passes, since "k/" names a directory object. Components
// such as ".." are not examined here; CopyObject tests them with hasBadPathComponent.
Error checkFSObjectName(const std::string& bucket, const std::string& object) {
    if (bucket.find('\0') != std::string::npos ||
        (bucket.find('/') != std::string::npos && !isMetaBucketName(bucket))) {
        return BucketNameInvalid(bucket);
    }
    // A drive path folds "a//b" into "a/b" and drops a leading "/": such a
    // name would read and write another object's file.
    const bool bad = object.find('\0') != std::string::npos || HasPrefix(object, "/") ||
                     object.find("//") != std::string::npos;
    if (bad) return ObjectNameInvalid(bucket, object);
    return {};
}

// ---- usage crawl --------------------------------------------------------------

void FSObjects::startDiskUsage() {
    crawlTasks_.Go([this] {
        // Waits `d`, or less when the layer or the process stops: true when
        // the whole time passed.
        auto wait = [this](Duration d, bool watchServiceDone) {
            Timer t = clock_.NewTimer(d);
            RecvCase<int> stop(stopCrawl_);
            RecvCase<Time> tick(t.C());
            SelectCase* cases[] = {&stop, &tick};
            const Signal* done = watchServiceDone ? opts_.serviceDone.get() : nullptr;
            int idx = done ? Select(cases, *done) : Select(cases);
            // Index 1 is the tick. Any other result means stop, whether from stopCrawl_ or from
            // the service's signal.
            return idx == 1;
        };
        auto stopped = [this] { return stopCrawl_->IsClosed(); };
        // The first pass adds every size straight to totalUsed, so the reported usage grows while
        // it runs. Later passes sum into `total` and publish it at the end, so readers do not see
        // the figure fall back to zero and climb again.
        auto pass = [&](bool first) -> Error {
            uint64_t total = 0;
            Error err = walk(Context::Background(), fsPath + "/", [&](const Context&, const std::string& p) -> Error {
                if (opts_.httpRequestsInFlight) {
                    // Requests in flight slow the crawl but cannot halt it: with crawlThrottleMax
                    // at 3, an entry is held up for at most three sleeps and then counted anyway.
                    for (int i = 0; i < opts_.crawlThrottleMax && opts_.httpRequestsInFlight() > 0; i++) {
                        if (!wait(opts_.crawlThrottleSleep, first)) break;
                    }
                }
                // errWalkAbort tells the loop below to end the task. The service's signal is
                // checked here during the first pass; in a later pass stopCrawl_ alone cuts the
                // walk short, and the service's signal takes effect at the wait between passes.
                if (stopped() || (first && opts_.serviceDone && opts_.serviceDone->IsClosed())) return errWalkAbort;
                // A link is counted as itself and never entered: a link to
                // a directory above it would make the crawl run forever.
                // Without its trailing "/": lstat of "link/" would follow the link.
                auto lst = osFS().Lstat(std::string(TrimSuffix(p, "/")));
                if (!lst.ok()) return osErrToFSFileErr(lst.err());
                if (lst->IsSymlink()) {
                    auto st = osFS().Stat(p);
                    // A link to a file counts with the target's size; a link to a directory, or a
                    // broken one, with its own. A 12-byte link to a 5000-byte file adds 5000, the
                    // same link to a directory adds 12.
                    const uint64_t size = st.ok() && !st->IsDir() ? uint64_t(st->Size) : uint64_t(lst->Size);
                    if (first) {
                        totalUsed->fetch_add(size);
                    } else {
                        total += size;
                    }
                    return HasSuffix(p, "/") ? errSkipDir : Error{};
                }
                if (first) {
                    totalUsed->fetch_add(uint64_t(lst->Size));
                } else {
                    total += uint64_t(lst->Size);
                }
                return {};
            });
            // A pass that failed midway holds a partial sum, so the previous figure stays: after a
            // total of 700, a pass that breaks off at 300 still leaves 700.
            if (!first && !err) totalUsed->store(total);
            return err;
        };
        // Other errors do not end the task; the next pass tries again after usageInterval.
        if (pass(true) == errWalkAbort) return;
        for (;;) {
            if (!wait(opts_.usageInterval, true)) return;
            if (pass(false) == errWalkAbort) return;
        }
    });
}

// ---- stale-upload cleaner ----------------------------------------------------

void FSObjects::startMultipartCleaner() {
    // Runs in the same task group as the crawl, so the destructor waits for it too. The first
    // cleanup comes one full interval after the start, not at once.
    crawlTasks_.Go([this] {
        Ticker ticker = clock_.NewTicker(opts_.multipartCleanupInterval);
        for (;;) {
            RecvCase<int> stop(stopCrawl_);
            RecvCase<Time> tick(ticker.C());
            SelectCase* cases[] = {&stop, &tick};
            const int idx = opts_.serviceDone ? Select(cases, *opts_.serviceDone) : Select(cases);
            if (idx != 1) return;
            cleanupStaleMultipartUploadsOnce(Context::Background(), clock_.Now(), opts_.multipartExpiry);
            // Counted after the cleanup returns, so the number stands for finished passes.
            cleanerPasses_.fetch_add(1);
        }
    });
}

// ---- storage and life cycle -----------------------------------------------------

Error FSObjects::Shutdown(const Context& ctx) {
    {
        std::lock_guard<std::mutex> l(formatMu);
        if (fsFormatRlk) {
            ignoreError(fsFormatRlk->Close(), "the lock goes with the file either way");
            // Reset under formatMu so that the destructor, or a second Shutdown, does not close
            // the lock again.
            fsFormatRlk.reset();
        }
    }
    // The append files live in the temporary directory.
    appendTasks_.Wait();
    return fsRemoveAll(ctx, pathJoin(fsPath, systemTmpVolume, fsUUID));
}

::vorex::StorageInfo FSObjects::StorageInfo(const Context&) {
    auto di = getDiskInfo(fsPath);
    if (!di.ok()) return {};
    ::vorex::StorageInfo si;
    // On its own mount everything in use counts: Total 100 and Free 30 give 70. Otherwise other
    // data may share the file system, so the crawl's sum is used, which is still growing during
    // the first pass.
    si.Used = diskMount ? di->Total - di->Free : totalUsed->load();
    si.Total = di->Total;
    si.Available = di->Free;
    si.Backend.Type = BackendType::FS;
    return si;
}

// ---- buckets ----------------------------------------------------------------------

Result<std::string> FSObjects::getBucketDir(const Context&, const std::string& bucket) const {
    // An empty name or "." would join to the root itself and ".." to its parent, which
    // DeleteBucket would then try to remove. Such names are answered like a bucket that does not
    // exist.
    if (bucket.empty() || bucket == "." || bucket == ".." || bucket.find('\0') != std::string::npos ||
        (bucket.find('/') != std::string::npos && !isMetaBucketName(bucket))) {
        return errVolumeNotFound;
    }
    return pathJoin(fsPath, bucket);
}

// Returns raw storage errors; callers translate them with toObjectErr.
Result<FileStat> FSObjects::statBucketDir(const Context& ctx, const std::string& bucket) const {
    auto dir = getBucketDir(ctx, bucket);
    if (!dir.ok()) return dir.err();
    return fsStatVolume(ctx, *dir);
}

Error FSObjects::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                        const std::string& /*location*/) {
    // The empty object name makes this the bucket's own lock, the same one GetBucketInfo and
    // DeleteBucket take.
    auto lk = nsMutex->NewNSLock(ctx, bucket, "");
    if (Error err = lk->GetLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    if (s3utils::checkBucketNameCommon(bucket, true)) return BucketNameInvalid(bucket);
    auto dir = getBucketDir(ctx, bucket);
    if (!dir.ok()) return toObjectErr(dir.err(), bucket);
    return toObjectErr(fsMkdir(ctx, *dir), bucket);
}

Result<BucketInfo> FSObjects::GetBucketInfo(const Context& ctx, const std::string& bucket) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, "");
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    auto st = statBucketDir(ctx, bucket);
    if (!st.ok()) return toObjectErr(st.err(), bucket);
    // This is the directory's modification time, so it moves when an entry directly inside the
    // bucket is added or removed.
    return BucketInfo{bucket, st->ModTime};
}

Result<std::vector<BucketInfo>> FSObjects::ListBuckets(const Context& ctx) {
    if (Error err = checkPathLength(fsPath)) {
        logger::LogIf(ctx, err);
        return err;
    }
    auto entries = readDir(fsPath);
    if (!entries.ok()) {
        logger::LogIf(ctx, errDiskNotFound);
        return errDiskNotFound;
    }
    std::vector<BucketInfo> buckets;
    for (const auto& entry : *entries) {
        if (isReservedOrInvalidBucket(entry, false)) continue;
        auto st = fsStatVolume(ctx, pathJoin(fsPath, entry));
        if (!st.ok()) continue;  // a regular file, or gone meanwhile
        // The names from readDir can carry a trailing "/", which is not part of the bucket's name.
        buckets.push_back(BucketInfo{std::string(TrimSuffix(entry, "/")), st->ModTime});
    }
    std::sort(buckets.begin(), buckets.end(), byBucketName{});
    return buckets;
}

Error FSObjects::DeleteBucket(const Context& ctx, const std::string& bucket) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, "");
    if (Error err = lk->GetLock(objectLockTimeout)) {
        logger::LogIf(ctx, err);
        return err;
    }
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    auto dir = getBucketDir(ctx, bucket);
    if (!dir.ok()) return toObjectErr(dir.err(), bucket);
    // The data directory goes first: if it cannot be removed, the call ends here with the objects'
    // metadata untouched.
    if (Error err = fsRemoveDir(ctx, *dir)) return toObjectErr(err, bucket);
    if (Error err = fsRemoveAll(ctx, pathJoin(fsPath, systemMetaBucket, bucketConfigPrefix, bucket))) {
        return toObjectErr(err, bucket);
    }
    cleanUpBucketMetadata(ctx, bucket, *this);
    return {};
}

Error FSObjects::SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                 const std::shared_ptr<const policy::Policy>& p) {
    if (!p) return errInvalidArguments;
    return savePolicyConfig(ctx, *this, bucket, *p);
}

Result<std::shared_ptr<const policy::Policy>> FSObjects::GetBucketPolicy(const Context&, const std::string& bucket) {
    auto p = getPolicyConfig(*this, bucket);
    if (!p.ok()) return p.err();
    // Each call hands out a new policy object, so callers do not share one.
    return std::make_shared<const policy::Policy>(std::move(*p));
}

Error FSObjects::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
    return removePolicyConfig(ctx, *this, bucket);
}

// ---- what one directory does not offer ------------------------------------------------

namespace {
// The result converts to Error, Result or the error half of a HealItemResult, so all the
// operations below can return it directly.
Error notImplemented(const Context& ctx) {
    Error err = NotImplemented();
    logger::LogIf(ctx, err);
    return err;
}
}  // namespace

Error FSObjects::ReloadFormat(const Context& ctx, bool) {
    return notImplemented(ctx);
}
HealItemResult FSObjects::HealFormat(const Context& ctx, bool) {
    return {{}, notImplemented(ctx)};
}
HealItemResult FSObjects::HealBucket(const Context& ctx, const std::string&, bool, bool) {
    return {{}, notImplemented(ctx)};
}
HealItemResult FSObjects::HealObject(const Context& ctx, const std::string&, const std::string&, bool, bool,
                                     vadmin::HealScanMode) {
    return {{}, notImplemented(ctx)};
}
Result<std::vector<BucketInfo>> FSObjects::ListBucketsHeal(const Context& ctx) {
    return notImplemented(ctx);
}
Result<ListObjectsInfo> FSObjects::ListObjectsHeal(const Context& ctx, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, int) {
    return notImplemented(ctx);
}
Error FSObjects::HealObjects(const Context& ctx, const std::string&, const std::string&, const HealObjectFn&) {
    return notImplemented(ctx);
}

}  // namespace vorex
