// Recursive create, recursive remove and rename with parents, each with one
// retry for what other tasks may do meanwhile, and the fixed mapping of their
// operating-system failures to drive errors; the path-length check and the
// file-error mapping that the drive layer shares.
//
// The `reliable...` cores make the calls and retry; they neither check their
// arguments nor map errors. No lock is taken: creation and removal by other
// tasks under the same roots show up only as the ENOENT and ENOTEMPTY
// failures that are retried once. Nothing here syncs a directory: a finished
// create, remove or rename may be lost in a crash, and callers that need it to
// last sync the parent themselves.
//
// Thread safety: stateless; safe from any number of tasks.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// The longest file-name component a path may have.
inline constexpr size_t kMaxPathComponent = 255;

// errFileNameTooLong when a component of `path` is longer than 255 bytes; the
// total length is not limited.
Error checkPathLength(const std::string& path);

// The common mapping of a file path's failure: not-exist and ENOTDIR give
// errFileNotFound, EACCES and EPERM errFileAccessDenied, ENFILE and EMFILE
// errTooManyOpenFiles; anything else (and no error) is returned unchanged.
Error osErrToFSFileErr(const Error& err);

// Removes a file, or a directory with everything below it; a missing path is
// success. errInvalidArguments for an empty path, errFileNameTooLong (path
// check), errFileAccessDenied when a parent is a file; others unchanged.
Error removeAll(const std::string& path, FSSyscalls& sys = osFS());

// Creates the directory and its missing parents with `perm` (reduced by the
// umask); an existing directory is success. errInvalidArguments for an empty
// path, errFileNameTooLong, errFileAccessDenied when a file is in the way;
// others unchanged.
Error mkdirAll(const std::string& path, uint32_t perm, FSSyscalls& sys = osFS());

// Renames `src` to `dst`, creating the missing parents of `dst` (0777) first.
// A file replaces a file; nothing replaces a directory. Errors:
// errInvalidArguments (an empty path), errFileNameTooLong, errFileAccessDenied
// (a file where a parent directory should be), errFileNotFound (the source or
// a parent is missing), errNotRegularFile (the destination is a directory),
// a CrossDeviceRenameError (different file systems); others unchanged.
Error renameAll(const std::string& src, const std::string& dst, FSSyscalls& sys = osFS());

// Remove everything at and below `path`; tried twice when an entry appeared
// meanwhile (ENOTEMPTY).
Error reliableRemoveAll(const std::string& path, FSSyscalls& sys = osFS());
// Create `path` with parents; tried twice when a parent vanished (ENOENT).
Error reliableMkdirAll(const std::string& path, uint32_t perm, FSSyscalls& sys = osFS());
// Create the parents of `dst`, then rename; tried twice when something
// vanished (ENOENT). A destination that is an existing directory fails with
// EEXIST (or with the source's lookup failure when the source is missing) and
// both paths stay as they were.
Error reliableRename(const std::string& src, const std::string& dst, FSSyscalls& sys = osFS());

// The failure of a rename between file systems. Its text is the message of
// errCrossDeviceRename followed by " (src)->(dst)"; it is not that value, but
// Is(err, errCrossDeviceRename) holds.
class CrossDeviceRenameError : public ErrorBase {
  public:
    CrossDeviceRenameError(std::string src, std::string dst) : Src(std::move(src)), Dst(std::move(dst)) {}
    std::string Message() const override;
    Error Unwrap() const override;

    const std::string Src;
    const std::string Dst;
};

}  // namespace vorex
