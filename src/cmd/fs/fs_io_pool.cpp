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

std::shared_ptr<RLockedFile> fsIOPool::lookupToRead(const std::string& path) {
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
    {
        std::lock_guard<std::mutex> l(mu_);
        if (auto h = lookupToRead(path)) return h;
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
    std::lock_guard<std::mutex> l(mu_);
    if (auto pooled = lookupToRead(path)) {
        // Another reader pooled one meanwhile: one handle per path.
        ignoreError(h->Close(), "a read-only handle that was never used");
        return pooled;
    }
    readersMap[path] = h;
    return h;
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

Error fsIOPool::Close(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    if (Error err = checkPathLength(path)) return err;
    auto it = readersMap.find(path);
    if (it == readersMap.end()) return {};
    ignoreError(it->second->Close(), "the handle's last holder has nothing to do about it");
    if (it->second->IsClosed()) readersMap.erase(it);
    return {};
}

}  // namespace vorex
