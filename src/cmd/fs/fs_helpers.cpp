/*
 * Puts argument checks, error mapping and logging around calls on the FSSyscalls that the caller
 * passes in. The stat helpers share fsStat and differ in the kind of entry they accept and in how
 * they map a failure. fsCreateFile is the longest path: it makes the parent, checks free space,
 * creates the file exclusively, copies through a reader that calls back into fsFAllocate, then
 * closes. Where an outcome is expected, such as a missing file on remove, the error is returned
 * without a log entry.
 */
#include "cmd/fs/fs_helpers.h"

#include <fcntl.h>
#include <linux/falloc.h>

#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/reserving_reader.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// The errno values by which a file system says it cannot pre-allocate. fsFAllocate turns them into
// success, so files can still be created there, just without reserved space.
constexpr ErrnoClass kErrNoReserve{{ENOSYS, EOPNOTSUPP}};

// The empty and length checks every helper opens with; failures logged.
Error checkFSPath(const Context& ctx, const std::string& path) {
    if (path.empty()) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    if (Error err = checkPathLength(path)) {
        logger::LogIf(ctx, err);
        return err;
    }
    return {};
}

// The length check alone (helpers that take no empty-path check); logged.
Error checkFSPathLength(const Context& ctx, const std::string& path) {
    if (Error err = checkPathLength(path)) {
        logger::LogIf(ctx, err);
        return err;
    }
    return {};
}

// A failure of a stat-based helper: mapped, logged unless the file is missing.
Error statFailure(const Context& ctx, const Error& err) {
    Error mapped = osErrToFSFileErr(err);
    if (mapped != errFileNotFound) logger::LogIf(ctx, mapped);
    return mapped;
}

}  // namespace

Error fsRemoveFile(const Context& ctx, const std::string& filePath, FSSyscalls& sys) {
    if (Error err = checkFSPath(ctx, filePath)) return err;
    Error err = sys.Unlink(filePath);
    // unlink(2) refuses a directory; remove(3) takes an empty one too.
    if (err && errnoOf(err) == EISDIR) err = sys.Rmdir(filePath);
    if (!err) return {};
    Error mapped = osErrToFSFileErr(err);
    if (mapped != errFileNotFound) logger::LogIf(ctx, mapped);
    return mapped;
}

Error fsRemoveAll(const Context& ctx, const std::string& dirPath, FSSyscalls& sys) {
    if (Error err = checkFSPath(ctx, dirPath)) return err;
    // Only these two classes get a volume error here. ENOTEMPTY can still come up in a recursive
    // removal when another task adds an entry after the directory was listed.
    Error err = mapSysErr(removeAll(dirPath, sys),
                          {{kErrPermission, errVolumeAccessDenied}, {kErrNotEmpty, errVolumeNotEmpty}});
    logger::LogIf(ctx, err);
    return err;
}

Error fsRemoveDir(const Context& ctx, const std::string& dirPath, FSSyscalls& sys) {
    if (Error err = checkFSPath(ctx, dirPath)) return err;
    Error err = sys.Rmdir(dirPath);
    // The mirror of fsRemoveFile: rmdir is tried first and ENOTDIR leads to unlink. The tests
    // below then judge the failure of whichever call ran last.
    if (err && errnoOf(err) == ENOTDIR) err = sys.Unlink(dirPath);
    if (!err) return {};
    if (errIs(err, kErrNotExist)) return errVolumeNotFound;
    if (errIs(err, kErrNotEmpty)) return errVolumeNotEmpty;
    logger::LogIf(ctx, err);
    return err;
}

Error fsMkdir(const Context& ctx, const std::string& dirPath, FSSyscalls& sys) {
    if (Error err = checkFSPath(ctx, dirPath)) return err;
    Error err = sys.Mkdir(dirPath, 0777);
    if (!err) return {};
    if (errIs(err, kErrExists)) return errVolumeExists;
    // A missing permission and a parent that is a file become one error, and the log gets that
    // fixed error rather than the errno. A missing parent matches neither test and is returned as
    // it came.
    if (errIs(err, kErrPermission) || errIs(err, kErrNotDir)) {
        logger::LogIf(ctx, errDiskAccessDenied);
        return errDiskAccessDenied;
    }
    logger::LogIf(ctx, err);
    return err;
}

Result<FileStat> fsStat(const Context& ctx, const std::string& path, FSSyscalls& sys) {
    if (Error err = checkFSPath(ctx, path)) return err;
    return sys.Stat(path);
}

Result<FileStat> fsStatVolume(const Context& ctx, const std::string& volume, FSSyscalls& sys) {
    auto st = fsStat(ctx, volume, sys);
    if (!st.ok()) {
        return mapSysErr(st.err(), {{kErrNotExist, errVolumeNotFound}, {kErrPermission, errVolumeAccessDenied}});
    }
    // An entry of the wrong kind is kept apart from a missing one, so errVolumeNotFound here comes
    // only from the failed stat above.
    if (!st->IsDir()) return errVolumeAccessDenied;
    return st;
}

Result<FileStat> fsStatDir(const Context& ctx, const std::string& statDir, FSSyscalls& sys) {
    auto st = fsStat(ctx, statDir, sys);
    if (!st.ok()) return statFailure(ctx, st.err());
    if (!st->IsDir()) return errFileNotFound;
    return st;
}

bool fsIsDir(const Context& ctx, const std::string& dirPath, FSSyscalls& sys) {
    auto st = fsStat(ctx, dirPath, sys);
    // A failure of any kind reads as false, so false does not prove that the path is missing or is
    // something else.
    return st.ok() && st->IsDir();
}

Result<FileStat> fsStatFile(const Context& ctx, const std::string& statFile, FSSyscalls& sys) {
    auto st = fsStat(ctx, statFile, sys);
    if (!st.ok()) return statFailure(ctx, st.err());
    // Only directories are turned away. A FIFO or a device passes here, although fsIsFile and
    // fsOpenFile insist on a regular file.
    if (st->IsDir()) return errFileNotFound;
    return st;
}

bool fsIsFile(const Context& ctx, const std::string& filePath, FSSyscalls& sys) {
    auto st = fsStat(ctx, filePath, sys);
    return st.ok() && st->IsRegular();
}

Result<fsOpenedFile> fsOpenFile(const Context& ctx, const std::string& readPath, int64_t offset,
                                FSSyscalls& sys) {
    if (readPath.empty() || offset < 0) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    if (Error err = checkFSPathLength(ctx, readPath)) return err;
    auto f = OpenFile(readPath, O_RDONLY, 0, sys);
    if (!f.ok()) return osErrToFSFileErr(f.err());
    // The file closes on every way out below with its owner.
    fsOpenedFile out{std::move(*f), 0};
    // The status is asked of the open handle, not of the path, so kind and size belong to the file
    // that will be read even if the path is replaced meanwhile.
    auto st = out.file->Stat();
    if (!st.ok()) return statFailure(ctx, st.err());
    if (!st->IsRegular()) {
        logger::LogIf(ctx, errNotRegularFile);
        return errNotRegularFile;
    }
    if (offset > 0) {
        if (auto s = out.file->Seek(offset, io::SeekStart); s.err) {
            logger::LogIf(ctx, s.err);
            return s.err;
        }
    }
    // The size is that of the whole file, whatever the offset: opening a 1000-byte file at offset
    // 100 gives 1000, and the caller works out the 900 bytes that remain.
    out.size = st->Size;
    return out;
}

Result<int64_t> fsCreateFile(const Context& ctx, const std::string& filePath, io::Reader* reader,
                             std::span<uint8_t> buf, int64_t fallocSize, FSSyscalls& sys) {
    if (filePath.empty() || reader == nullptr) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    if (Error err = checkFSPathLength(ctx, filePath)) return err;
    const std::string dir = PathDir(filePath);
    // The parent is made before the space check because checkDiskFree is asked about that
    // directory. If a later step fails, the directories made here stay.
    if (Error err = mkdirAll(dir, 0777, sys)) {
        logger::LogIf(ctx, err);
        return err;
    }
    if (Error err = checkDiskFree(dir, fallocSize, sys)) {
        logger::LogIf(ctx, err);
        return err;
    }
    auto f = OpenFile(filePath, O_WRONLY | O_CREAT | O_EXCL, 0666, sys);
    if (!f.ok()) return osErrToFSFileErr(f.err());
    std::unique_ptr<OSFile> file = std::move(*f);
    // Space is reserved as the data arrives, never the announced size at once.
    Error reserveErr;
    // The callback keeps its own copy of the reservation's failure. After the copy this tells it
    // apart from a read or write failure, and it is logged without the errno test that c.err has
    // to pass.
    ReservingReader reserving(*reader, fallocSize, [&](int64_t offset, int64_t len) {
        reserveErr = fsFAllocate(*file, offset, len);
        return reserveErr;
    });
    io::CopyResult c = buf.empty() ? io::Copy(*file, reserving) : io::CopyBuffer(*file, reserving, buf);
    if (reserveErr) {
        logger::LogIf(ctx, reserveErr);
        ignoreError(file->Close(), "the reservation failure is what the caller hears of");
        return reserveErr;
    }
    if (c.err) {
        // Only the drive's own failures are logged: a body that ended early or
        // did not match its announced checksums is the client's.
        if (errnoOf(c.err) != 0) logger::LogIf(ctx, c.err);
        ignoreError(file->Close(), "the copy failure is what the caller hears of");
        return c.err;
    }
    // On the success path the result of the close counts, since some file systems report a delayed
    // write failure only then. The failure paths above ignore it in favour of the earlier error.
    if (Error err = file->Close()) {
        logger::LogIf(ctx, err);
        return err;
    }
    return c.n;
}

Error fsFAllocate(OSFile& f, int64_t offset, int64_t len) {
    // fallocate(2) refuses a length of zero with EINVAL, which would end as errUnexpected below.
    if (len == 0) return {};
    Error err = f.Fallocate(FALLOC_FL_KEEP_SIZE, offset, len);
    if (!err || errIs(err, kErrNoReserve)) return {};
    if (errIs(err, kErrNoSpace)) return errDiskFull;
    if (errIs(err, kErrIO)) return err;
    return errUnexpected;
}

Error fsRenameFile(const Context& ctx, const std::string& sourcePath, const std::string& destPath,
                   FSSyscalls& sys) {
    if (Error err = checkFSPathLength(ctx, sourcePath)) return err;
    if (Error err = checkFSPathLength(ctx, destPath)) return err;
    // A source that cannot be statted is reported before renameAll is started, so that case never
    // reaches the logged rename failure below.
    if (auto st = sys.Stat(sourcePath); !st.ok()) return osErrToFSFileErr(st.err());
    Error err = renameAll(sourcePath, destPath, sys);
    logger::LogIf(ctx, err);
    return err;
}

Error fsDeleteFile(const Context& ctx, const std::string& basePath, const std::string& deletePath,
                   FSSyscalls& sys) {
    if (Error err = checkFSPathLength(ctx, basePath)) return err;
    if (Error err = checkFSPathLength(ctx, deletePath)) return err;
    Error err = deleteFile(basePath, deletePath, sys);
    if (err && err != errFileNotFound) logger::LogIf(ctx, err);
    return err;
}

}  // namespace vorex
