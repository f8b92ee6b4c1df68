// cacheFSObjects: one cache drive, a directory that holds cached copies of
// objects. It is the single-directory backend (`fs`) on the drive directory
// with "cache.json" as the metadata file name, plus what a cache needs: a
// fill level watched against a maximum use, eviction of entries not read
// for a while (`purge`), and a trash folder emptied in the background
// (`purgeTrash`). Every FS operation is available through `fs` unchanged.
//
//   .vorex.sys/format.json                          the cache drive format (cache_format.h)
//   .vorex.sys/tmp/<drive-uuid>/                    temporary data files of this start
//   .vorex.sys/multipart/                           cache-side multipart uploads
//   .vorex.sys/buckets/<bucket>/<object>/cache.json the cached object's metadata
//   .vorex.sys/trash/                               removed buckets, until the cleaner runs
//   <bucket>/<object>                               the cached data
//
// Thread safety: every operation may run on many request tasks at once. The
// online flag is guarded by onlineMutex; everything else is constant after
// construction or does its own locking (the FS backend, the purge queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/cache/cache_copy_files.h"
#include "cmd/fs/fs_objects.h"
#include "pkg/disk/disk.h"

namespace vorex {

inline constexpr std::string_view cacheMetaJSONFile = "cache.json";
inline constexpr std::string_view cacheTrashDir = ".vorex.sys/trash";
// The cleaner's spacing and the pause after a purge pass that freed nothing.
inline constexpr Duration cacheTrashInterval = std::chrono::minutes(10);
inline constexpr Duration cachePurgeIdlePause = std::chrono::minutes(30);
inline constexpr int cachePurgePageSize = 1000;

// What a cache drive takes from its surroundings; the defaults are the process's.
struct cacheDriveOptions {
    // The clock of the purge's cut-offs and pauses and of the trash cleaner;
    // null: realClock(). Must outlive the drive.
    Clock* clock = nullptr;
    // The process-wide stop signal; null: none (the tasks end with the drive).
    std::shared_ptr<Signal> serviceDone;
    // The file-system statistics of the drive directory; empty: getDiskInfo.
    std::function<Result<disk::Info>(const std::string&)> diskInfo;
    // The expiry taken for an expiry of 0; negative: the configured
    // cacheExpiryDays.
    int defaultExpiryDays = -1;
    Duration trashInterval = cacheTrashInterval;
    Duration purgeIdlePause = cachePurgeIdlePause;
    // How long the drive's metadata files must be left alone before reads
    // remember them, and the file system's time (FSObjectsOptions).
    Duration metaSettleTime = fsMetaSettleTime;
    std::function<Time()> metaSettleNow;
    // The descriptors of small copies kept open for their next hits
    // (cache_copy_files.h): the number of slots, the largest copy kept, and
    // the budget shared with other drives (null: the process's).
    size_t copyFileSlots = 1024;
    int64_t copyFileMaxSize = 1 << 20;
    std::shared_ptr<cacheFileBudget> copyFileBudget;
};

class cacheFSObjects {
public:
    // Use newCacheFSObjects.
    cacheFSObjects(std::shared_ptr<FSObjects> fs, std::string dir, int expiry, int maxDiskUsagePct,
                   cacheDriveOptions opts);
    // Ends the background tasks and waits for them.
    ~cacheFSObjects();
    cacheFSObjects(const cacheFSObjects&) = delete;
    cacheFSObjects& operator=(const cacheFSObjects&) = delete;

    // The fill level against maxDiskUsagePct (unsigned integer arithmetic,
    // truncating division). A drive whose statistics cannot be read, or that
    // reports a total of 0 bytes, is logged with the tag "cachePath" and counts
    // as not low, as high and as not available.
    bool diskUsageLow(const Context& ctx) const;
    bool diskUsageHigh(const Context& ctx) const;
    // `size` more bytes (-1: unknown, counted as 0) keep the use below the maximum.
    bool diskAvailable(const Context& ctx, int64_t size) const;

    bool IsOnline() const;
    void setOnline(bool online);

    // Caches one object: errDiskFull (and the purge woken) when the drive is
    // too full, the bucket made when missing, then PutObject. A drive-offline
    // error takes the drive offline.
    Error Put(const Context& ctx, const std::string& bucket, const std::string& object, PutObjReader& data,
              const ObjectOptions& opts);
    // Writes the data and its cache.json; an "etag" given in the metadata is
    // kept, else the MD5 of the data is recorded. A failed write leaves
    // neither data nor metadata file behind.
    Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts);
    // The FS read into `writer`. A copy whose recorded ETag is an MD5 digest
    // is checked against it before the first byte goes out: a damaged or
    // truncated copy is removed and answered ObjectNotFound, a miss.
    Error Get(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
              int64_t length, io::Writer& writer, const std::string& etag, const ObjectOptions& opts);
    // The copy opened for a read the quick way. A small copy served lately
    // is still open (cache_copy_files.h) and is used while its file is the
    // one opened. Otherwise its cache.json is read once and its data file
    // opened while that metadata file is shared-locked, which is what keeps
    // the two together (every commit and removal of a copy holds the
    // metadata file's exclusive lock while it changes the data file),
    // without the second metadata read of the general read
    // (`fs->GetObjectNInfo`); a copy opened so before whose data file has
    // the status it had then is opened without lock or metadata read (a
    // copy's metadata changes only with a new data file). Serves a plain
    // copy, whole or ranged, by pread, with the copy's own information; a
    // file that ends before its recorded size fails the read. Any error
    // (also a missing copy, a copy without metadata, a stored form, a range
    // that does not fit) only means that this way cannot serve it: the
    // caller then takes the general read, which decides.
    Result<std::unique_ptr<GetObjectReader>> openCopy(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const HTTPRangeSpec* rs,
                                                      const ObjectOptions& opts);
    Error Delete(const Context& ctx, const std::string& bucket, const std::string& object);
    // Lets go of the copy's open data file, if one is held; called around
    // every change of a copy made beside Put and Delete.
    void forgetCopy(const std::string& bucket, const std::string& object);
    bool Exists(const Context& ctx, const std::string& bucket, const std::string& object);
    // Opens a cache-side upload under the caller's `uploadID`; returns it.
    Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const std::string& uploadID,
                                           const ObjectOptions& opts);
    // Moves the bucket's folder to the trash and its metadata folder to a
    // fresh name there. Fails while `.vorex.sys/trash/<bucket>` still exists.
    Error moveBucketToTrash(const Context& ctx, const std::string& bucket);

    // The purge task's body: passes with ever shorter age thresholds while
    // the drive is above its low watermark, then a wait for a wake-up.
    // Returns when the drive goes or the process stops.
    void purge();
    // One pass: every top-level entry of every bucket last read at or before
    // `cutoff` is deleted. Returns the number deleted.
    int purgePass(const Context& ctx, Time cutoff);
    // The trash cleaner's body: every trashInterval the directories in the
    // trash are removed. Ends when the trash cannot be listed, the drive goes
    // or the process stops.
    void purgeTrash();
    // One round of the cleaner; the listing's error.
    Error purgeTrashOnce(const Context& ctx);
    // Wakes the purge task if it is waiting; a wake-up while it works is dropped.
    void wakePurge();

    // Starts purge and purgeTrash on their own tasks.
    void startBackgroundTasks();

    const std::shared_ptr<FSObjects> fs;
    const std::string dir;
    const int expiry;  // days
    const int maxDiskUsagePct;

private:
    friend struct cacheFSObjectsTestPeer;
    // The statistics, null after logging when they cannot be used.
    std::optional<disk::Info> usage(const Context& ctx) const;
    // Waits `d` of the clock: false when the drive goes or the process stops first.
    bool pause(Duration d);
    bool stopped() const;

    const cacheDriveOptions opts_;
    Clock& clock_;
    const std::shared_ptr<Chan<int>> purgeChan = std::make_shared<Chan<int>>();
    const std::shared_ptr<Chan<int>> stopCh_ = std::make_shared<Chan<int>>();  // closed by the destructor
    WaitGroup tasks_;

    mutable std::shared_mutex onlineMutex;
    bool online = true;  // guarded by onlineMutex

    // The information of copies opened the quick way, by their data file's
    // status when it was opened with its metadata under the metadata's lock.
    fsMetaMemo copyMemo_;
    // The open data files of small copies served lately.
    cacheCopyFiles copyFiles_;
};

// The cache drive on `dir`: its meta folders ("Unable to initialize
// '.vorex.sys' meta volume, %s"), its trash folder, the FS backend and its
// stale-upload cleaner. An expiry of 0 takes the configured default. The
// purge and trash tasks are started by the caller (startBackgroundTasks).
Result<std::shared_ptr<cacheFSObjects>> newCacheFSObjects(const std::string& dir, int expiry,
                                                          int maxDiskUsagePct, cacheDriveOptions opts = {});

// Renames the directory `source` to `target`: errInvalidArguments for an
// empty path, the path-length check, errVolumeNotFound for a missing source;
// fails when `target` exists.
Error fsRenameDir(const std::string& source, const std::string& target);

}  // namespace vorex
