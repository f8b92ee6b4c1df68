// fsIOPool: the FS backend's pool of read handles to its metadata files. All
// concurrent readers of one path share one shared-locked handle, counted by
// reference; writers open the file on their own under an exclusive lock,
// which waits until every shared holder of the path is gone.
//
// Calling order: a reader calls Open, reads through the handle by offset
// (ReadAt), then calls Close with the same path exactly once. A writer calls
// Write or Create and closes the returned file itself.
//
// Thread safety: safe from any number of tasks. The pool's mutexes guard the
// map only and are never held across a file-system call; lock order is the
// pool's mutex, then a handle's.
#pragma once

#include <unordered_map>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "cmd/fs/file_lock.h"

namespace vorex {

class fsIOPool {
public:
    explicit fsIOPool(FSSyscalls& sys = osFS()) : sys_(sys) {}

    // The pooled handle of `path` carrying one reference for the caller.
    // Errors: errFileNameTooLong, errFileNotFound, errFileAccessDenied (no
    // permission, or a parent is a file), errNotRegularFile (a directory);
    // others unchanged. Blocks while another open holds the file exclusively.
    Result<std::shared_ptr<RLockedFile>> Open(const std::string& path);
    // The existing file opened read-write under an exclusive lock (not
    // pooled). Errors: errFileNameTooLong, errFileNotFound,
    // errFileAccessDenied, errNotRegularFile; others unchanged.
    Result<std::unique_ptr<LockedFile>> Write(const std::string& path);
    // As Write, the file (0666) and its parent directories (0777) created
    // when missing; an existing file is not truncated. Errors:
    // errFileNameTooLong, the parent's creation error, errFileAccessDenied,
    // errNotRegularFile; others unchanged.
    Result<std::unique_ptr<LockedFile>> Create(const std::string& path);
    // The status of the file at `path` (following links) through the pool's
    // file calls; errFileNameTooLong, else the call's error unmapped.
    Result<FileStat> Stat(const std::string& path);
    // Gives back the reference of one Open. A path that is not pooled is no
    // error; only errFileNameTooLong is reported.
    Error Close(const std::string& path);

private:
    friend struct fsIOPoolTestPeer;
    // The map is split into shards by the path's hash, each under its own
    // mutex, so that readers of different objects rarely meet; one path
    // always lands in the same shard.
    struct shard {
        std::mutex mu;
        std::unordered_map<std::string, std::shared_ptr<RLockedFile>> readersMap;  // guarded by mu
    };
    static constexpr size_t kShards = 16;
    shard& shardOf(const std::string& path) { return shards_[std::hash<std::string>{}(path) % kShards]; }
    // The pooled handle with one more reference; null when there is none.
    // The shard's mutex is held by the caller.
    std::shared_ptr<RLockedFile> lookupToRead(shard& s, const std::string& path);

    FSSyscalls& sys_;
    std::array<shard, kShards> shards_;
};

}  // namespace vorex
