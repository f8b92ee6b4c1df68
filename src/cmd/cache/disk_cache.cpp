/*
 * Spreads cached objects over a set of drives and builds that set at startup. An object's path
 * hashes to a start position in `cfs`, and lookups walk the ring from there past null or offline
 * drives. One lookup stops at the first online drive, the other goes on until a drive holds a
 * copy. `newCache` fills `cfs` in configuration order, after a probe that each usable drive
 * records access times.
 */
#include "cmd/cache/disk_cache.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/cache/cache_format.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

// The position depends on the number of slots, null ones included, so a drive that is out of use
// does not shift the start of other objects.
int diskCache::hashIndex(const std::string& bucket, const std::string& object) const {
    // Any hash modulo one is 0: a single drive needs no path to hash.
    if (cfs.size() == 1) return 0;
    return crcHashMod(pathJoin(bucket, object), int(cfs.size()));
}

Result<std::shared_ptr<cacheFSObjects>> diskCache::getCacheFS(const Context&, const std::string& bucket,
                                                              const std::string& object) const {
    const int start = hashIndex(bucket, object);
    for (size_t k = 0; start >= 0 && k < cfs.size(); k++) {
        // With four slots and a start of 2 the order is 2, 3, 0, 1.
        const auto& c = cfs[(size_t(start) + k) % cfs.size()];
        if (c && c->IsOnline()) return c;
    }
    return errDiskNotFound;
}

// Success does not mean that a copy exists: without one, this still gives the first online drive.
Result<std::shared_ptr<cacheFSObjects>> diskCache::getCachedFSLoc(const Context& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& object) const {
    std::optional<ObjectInfo> copy;
    return findCachedCopy(ctx, bucket, object, copy);
}

Result<std::shared_ptr<cacheFSObjects>> diskCache::findCachedCopy(const Context& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& object,
                                                                  std::optional<ObjectInfo>& copy) const {
    const int start = hashIndex(bucket, object);
    std::shared_ptr<cacheFSObjects> first;
    // Cleared first, so that a value left by the caller cannot pass for a hit.
    copy.reset();
    for (size_t k = 0; start >= 0 && k < cfs.size(); k++) {
        const auto& c = cfs[(size_t(start) + k) % cfs.size()];
        if (!c || !c->IsOnline()) continue;
        // The search goes on past this drive: a copy written while it was offline went to a later
        // one.
        if (!first) first = c;
        // Exists, keeping what it read.
        if (auto oi = c->fs->GetObjectInfo(ctx, bucket, object, ObjectOptions{}); oi.ok()) {
            copy = std::move(*oi);
            return c;
        }
    }
    // No copy found: `copy` stays empty and the caller gets the drive that `getCacheFS` would
    // pick, ready for a fill.
    if (first) return first;
    return errDiskNotFound;
}

Error checkAtimeSupport(const std::string& dir, FSSyscalls& sys) {
    std::string path;
    Result<int> fd = errInvalidArguments;
    // A fresh name: O_EXCL never touches a file of someone else's.
    for (int attempt = 0; attempt < 10; attempt++) {
        path = pathJoin(dir, "prefix" + std::to_string(JitterUint64n(1000000000)));
        fd = sys.Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        // Only a name clash is worth another try; any other error ends the loop and is returned.
        if (fd.ok() || errnoOf(fd.err()) != EEXIST) break;
    }
    if (!fd.ok()) return fd.err();
    OSFile f(sys, *fd, path);
    auto remove =
        makeScopeGuard([&] { ignoreError(sys.Unlink(path), "a probe file left behind is harmless"); });
    auto before = sys.Stat(path);
    if (!before.ok()) return before.err();
    // The file system's clock must move on before the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::array<uint8_t, 512> buf{};
    // Nothing was written to the file: the read matters for the access time it leaves, not for
    // data.
    for (;;) {
        auto r = f.Read(buf);
        if (r.err == io::ErrEOF) break;
        if (r.err) return r.err;
    }
    auto after = sys.Stat(path);
    if (!after.ok()) return after.err();
    // An unchanged time means the read left no trace, as on a mount with `noatime`.
    if (after->AccTime == before->AccTime) return Error::New("Atime not supported");
    return {};
}

Result<std::shared_ptr<diskCache>> newCache(const CacheConfig& config, diskCacheOptions opts) {
    const Context ctx = logger::SetReqInfo(Context::Background(), logger::NewReqInfo({}));
    auto formats = loadAndValidateCacheFormat(ctx, config.Drives);
    if (!formats.ok()) return formats.err();
    auto cache = std::make_shared<diskCache>();
    for (size_t i = 0; i < config.Drives.size(); i++) {
        if (!(*formats)[i]) {
            // The null keeps later drives at their configured positions, which the hash relies on.
            cache->cfs.push_back(nullptr);
            continue;
        }
        const std::string& dir = config.Drives[i];
        Error atime = opts.atimeCheck ? opts.atimeCheck(dir) : checkAtimeSupport(dir);
        if (atime) return Error::New("Atime support required for disk caching");
        auto drive = newCacheFSObjects(dir, config.Expiry, config.MaxUse, opts.drive);
        if (!drive.ok()) return drive.err();
        (*drive)->startBackgroundTasks();
        cache->cfs.push_back(std::move(*drive));
    }
    return cache;
}

}  // namespace vorex
