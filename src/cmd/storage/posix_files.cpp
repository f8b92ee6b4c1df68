// Writing, renaming, looking up and deleting files of the local drive.
#include <fcntl.h>
#include <linux/falloc.h>

#include <array>
#include <cstdint>

#include "base/context.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/reserving_reader.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// A file system that cannot reserve space.
constexpr ErrnoClass kErrNoReserve{{ENOSYS, EOPNOTSUPP}};

// Removes a file or an empty directory, whichever `p` is: unlink, then
// rmdir. The rmdir's failure is the answer unless `p` is no directory.
Error removePath(const std::string& p, FSSyscalls& sys) {
    Error err = sys.Unlink(p);
    if (!err) return {};
    Error dirErr = sys.Rmdir(p);
    if (!dirErr) return {};
    return errIs(dirErr, kErrNotDir) ? err : dirErr;
}

std::string withoutTrailingSlash(std::string p) {
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

bool isDirEmpty(const std::string& dirPath, FSSyscalls& sys) {
    auto fd = sys.Open(dirPath, O_RDONLY | O_DIRECTORY, 0);
    if (!fd.ok()) {
        if (!errIs(fd.err(), kErrNotExist)) logger::LogIf(Context(), fd.err());
        return false;
    }
    OSFile dir(sys, *fd, dirPath);
    // Room for a few records: "." and ".." come first, one more answers it.
    std::array<uint8_t, 4096> buf;
    for (;;) {
        auto n = sys.Getdents(dir.Fd(), buf, dirPath);
        if (!n.ok()) {
            if (!errIs(n.err(), kErrNotExist)) logger::LogIf(Context(), n.err());
            return false;
        }
        if (*n == 0) return true;
        bool found = false;
        auto err = walkDirents(std::span<const uint8_t>(buf).first(*n), [&](const RawDirent& d) -> Error {
            if (d.ino != 0 && d.name != "." && d.name != "..") found = true;
            return {};
        });
        if (err) {
            logger::LogIf(Context(), err);
            return false;
        }
        if (found) return false;
    }
}

Error deleteFile(const std::string& basePath, const std::string& path, FSSyscalls& sys) {
    // The volume directory itself is never removed, nor anything outside it.
    if (path == basePath || !isPathUnder(basePath, path, true)) return {};
    if (Error err = removePath(path, sys)) {
        if (errIs(err, kErrNotEmpty)) return {};
        return mapSysErr(err, {{kErrNotExist, errFileNotFound},
                               {kErrPermission, errFileAccessDenied},
                               {kErrIO, errFaultyDisk}});
    }
    ignoreError(deleteFile(basePath, PathDir(withoutTrailingSlash(path)), sys),
                "parents are pruned only while they are empty; the file itself is gone");
    return {};
}

// ---- writes -----------------------------------------------------------------

Result<std::unique_ptr<OSFile>> posix::openFile(const std::string& volume, const std::string& path,
                                                int flags) {
    return counted([&]() -> Result<std::unique_ptr<OSFile>> {
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        auto fp = filePath(*volDir, path);
        if (!fp.ok()) return fp.err();
        if (auto st = sys_.Stat(*fp); st.ok()) {
            if (!st->IsRegular()) return errNotRegularFile;
        } else if (auto err = mkdirAll(PathDir(*fp), 0777, sys_)) {
            return err;
        }
        auto f = OpenFile(*fp, flags, 0666, sys_);
        if (!f.ok()) {
            return mapSysErr(f.err(), {{kErrNotDir, errFileAccessDenied},
                                       {kErrPermission, errFileAccessDenied},
                                       {kErrIO, errFaultyDisk},
                                       {kErrTooManyFiles, errTooManyOpenFiles}});
        }
        return f;
    }());
}

Error posix::WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) {
    return counted([&]() -> Error {
        if (auto err = checkFaulty()) return err;
        // O_SYNC: every write is on the disk when it returns. O_EXCL: an
        // existing file is an error, never overwritten in place.
        auto f = openFile(volume, path, O_WRONLY | O_CREAT | O_EXCL | O_SYNC);
        if (!f.ok()) return f.err();
        // The file is ours (exclusive create): a failed write takes it away
        // again, so a short or broken stream never leaves a partial file.
        auto removeOnFailure = makeScopeGuard([&] { ignoreError(sys_.Unlink((*f)->Name()), "best effort"); });
        auto buf = pool.Get();
        auto r = io::CopyBuffer(**f, reader, buf.span());
        // Every write was synchronous, but a file system may still report a
        // failure only at close (network file systems do): it is not hidden.
        Error closeErr = (*f)->Close();
        if (r.err) return r.err;
        if (closeErr) return mapSysErr(closeErr, {{kErrIO, errFaultyDisk}});
        removeOnFailure.Dismiss();
        return {};
    }());
}

Error posix::AppendFile(const std::string& volume, const std::string& path, std::span<const uint8_t> buf) {
    return counted([&]() -> Error {
        if (auto err = checkFaulty()) return err;
        auto f = openFile(volume, path, O_WRONLY | O_CREAT | O_APPEND | O_SYNC);
        if (!f.ok()) return f.err();
        if (auto w = (*f)->Write(buf); w.err) return w.err;
        return (*f)->Close();
    }());
}

Error posix::CreateFile(const std::string& volume, const std::string& path, int64_t size,
                        io::Reader& reader) {
    return counted([&]() -> Error {
        if (size < -1) return errInvalidArguments;
        if (auto err = checkFaulty()) return err;
        // Free space first: a full drive refuses before anything is touched.
        if (auto err = checkDiskFree(diskPath, size, sys_)) return mapSysErr(err, {{kErrIO, errFaultyDisk}});
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        auto fp = filePath(*volDir, path);
        if (!fp.ok()) return fp.err();
        if (auto err = mkdirAll(PathDir(*fp), 0777, sys_)) return err;

        // Shards are written uncached; there is no fallback to the page cache.
        auto f = OpenFileDirect(*fp, O_WRONLY | O_CREAT | O_EXCL, 0666, sys_);
        if (!f.ok()) {
            return mapSysErr(f.err(), {{kErrPermission, errFileAccessDenied},
                                       {kErrExists, errFileAccessDenied},
                                       {kErrIO, errFaultyDisk}});
        }
        OSFile& file = **f;
        // Created here (exclusively): removed again on every failure below.
        auto removeOnFailure = makeScopeGuard([&] {
            ignoreError(file.Close(), "already failing");
            ignoreError(sys_.Unlink(file.Name()), "best effort");
        });
        // The shard's space is reserved as its data arrives, keeping the
        // visible size, so that the copy rarely runs out of space half-way
        // and a stream that stalls holds no more than one step of it.
        auto reserve = [&file](int64_t offset, int64_t len) -> Error {
            Error err = file.Fallocate(FALLOC_FL_KEEP_SIZE, offset, len);
            if (!err || errIs(err, kErrNoReserve)) return {};
            if (errIs(err, kErrNoSpace)) return errDiskFull;
            if (errIs(err, kErrIO)) return errFaultyDisk;
            return errUnexpected;
        };

        auto buf = directWritePool().Get();
        // A stream longer than announced is refused after one byte too many
        // rather than copied whole: the size and the stream may come from
        // another node.
        io::LimitedReader limited(reader, size >= 0 && size < INT64_MAX ? size + 1 : INT64_MAX);
        ReservingReader reserving(limited, size, reserve);
        auto copied = ioutil::CopyAligned(file, reserving, buf.span());
        if (copied.err) return copied.err;
        if (size >= 0 && copied.n < size) return errLessData;
        if (size >= 0 && copied.n > size) return errMoreData;

        // O_DIRECT bypasses the page cache, not the disk's own cache, and the
        // unaligned tail went through the page cache: the sync makes the data
        // and the file's size survive a power loss. The file's name is made
        // durable by the rename that moves it into place (RenameFile).
        if (auto err = file.Sync()) return mapSysErr(err, {{kErrIO, errFaultyDisk}});
        if (auto err = file.Close()) return mapSysErr(err, {{kErrIO, errFaultyDisk}});
        removeOnFailure.Dismiss();
        return {};
    }());
}

// ---- renames ----------------------------------------------------------------

Error posix::syncRename(const std::string& srcFilePath, const std::string& dstFilePath,
                        const std::string& dstFirstExisting, bool dstDurable) {
    std::string dir = PathDir(dstFilePath);
    if (dstDurable) {
        // The destination's parent holds the new name: it survives a power loss.
        if (auto err = syncDir(dir, sys_)) return err;
        // Parents that the rename created hold each other up to the first one
        // that existed before: they survive too.
        while (dir != dstFirstExisting && dir.size() > dstFirstExisting.size()) {
            dir = PathDir(dir);
            if (auto err = syncDir(dir, sys_)) return err;
        }
    }
    // The source's parent lost the old name: it does not come back. A
    // concurrent rename or delete may already have pruned that parent once it
    // was empty; the old name went with it.
    const std::string srcDir = PathDir(srcFilePath);
    if (srcDir != PathDir(dstFilePath)) {
        if (auto err = syncDir(srcDir, sys_); err && !errIs(err, kErrNotExist)) return err;
    }
    return {};
}

Error posix::RenameFile(const std::string& srcVolume, const std::string& srcPath,
                        const std::string& dstVolume, const std::string& dstPath) {
    return renameFile(srcVolume, srcPath, dstVolume, dstPath, false);
}

Error posix::RenameFileSyncLater(const std::string& srcVolume, const std::string& srcPath,
                                 const std::string& dstVolume, const std::string& dstPath) {
    return renameFile(srcVolume, srcPath, dstVolume, dstPath, true);
}

Error posix::renameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                        const std::string& dstPath, bool syncLater) {
    return counted([&]() -> Error {
        if (auto err = checkFaulty()) return err;
        if (auto err = checkDiskFound()) return err;
        auto srcVolDir = getVolDir(srcVolume);
        if (!srcVolDir.ok()) return srcVolDir.err();
        auto dstVolDir = getVolDir(dstVolume);
        if (!dstVolDir.ok()) return dstVolDir.err();
        for (const std::string* dir : {&*srcVolDir, &*dstVolDir}) {
            if (auto st = sys_.Stat(*dir); !st.ok()) {
                return mapSysErr(st.err(), {{kErrNotExist, errVolumeNotFound}, {kErrIO, errFaultyDisk}});
            }
        }
        const bool srcIsDir = HasSuffix(srcPath, "/");
        const bool dstIsDir = HasSuffix(dstPath, "/");
        if (srcIsDir != dstIsDir) return errFileAccessDenied;

        // Neither side may be the volume directory itself: a rename of ""
        // would move a whole volume.
        auto src = filePath(*srcVolDir, srcPath, Join::Below);
        if (!src.ok()) return src.err();
        auto dst = filePath(*dstVolDir, dstPath, Join::Below);
        if (!dst.ok()) return dst.err();
        // Both sides and their parents change until the parents are pruned.
        const std::vector<std::string> changing = {*src, *dst};
        markChanging(changing);
        auto unmark = makeScopeGuard([&] { unmarkChanging(changing); });

        if (srcIsDir) {
            auto st = sys_.Stat(*dst);
            if (st.ok()) {
                // An empty directory at the destination stands for nothing.
                if (!isDirEmpty(*dst, sys_)) return errFileAccessDenied;
                if (auto err = removePath(*dst, sys_)) {
                    return errIs(err, kErrNotEmpty) ? errFileAccessDenied : err;
                }
            } else if (errIs(st.err(), kErrIO)) {
                return errFaultyDisk;
            } else if (!errIs(st.err(), kErrNotExist)) {
                return st.err();
            }
        }

        // A name moved into the temporary area is on its way out (a delete),
        // or kept there only until a commit that syncs the folder it left (an
        // overwritten object set aside): only its leaving must be durable.
        // One atomic rename keeps the entry at one of its two places through a
        // power loss, so the destination's side needs no sync.
        const bool dstDurable = dstVolume != systemTmpVolume;
        // The nearest parent of the destination that exists now; the ones
        // below it are created by the rename and need syncing with it.
        std::string firstExisting = PathDir(*dst);
        while (dstDurable && firstExisting != *dstVolDir && !sys_.Stat(firstExisting).ok()) {
            firstExisting = PathDir(firstExisting);
        }

        // The caller's next rename into the folder syncs it, and with it this
        // name; the name's leaving the temporary area needs no sync, since
        // start-up purges whatever a power loss leaves there. A parent made
        // here is synced now, as it would be without the deferral.
        const bool deferSyncs = syncLater && !srcIsDir && srcVolume == systemTmpVolume && dstDurable &&
                                firstExisting == PathDir(*dst);

        // rename(2) is atomic: a crash at any point leaves the old name or
        // the new one, and a file moved onto a file replaces it.
        if (auto err = renameAll(*src, *dst, sys_)) return mapSysErr(err, {{kErrIO, errFaultyDisk}});
        // Until the directories are synced the rename may be undone by a
        // power loss: an unknown outcome is a failure, not a success.
        if (!deferSyncs) {
            if (auto err = syncRename(*src, *dst, firstExisting, dstDurable))
                return mapSysErr(err, {{kErrIO, errFaultyDisk}});
        }

        const std::string srcParent = PathDir(*src);
        if (isDirEmpty(srcParent, sys_)) {
            ignoreError(deleteFile(*srcVolDir, srcParent, sys_), "pruning empty parents is best effort");
        }
        return {};
    }());
}

// ---- lookups and deletes ------------------------------------------------------

Result<FileInfo> posix::StatFile(const std::string& volume, const std::string& path) {
    return counted([&]() -> Result<FileInfo> {
        auto volDir = openVolume(volume, VolLookup::NotExistOnly);
        if (!volDir.ok()) return volDir.err();
        auto fp = filePath(*volDir, path, Join::Clean);
        if (!fp.ok()) return fp.err();
        auto st = sys_.Stat(*fp);
        if (!st.ok()) {
            return mapSysErr(
                st.err(),
                {{kErrNotExist, errFileNotFound}, {kErrIO, errFaultyDisk}, {kErrNotDir, errFileNotFound}});
        }
        if (st->IsDir()) return errFileNotFound;
        FileInfo fi;
        fi.Volume = volume;
        fi.Name = path;
        fi.ModTime = st->ModTime;
        fi.Size = st->Size;
        fi.Mode = st->Mode;
        return fi;
    }());
}

Error posix::DeleteFile(const std::string& volume, const std::string& path) {
    return counted([&]() -> Error {
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        auto fp = filePath(*volDir, path);
        if (!fp.ok()) return fp.err();
        const std::vector<std::string> changing = {withoutTrailingSlash(*fp)};
        markChanging(changing);
        auto unmark = makeScopeGuard([&] { unmarkChanging(changing); });
        return deleteFile(*volDir, *fp, sys_);
    }());
}

// ---- changes in flight ------------------------------------------------------

void posix::markChanging(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> l(changesMu_);
    for (const auto& p : paths) changing_.insert(p);
}

void posix::unmarkChanging(const std::vector<std::string>& paths) {
    {
        std::lock_guard<std::mutex> l(changesMu_);
        for (const auto& p : paths) {
            if (auto it = changing_.find(p); it != changing_.end()) changing_.erase(it);
        }
    }
    changesCv_.notify_all();
}

bool posix::changingBelow(const std::string& dir) const {
    if (changing_.contains(dir)) return true;
    const std::string below = dir + "/";
    auto it = changing_.lower_bound(below);
    return it != changing_.end() && HasPrefix(*it, below);
}

bool posix::settledEmptyDir(const std::string& dir) {
    std::unique_lock<std::mutex> l(changesMu_);
    changesCv_.wait(l, [&] { return !changingBelow(dir); });
    // Held for this one read of a directory expected to be empty: no change
    // below it can begin meanwhile, so what it finds is a settled state.
    return isDirEmpty(dir, sys_);
}

DeleteFileBulkResult posix::DeleteFileBulk(const std::string& volume, const std::vector<std::string>& paths) {
    DeleteFileBulkResult res;
    res.errs.reserve(paths.size());
    for (const auto& p : paths) res.errs.push_back(DeleteFile(volume, p));
    return res;
}

}  // namespace vorex
