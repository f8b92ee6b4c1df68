#include "cmd/fs/fs_io_pool.h"

#include <fcntl.h>

#include "base/context.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

constexpr ErrnoClass kErrIsDir{{EISDIR}};

}  // namespace

std::shared_ptr<RLockedFile> fsIOPool::lookupToRead(shard& s, const std::string& path) {
    auto& readersMap = s.readersMap;
    auto it = readersMap.find(path);
    if (it == readersMap.end()) return nullptr;
    if (it->second->IsClosed()) {
        // A closed handle is always dropped from the map with its last
        // reference; one left here is a fault of ours.
        auto info = logger::NewReqInfo({}, {{"path", path}});
        logger::LogIf(logger::SetReqInfo(Context::Background(), info), errUnexpected);
        readersMap.erase(it);
        return nullptr;
    }
    it->second->IncLockRef();
    return it->second;
}

Result<std::shared_ptr<RLockedFile>> fsIOPool::Open(const std::string& path) {
    if (Error err = checkPathLength(path)) return err;
    shard& sh = shardOf(path);
    {
        std::lock_guard<std::mutex> l(sh.mu);
        if (auto h = lookupToRead(sh, path)) return h;
    }
    // Opened without the pool's mutex: this may wait for a writer's lock.
    auto opened = RLockedOpenFile(path, sys_);
    if (!opened.ok()) {
        return mapSysErr(opened.err(), {{kErrNotExist, errFileNotFound},
                                        {kErrPermission, errFileAccessDenied},
                                        {kErrIsDir, errNotRegularFile},
                                        {kErrNotDir, errFileAccessDenied}});
    }
    std::shared_ptr<RLockedFile> h = *opened;
    std::shared_ptr<RLockedFile> pooled;
    {
        std::lock_guard<std::mutex> l(sh.mu);
        pooled = lookupToRead(sh, path);
        if (!pooled) {
            sh.readersMap[path] = h;
            return h;
        }
    }
    // Another reader pooled one meanwhile: one handle per path.
    ignoreError(h->Close(), "a read-only handle that was never used");
    return pooled;
}

Result<std::unique_ptr<LockedFile>> fsIOPool::Write(const std::string& path) {
    if (Error err = checkPathLength(path)) return err;
    auto f = lockedOpenFile(path, O_RDWR, 0666, LockMode::blocking, sys_);
    if (!f.ok()) {
        return mapSysErr(f.err(), {{kErrNotExist, errFileNotFound},
                                   {kErrPermission, errFileAccessDenied},
                                   {kErrIsDir, errNotRegularFile}});
    }
    return f;
}

Result<std::unique_ptr<LockedFile>> fsIOPool::Create(const std::string& path) {
    if (Error err = checkPathLength(path)) return err;
    if (Error err = mkdirAll(PathDir(path), 0777, sys_)) return err;
    auto f = lockedOpenFile(path, O_RDWR | O_CREAT, 0666, LockMode::blocking, sys_);
    if (!f.ok()) {
        return mapSysErr(f.err(), {{kErrPermission, errFileAccessDenied}, {kErrIsDir, errNotRegularFile}});
    }
    return f;
}

Result<FileStat> fsIOPool::Stat(const std::string& path) {
    if (Error err = checkPathLength(path)) return err;
    return sys_.Stat(path);
}

Error fsIOPool::Close(const std::string& path) {
    if (Error err = checkPathLength(path)) return err;
    std::shared_ptr<RLockedFile> last;
    shard& sh = shardOf(path);
    {
        std::lock_guard<std::mutex> l(sh.mu);
        auto& readersMap = sh.readersMap;
        auto it = readersMap.find(path);
        if (it == readersMap.end()) return {};
        auto dropped = it->second->dropRef();
        if (dropped.ok() && *dropped) {
            last = std::move(it->second);
            readersMap.erase(it);
        }
    }
    // The close (and the release of the shared lock) runs without the pool's
    // mutex, so readers of other paths never wait for it. The entry is gone
    // already: a new reader opens a fresh handle.
    if (last) ignoreError(last->closeFile(), "the handle's last holder has nothing to do about it");
    return {};
}

}  // namespace vorex
