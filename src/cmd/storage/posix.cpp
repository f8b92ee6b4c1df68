// Opening and checking a local drive, its state, its space and the opening
// checks shared by every operation.
#include "cmd/storage/posix.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/disk/disk.h"
#include "pkg/mountinfo/mountinfo.h"

namespace vorex {

namespace {

// Turns a path into a usable drive handle and supplies the gate that volume operations pass
// through. Opening resolves the path, creates it if needed, probes it and records its device and
// inode, which later lookups compare to notice a replaced directory. A volume request then goes
// through the error counter, the identity check, the name check and the volume lookup, in that
// order, before its own path is joined and checked. The atomics for faults and connection are
// shared by all requests, while teardown is coordinated through the mutex in self_.
constexpr const char* kWritableProbe = ".writable-check.tmp";

// The path made absolute against the working directory, cleaned.
Result<std::string> absPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return PathClean(path);
    // The error_code overload reports a vanished or unreadable working directory as a result
    // instead of throwing.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The library reports getcwd's errno through the error code.
    if (ec) return SysError("getwd", ".", ec.value());
    // With working directory /srv, the path "data" becomes /srv/data.
    return PathClean(cwd.string() + "/" + path);
}

}  // namespace

// ---- drive paths and statistics --------------------------------------------

Result<disk::Info> getDiskInfo(const std::string& path, FSSyscalls& sys) {
    // The length check comes first, so an overlong path fails without a system call.
    if (auto err = checkPathLength(path)) return err;
    auto info = sys.GetInfo(path);
    if (!info.ok()) return mapSysErr(info.err(), {{kErrNotExist, errDiskNotFound}});
    return info;
}

Result<std::string> getValidPath(const std::string& path, FSSyscalls& sys) {
    if (path.empty()) return errInvalidArguments;
    auto abs = absPath(path);
    if (!abs.ok()) return abs.err();
    const std::string& p = *abs;

    auto st = sys.Stat(p);
    if (!st.ok()) {
        // Only a missing path leads to creation; a permission or I/O failure is returned unmapped.
        if (!errIs(st.err(), kErrNotExist)) return st.err();
        if (auto err = mkdirAll(p, 0777, sys)) return err;
    } else if (!st->IsDir()) {
        return SysError("stat", p, ENOTDIR);
    }

    // Runs after the creation above because the statistics need an existing path; a drive refused
    // here as too small keeps its new directory.
    auto info = getDiskInfo(p, sys);
    if (!info.ok()) return info.err();
    if (usableShare(info->Total) <= kMinDiskSize) return errDiskTooSmall;

    // The drive must take new files; the probe goes again on every way out.
    const std::string probe = p + "/" + kWritableProbe;
    auto fd = sys.Open(probe, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!fd.ok()) return fd.err();
    ignoreError(sys.Close(*fd, probe), "the probe only had to be created");
    ignoreError(sys.Unlink(probe), "a probe left behind is harmless and replaced next time");
    return p;
}

// The size is compared with the usable share, not the raw free space: with 1000 MiB free, 950 MiB
// is usable, so 960 MiB is refused. A size of -1 passes the second test, leaving only the minimum
// to decide.
Error checkDiskFree(const std::string& diskPath, int64_t size, FSSyscalls& sys) {
    auto info = getDiskInfo(diskPath, sys);
    if (!info.ok()) return info.err();
    const int64_t usable = usableShare(info->Free);
    if (usable <= kMinDiskSize) return errDiskFull;
    if (size > usable) return errDiskFull;
    return {};
}

// ---- opening ---------------------------------------------------------------

Result<std::unique_ptr<posix>> newPosix(const std::string& path, PosixOptions opts) {
    FSSyscalls& sys = opts.sys ? *opts.sys : osFS();
    auto p = getValidPath(path, sys);
    if (!p.ok()) return p.err();
    // Taken after getValidPath, which may just have created the directory; this device and inode
    // become the identity checkDiskFound compares against.
    auto fi = sys.Stat(*p);
    if (!fi.ok()) return fi.err();
    // Must be evaluated before opts is moved into the constructor below.
    const bool mount = opts.isMountPoint ? opts.isMountPoint(*p) : mountinfo::IsLikelyMountPoint(*p);
    std::unique_ptr<posix> drive(new posix(*p, *fi, mount, std::move(opts)));
    // A mount point's usage comes from the file-system statistics instead.
    if (!drive->diskMount) drive->diskUsage();
    return drive;
}

// Members initialize in declaration order, so opts_ is ready when sys_ and clock_ read it; moving
// opts_ below them in the class would break this.
posix::posix(std::string path, FileStat fi, bool mount, PosixOptions opts)
    : diskPath(std::move(path)),
      diskFileInfo(fi),
      diskMount(mount),
      opts_(std::move(opts)),
      sys_(opts_.sys ? *opts_.sys : osFS()),
      clock_(opts_.clock ? *opts_.clock : realClock()),
      pool(32768, kDirectIOAlignment),
      self_(std::make_shared<DriveRef>()) {
    self_->drive = this;
}

posix::~posix() {
    ignoreError(Close(), "Close always succeeds");
    {
        // From here on no crawler pass starts, and parked walk feeders find
        // no drive when they resume and end their walks.
        std::lock_guard<std::mutex> l(self_->mu);
        self_->drive = nullptr;
    }
    // Waited for without holding self_->mu, since a pass needs that mutex to touch crawlTimer.
    crawlTasks_.Wait();
    std::unique_lock<std::mutex> l(self_->mu);
    // A walk step that took the pointer before it was cleared still uses this object, so
    // destruction blocks until active falls to 0.
    self_->cv.wait(l, [this] { return self_->active == 0; });
}

// ---- identity and state -----------------------------------------------------

Error posix::Close() {
    stopUsageCh->Close();
    Timer pending;
    {
        std::lock_guard<std::mutex> l(self_->mu);
        // Moved out under the mutex but stopped after its release, so Stop never runs with
        // self_->mu held.
        pending = std::move(self_->crawlTimer);
    }
    pending.Stop();
    connected.store(false);
    return {};
}

Result<DiskInfo> posix::DiskInfo() {
    auto info = getDiskInfo(diskPath, sys_);
    if (!info.ok()) return info.err();
    auto root = disk::IsRootDisk(diskPath);
    if (!root.ok()) return root.err();
    ::vorex::DiskInfo di;
    di.Total = info->Total;
    di.Free = info->Free;
    // Without a mount point this is the crawler's last stored total, 0 until one is stored.
    di.Used = diskMount ? info->Total - info->Free : totalUsed.load();
    di.RootDisk = *root;
    return di;
}

// ---- the opening checks ------------------------------------------------------

Error posix::checkFaulty() const {
    // Five counted faults are tolerated; the sixth shuts the drive off for good, as nothing resets
    // the counter.
    if (ioErrCount.load() > 5) return errFaultyDisk;
    return {};
}

void posix::countFaulty(const Error& err) {
    if (err == errFaultyDisk) ioErrCount.fetch_add(1);
}

Error posix::counted(Error err) {
    countFaulty(err);
    return err;
}

Error posix::checkDiskFound() {
    if (!connected.load()) return errDiskNotFound;
    auto st = sys_.Stat(diskPath);
    // A failed lookup leaves connected set, so a path that is only temporarily missing can serve
    // again, unlike a replaced one.
    if (!st.ok()) {
        return mapSysErr(st.err(), {{kErrNotExist, errDiskNotFound},
                                    {kErrNameTooLong, errFileNameTooLong},
                                    {kErrIO, errFaultyDisk}});
    }
    if (st->Dev != diskFileInfo.Dev || st->Ino != diskFileInfo.Ino) {
        // Another directory sits at the drive path (a fresh disk mounted
        // there, or the mount gone and its empty mount point left): this
        // handle never serves again.
        connected.store(false);
        return errDiskNotFound;
    }
    return {};
}

Result<std::string> posix::getVolDir(const std::string& volume) const {
    if (auto err = checkVolumeName(volume)) return err;
    std::string dir = pathJoin(diskPath, volume);
    // The last argument also refuses a name that joins to the drive root itself.
    if (!isPathUnder(diskPath, dir, true)) return errVolumeNotFound;
    return dir;
}

Result<std::string> posix::openVolume(const std::string& volume, VolLookup lookup) {
    auto volDir = volumeForRead(volume);
    if (!volDir.ok()) return volDir;
    if (auto err = volumeLookup(*volDir, lookup)) return err;
    return volDir;
}

// The counter is tested first so that a faulty drive is not touched even by the identity lookup.
Result<std::string> posix::volumeForRead(const std::string& volume) {
    if (auto err = checkFaulty()) return err;
    if (auto err = checkDiskFound()) return err;
    return getVolDir(volume);
}

Error posix::volumeLookup(const std::string& volDir, VolLookup lookup) {
    auto st = sys_.Stat(volDir);
    if (st.ok()) return {};
    switch (lookup) {
        case VolLookup::Standard:
            return mapSysErr(st.err(), {{kErrNotExist, errVolumeNotFound}, {kErrIO, errFaultyDisk}});
        // EIO stays unmapped here, so countFaulty does not count it.
        case VolLookup::NotExistOnly: return mapSysErr(st.err(), {{kErrNotExist, errVolumeNotFound}});
        case VolLookup::TooManyFiles:
            return mapSysErr(st.err(), {{kErrNotExist, errVolumeNotFound},
                                        {kErrIO, errFaultyDisk},
                                        {kErrTooManyFiles, errTooManyOpenFiles}});
    }
    return {};
}

Result<std::string> posix::filePath(const std::string& volDir, const std::string& path, Join join) const {
    if (auto err = checkVolumePath(path)) return err;
    std::string p = join == Join::KeepSlash ? pathJoin(volDir, path) : PathJoin(volDir, path);
    // Only Join::Below rejects a path that resolves to the volume directory itself.
    if (!isPathUnder(volDir, p, join == Join::Below)) return errInvalidArguments;
    // Checked on the joined path, so the drive and volume prefix are covered too.
    if (auto err = checkPathLength(p)) return err;
    return p;
}

}  // namespace vorex
