// diskCache: the cache drives of the server in their configured order, and
// the placement of objects on them. An object is cached on the drive its name
// hashes to (CRC-32 of bucket/object modulo the number of configured drives)
// while that drive is online, else on the next online drive after it; a read
// looks at every online drive, the hashed one first.
//
// A configured drive without a usable format record keeps its position in
// the list (an empty entry): it is never used but still counts in the hash.
//
// Thread safety: built once before use, then only read; the drives guard
// their own online flags.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/cache/cache_fs_objects.h"
#include "cmd/config/cache_config.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

struct diskCache {
    // One entry per configured drive; null where the drive has no format record.
    std::vector<std::shared_ptr<cacheFSObjects>> cfs;

    // The drive position of an object; -1 without drives.
    int hashIndex(const std::string& bucket, const std::string& object) const;
    // The drive to cache an object on: from the hashed position on, wrapping
    // around, the first online drive. errDiskNotFound when none is online.
    Result<std::shared_ptr<cacheFSObjects>> getCacheFS(const Context& ctx, const std::string& bucket,
                                                       const std::string& object) const;
    // The drive to read an object from: the first online drive from the
    // hashed position on that has it, else the first online drive (where it
    // would be cached). errDiskNotFound when none is online.
    Result<std::shared_ptr<cacheFSObjects>> getCachedFSLoc(const Context& ctx, const std::string& bucket,
                                                           const std::string& object) const;
    // getCachedFSLoc, keeping the information of the copy it found in `copy`
    // (nothing when the drive returned holds none).
    Result<std::shared_ptr<cacheFSObjects>> findCachedCopy(const Context& ctx, const std::string& bucket,
                                                           const std::string& object,
                                                           std::optional<ObjectInfo>& copy) const;
};

// What newCache takes besides the settings.
struct diskCacheOptions {
    cacheDriveOptions drive;
    // The access-time probe of a drive; empty: checkAtimeSupport.
    std::function<Error(const std::string&)> atimeCheck;
};

// Formats or loads and checks the drives' format files, probes each
// formatted drive for access times ("Atime support required for disk
// caching"), makes its cache drive and starts its purge and trash tasks.
// A failure ends the construction; drives made before it are released.
Result<std::shared_ptr<diskCache>> newCache(const CacheConfig& config, diskCacheOptions opts = {});

// No error when the file system of `dir` updates a file's access time on
// reading: a fresh file's access time is read, then the file, then the time
// again. "Atime not supported" when it did not change; the file's errors.
Error checkAtimeSupport(const std::string& dir, FSSyscalls& sys = osFS());

}  // namespace vorex
