// The FS backend's file helpers: one file-system call each, with its
// arguments checked first (an empty path is errInvalidArguments, a component
// longer than 255 bytes errFileNameTooLong, both logged), the platform's
// failure turned into the drive's fixed errors, and unexpected failures
// logged under the request's context. Expected outcomes (a missing file on
// remove or stat, an existing bucket on create, a missing or non-empty bucket
// on remove, any fsStat failure) are returned silently. The common mapping of
// a file path's failure is osErrToFSFileErr of cmd/storage/fs_ops.h.
//
// Thread safety: stateless; safe from any number of tasks. Races on one path
// are settled by the file system and the callers' namespace locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// Removes a file (or an empty directory). Failures through osErrToFSFileErr;
// all but errFileNotFound logged.
Error fsRemoveFile(const Context& ctx, const std::string& filePath, FSSyscalls& sys = osFS());
// Removes a directory with everything below it. EACCES/EPERM give
// errVolumeAccessDenied, ENOTEMPTY errVolumeNotEmpty; all failures logged.
Error fsRemoveAll(const Context& ctx, const std::string& dirPath, FSSyscalls& sys = osFS());
// Removes one entry: a file or an empty directory. errVolumeNotFound and
// errVolumeNotEmpty unlogged; other failures logged and unchanged.
Error fsRemoveDir(const Context& ctx, const std::string& dirPath, FSSyscalls& sys = osFS());
// Makes one directory (0777, no parents). errVolumeExists unlogged;
// errDiskAccessDenied (no permission, or a parent is a file) logged.
Error fsMkdir(const Context& ctx, const std::string& dirPath, FSSyscalls& sys = osFS());

// stat(2) following links; the platform's failure unchanged, not logged.
Result<FileStat> fsStat(const Context& ctx, const std::string& path, FSSyscalls& sys = osFS());
// A bucket directory: errVolumeNotFound when missing, errVolumeAccessDenied
// without permission or for an entry that is not a directory.
Result<FileStat> fsStatVolume(const Context& ctx, const std::string& volume, FSSyscalls& sys = osFS());
// A directory: errFileNotFound for anything else; failures through
// osErrToFSFileErr, logged unless errFileNotFound.
Result<FileStat> fsStatDir(const Context& ctx, const std::string& statDir, FSSyscalls& sys = osFS());
bool fsIsDir(const Context& ctx, const std::string& dirPath, FSSyscalls& sys = osFS());
// Not a directory (a directory gives errFileNotFound); failures as fsStatDir.
Result<FileStat> fsStatFile(const Context& ctx, const std::string& statFile, FSSyscalls& sys = osFS());
// True only for a regular file.
bool fsIsFile(const Context& ctx, const std::string& filePath, FSSyscalls& sys = osFS());

// The regular file at `readPath`, opened and positioned at `offset`, and the
// size of the whole file. The caller closes the file.
struct fsOpenedFile {
    std::unique_ptr<OSFile> file;
    int64_t size = 0;
};
// Errors: errInvalidArguments (empty path, negative offset), the open's and
// stat's failures through osErrToFSFileErr, errNotRegularFile, the seek's.
Result<fsOpenedFile> fsOpenFile(const Context& ctx, const std::string& readPath, int64_t offset,
                                FSSyscalls& sys = osFS());

// Writes everything `reader` gives into the new file `filePath` (0666, its
// parents made 0777) and returns the bytes written. The file must not exist
// yet (O_CREAT|O_EXCL: every caller writes a fresh temporary name, so no
// stale tail of an earlier file can survive); EEXIST comes back unchanged.
// `buf`, when not empty, is the copy buffer. With `fallocSize` > 0 the space
// is reserved first (keep-size), after checkDiskFree of the parent for that
// size (errDiskFull). A copy failure is returned (an io::ErrUnexpectedEOF
// through a caller's buffer unlogged); the partly written file stays for the
// caller to remove. Nothing is synced.
Result<int64_t> fsCreateFile(const Context& ctx, const std::string& filePath, io::Reader* reader,
                             std::span<uint8_t> buf, int64_t fallocSize, FSSyscalls& sys = osFS());
// Reserves [offset, offset+len) without changing the file's size. A file
// system without pre-allocation counts as success; ENOSPC gives errDiskFull,
// EIO comes back unchanged, anything else is errUnexpected.
Error fsFAllocate(OSFile& f, int64_t offset, int64_t len);
// renameAll after a stat of the source (its failure through
// osErrToFSFileErr, unlogged); a rename failure is logged.
Error fsRenameFile(const Context& ctx, const std::string& sourcePath, const std::string& destPath,
                   FSSyscalls& sys = osFS());
// deleteFile of cmd/storage: the file, then every parent that became empty
// up to but not including `basePath`. Logged unless errFileNotFound.
Error fsDeleteFile(const Context& ctx, const std::string& basePath, const std::string& deletePath,
                   FSSyscalls& sys = osFS());

}  // namespace vorex
