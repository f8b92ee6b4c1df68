// Volumes of the local drive: create, list, look up and delete.
#include <fcntl.h>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

// Flushes the directory's own entries, so that a name just made in it reaches the disk.
// O_DIRECTORY makes the open itself fail when the path is anything but a directory.
Error syncDir(const std::string& dir, FSSyscalls& sys) {
    auto fd = sys.Open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (!fd.ok()) return fd.err();
    OSFile d(sys, *fd, dir);
    if (auto err = d.Sync()) return err;
    // A close error is returned too, so success means that both the sync and the close went
    // through.
    return d.Close();
}

// Whatever makes the directory unreadable comes back as errDiskNotFound; only the path length
// check and the Stat below return other errors.
Result<std::vector<VolInfo>> listVols(const std::string& diskPath, FSSyscalls& sys) {
    if (auto err = checkPathLength(diskPath)) return err;
    auto entries = readDir(diskPath, sys);
    if (!entries.ok()) return errDiskNotFound;
    std::vector<VolInfo> vols;
    for (const auto& entry : *entries) {
        if (!HasSuffix(entry, "/")) continue;
        // Measured without the slash: "ab/" counts 2 and is skipped, "abc/" counts 3 and is
        // listed. MakeVol refuses the same short names.
        if (TrimSuffix(entry, "/").size() < 3) continue;
        auto st = sys.Stat(pathJoin(diskPath, entry));
        if (!st.ok()) {
            if (errIs(st.err(), kErrNotExist)) continue;  // removed meanwhile
            return mapSysErr(st.err(), {{kErrIO, errFaultyDisk}});
        }
        // Created is the directory's modification time, so it moves when an entry directly inside
        // the volume is added or removed.
        vols.push_back(VolInfo{PathBase(entry), st->ModTime});
    }
    return vols;
}

Error posix::MakeVol(const std::string& volume) {
    // The lambda is called on the spot, so `counted` receives its finished result; each early
    // return below passes through it as well.
    return counted([&]() -> Error {
        if (auto err = checkFaulty()) return err;
        if (auto err = checkDiskFound()) return err;
        if (volume.size() < 3) return errInvalidArguments;
        auto volDir = getVolDir(volume);
        if (!volDir.ok()) return volDir.err();
        auto st = sys_.Stat(*volDir);
        // Stat succeeding is enough: a plain file of that name also blocks the volume.
        if (st.ok()) return errVolumeExists;
        Error err = st.err();
        // Any other Stat error skips the creation and goes straight to the mapping at the end.
        if (errIs(err, kErrNotExist)) {
            // The parents that mkdir makes are empty until the last one is.
            const std::vector<std::string> changing = {*volDir};
            markChanging(changing);
            // Runs on leaving this block, after both mkdirAll and syncDir and also when either
            // failed, so the mark covers the whole change and never outlives it.
            auto unmark = makeScopeGuard([&] { unmarkChanging(changing); });
            err = mkdirAll(*volDir, 0777, sys_);
            // mkdir: the volume exists until a crash; syncing its parent
            // directory: it survives a power loss too.
            if (!err) err = syncDir(PathDir(*volDir), sys_);
        }
        return mapSysErr(err, {{kErrPermission, errDiskAccessDenied}, {kErrIO, errFaultyDisk}});
    }());
}

Result<std::vector<VolInfo>> posix::ListVols() {
    return counted([&]() -> Result<std::vector<VolInfo>> {
        if (auto err = checkFaulty()) return err;
        if (auto err = checkDiskFound()) return err;
        auto vols = listVols(diskPath, sys_);
        if (!vols.ok()) return mapSysErr(vols.err(), {{kErrIO, errFaultyDisk}});
        return vols;
    }());
}

Result<VolInfo> posix::StatVol(const std::string& volume) {
    return counted([&]() -> Result<VolInfo> {
        if (auto err = checkFaulty()) return err;
        if (auto err = checkDiskFound()) return err;
        auto volDir = getVolDir(volume);
        if (!volDir.ok()) return volDir.err();
        auto st = sys_.Stat(*volDir);
        if (!st.ok())
            return mapSysErr(st.err(), {{kErrNotExist, errVolumeNotFound}, {kErrIO, errFaultyDisk}});
        // The name is the caller's own string, not one read back from the drive.
        return VolInfo{volume, st->ModTime};
    }());
}

Error posix::DeleteVol(const std::string& volume) {
    return counted([&]() -> Error {
        if (auto err = checkFaulty()) return err;
        if (auto err = checkDiskFound()) return err;
        auto volDir = getVolDir(volume);
        // Rmdir itself refuses a directory with entries, so no listing is made first, and a file
        // created just before the call cannot be lost with the volume.
        if (!volDir.ok()) return volDir.err();
        // Only the empty directory itself goes; a file of the volume's name
        // is not a volume and stays.
        return mapSysErr(sys_.Rmdir(*volDir), {{kErrNotExist, errVolumeNotFound},
                                               {kErrNotEmpty, errVolumeNotEmpty},
                                               {kErrPermission, errDiskAccessDenied},
                                               {kErrIO, errFaultyDisk}});
    }());
}

}  // namespace vorex
