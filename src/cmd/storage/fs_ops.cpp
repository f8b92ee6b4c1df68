#include "cmd/storage/fs_ops.h"

#include <fcntl.h>

#include <string_view>
#include <vector>

#include "base/strings.h"
#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

constexpr int kAttempts = 2;

Error errInvalid(const char* op, const std::string& path) {
    return SysError(op, path, EINVAL);
}

// Every name in the directory `path` except "." and "..", whatever its kind.
// The directory is opened without following a link, so removal never leaves
// the tree it was given.
Result<std::vector<std::string>> entriesOf(const std::string& path, FSSyscalls& sys) {
    auto fd = sys.Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!fd.ok()) return fd.err();
    OSFile dir(sys, *fd, path);
    auto buf = direntPool().Get();
    std::vector<std::string> names;
    for (;;) {
        auto n = sys.Getdents(dir.Fd(), buf.span(), path);
        if (!n.ok()) return n.err();
        if (*n == 0) break;
        auto err = walkDirents(buf.span().first(*n), [&](const RawDirent& d) -> Error {
            if (d.ino != 0 && d.name != "." && d.name != "..") names.emplace_back(d.name);
            return {};
        });
        if (err) return err;
    }
    ignoreError(dir.Close(), "closing a directory read handle");
    return names;
}

// Removes `path` and everything below it; a path that is gone is success.
Error removeTree(const std::string& path, FSSyscalls& sys) {
    auto st = sys.Lstat(path);
    if (!st.ok()) return errIs(st.err(), kErrNotExist) ? Error() : st.err();
    if (!st->IsDir()) {
        auto err = sys.Unlink(path);
        return errIs(err, kErrNotExist) ? Error() : err;
    }
    auto names = entriesOf(path, sys);
    if (!names.ok()) return errIs(names.err(), kErrNotExist) ? Error() : names.err();
    // Keep going past a failed entry so that as much as possible is removed;
    // the first failure is what the caller hears of.
    Error first;
    const std::string prefix = HasSuffix(path, "/") ? path : path + "/";
    for (const auto& name : *names) {
        if (auto err = removeTree(prefix + name, sys); err && !first) first = err;
    }
    auto err = sys.Rmdir(path);
    if (!err || errIs(err, kErrNotExist)) return {};
    return first ? first : err;
}

// Creates `path` and its missing parents; an existing directory (also through
// a link) is success, anything else in the way fails with ENOTDIR.
Error mkdirTree(const std::string& path, uint32_t perm, FSSyscalls& sys) {
    if (auto st = sys.Stat(path); st.ok()) {
        return st->IsDir() ? Error() : SysError("mkdir", path, ENOTDIR);
    }
    // The parent: the path up to its last element, trailing slashes ignored.
    size_t i = path.size();
    while (i > 0 && path[i - 1] == '/') i--;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') j--;
    if (j > 1) {
        if (auto err = mkdirTree(path.substr(0, j - 1), perm, sys)) return err;
    }
    auto err = sys.Mkdir(path, perm);
    if (!err) return {};
    // Someone else may have made it meanwhile.
    if (auto st = sys.Lstat(path); st.ok() && st->IsDir()) return {};
    return err;
}

// rename(2), except that a destination which is an existing directory is
// never replaced: that fails with EEXIST, or with the source's own lookup
// failure when the source is missing.
Error renameNoDirReplace(const std::string& src, const std::string& dst, FSSyscalls& sys) {
    if (auto dstSt = sys.Lstat(dst); dstSt.ok() && dstSt->IsDir()) {
        auto srcSt = sys.Lstat(src);
        if (!srcSt.ok()) return SysError(kOpRename, src + " " + dst, errnoOf(srcSt.err()));
        const bool sameFile = srcSt->Dev == dstSt->Dev && srcSt->Ino == dstSt->Ino;
        if (src == dst || !sameFile) return SysError(kOpRename, src + " " + dst, EEXIST);
    }
    return sys.Rename(src, dst);
}

bool isLastElementDot(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}

}  // namespace

std::string CrossDeviceRenameError::Message() const {
    return errCrossDeviceRename.Message() + " (" + Src + ")->(" + Dst + ")";
}

Error CrossDeviceRenameError::Unwrap() const {
    return errCrossDeviceRename;
}

Error checkPathLength(const std::string& path) {
    // Walking from the end, element by element, sees the last element as given
    // and then the elements of the cleaned directory part; checking those in
    // one pass keeps long paths linear.
    if (path.empty() || path == "." || path == "/") return {};
    // No element can be longer than the whole path.
    if (path.size() <= kMaxPathComponent) return {};
    if (PathBase(path).size() > kMaxPathComponent) return errFileNameTooLong;
    const std::string dir = PathDir(path);
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        if (end - start > kMaxPathComponent) return errFileNameTooLong;
        start = end + 1;
    }
    return {};
}

Error osErrToFSFileErr(const Error& err) {
    return mapSysErr(err, {{kErrNotExist, errFileNotFound},
                           {kErrPermission, errFileAccessDenied},
                           {kErrNotDir, errFileNotFound},
                           {kErrTooManyFiles, errTooManyOpenFiles}});
}

Error reliableRemoveAll(const std::string& path, FSSyscalls& sys) {
    // Removing "x/." would empty x and then fail: refuse it before touching anything.
    if (isLastElementDot(path)) return errInvalid("remove", path);
    // A trailing "/" would make the lookups follow a link to a directory and
    // empty its target; the link itself is what gets removed.
    std::string target = path;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    Error err;
    for (int i = 0; i < kAttempts; i++) {
        err = removeTree(target, sys);
        if (!errIs(err, kErrNotEmpty)) break;
    }
    return err;
}

Error reliableMkdirAll(const std::string& path, uint32_t perm, FSSyscalls& sys) {
    Error err;
    for (int i = 0; i < kAttempts; i++) {
        err = mkdirTree(path, perm, sys);
        if (!errIs(err, kErrNotExist)) break;
    }
    return err;
}

Error reliableRename(const std::string& src, const std::string& dst, FSSyscalls& sys) {
    Error err;
    for (int i = 0; i < kAttempts; i++) {
        if (auto mkErr = reliableMkdirAll(PathDir(dst), 0777, sys)) return mkErr;
        err = renameNoDirReplace(src, dst, sys);
        if (!errIs(err, kErrNotExist)) break;
    }
    return err;
}

Error removeAll(const std::string& path, FSSyscalls& sys) {
    if (path.empty()) return errInvalidArguments;
    if (auto err = checkPathLength(path)) return err;
    return mapSysErr(reliableRemoveAll(path, sys), {{kErrNotDir, errFileAccessDenied}});
}

Error mkdirAll(const std::string& path, uint32_t perm, FSSyscalls& sys) {
    if (path.empty()) return errInvalidArguments;
    if (auto err = checkPathLength(path)) return err;
    return mapSysErr(reliableMkdirAll(path, perm, sys), {{kErrNotDir, errFileAccessDenied}});
}

Error renameAll(const std::string& src, const std::string& dst, FSSyscalls& sys) {
    if (src.empty() || dst.empty()) return errInvalidArguments;
    if (auto err = checkPathLength(src)) return err;
    if (auto err = checkPathLength(dst)) return err;
    auto err = reliableRename(src, dst, sys);
    if (!err) return {};
    const auto* se = err.As<SysError>();
    const bool fromRename = se && se->Op == kOpRename;
    // ENOTDIR of the rename call itself (a directory onto a file) stays as it is.
    if (!fromRename && errIs(err, kErrNotDir)) return errFileAccessDenied;
    if (fromRename && errIs(err, kErrCrossDevice)) return CrossDeviceRenameError(src, dst);
    return mapSysErr(err, {{kErrNotExist, errFileNotFound}, {kErrExists, errNotRegularFile}});
}

}  // namespace vorex
