/*
 * Linux file calls become Result and Error values in two layers. FSSyscalls wraps the system calls
 * and a few disk helpers, and turns errno into a SysError that names the operation and the path.
 * OSFile sits on top: it owns one descriptor, refuses work once closed, and adds the loops and
 * end-of-file rules that streams need. OpenFile and OpenFileDirect join the layers by handing a
 * fresh descriptor to an OSFile. Callers sort failures afterwards by errno class, with errIs and
 * mapSysErr.
 */
#include "cmd/storage/fs_syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorex {

namespace {

// The one place where errno becomes an Error: right after the failed call.
Error sysErr(const char* op, const std::string& path) {
    return SysError(op, path, errno);
}

// Runs a call that returns -1 with errno, again while it is interrupted.
template <class F>
auto retryEINTR(F&& call) {
    for (;;) {
        auto r = call();
        // errno is looked at only after a negative result, because a successful call does not
        // reset it and an old EINTR could still be there.
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

FileStat fileStatFrom(const struct stat& st) {
    FileStat fs;
    fs.Mode = FileModeFromStat(st.st_mode);
    fs.Size = static_cast<int64_t>(st.st_size);
    fs.ModTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    fs.AccTime = Time::FromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    fs.ChangeTime = Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    // Device and inode together identify a file; renameNoDirReplace compares both to tell whether
    // two paths lead to the same one.
    fs.Dev = static_cast<uint64_t>(st.st_dev);
    fs.Ino = static_cast<uint64_t>(st.st_ino);
    return fs;
}

// ---- errno classes ----------------------------------------------------------

bool errIs(const Error& err, const ErrnoClass& c) {
    // No error belongs to no class, so the retry loops in fs_ops.cpp can test a result without
    // checking for success first.
    return err && c.Matches(errnoOf(err));
}

// The first matching row wins, so row order matters where classes overlap. The row's error
// replaces the original, and with it the operation and path. In osErrToFSFileErr, for example,
// ENOTDIR is caught by the kErrNotDir row and comes back as errFileNotFound.
Error mapSysErr(const Error& err, std::initializer_list<ErrMapping> table) {
    if (!err) return err;
    const int errnum = errnoOf(err);
    for (const auto& row : table) {
        if (row.cls.Matches(errnum)) return row.to;
    }
    return err;
}

// ---- the real seam ----------------------------------------------------------

Result<int> FSSyscalls::Open(const std::string& path, int flags, uint32_t perm) {
    // O_CLOEXEC is added whatever the caller passes, so the descriptor does not leak into programs
    // started with exec.
    int fd = retryEINTR([&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm)); });
    if (fd < 0) return sysErr("open", path);
    return fd;
}

Result<int> FSSyscalls::OpenDirectIO(const std::string& path, int flags, uint32_t perm) {
    return disk::OpenFileDirectIO(path, flags, perm);
}

Result<FileStat> FSSyscalls::Stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sysErr("stat", path);
    return fileStatFrom(st);
}

// The lookup of rel starts at dirFd; dir only completes the path shown in an error. As openat
// defines it, an absolute rel ignores dirFd.
Result<int> FSSyscalls::OpenAt(int dirFd, const std::string& dir, const std::string& rel, int flags,
                               uint32_t perm) {
    int fd = retryEINTR([&] { return ::openat(dirFd, rel.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm)); });
    if (fd < 0) return sysErr("open", dir + "/" + rel);
    return fd;
}

Result<FileStat> FSSyscalls::StatAt(int dirFd, const std::string& dir, const std::string& rel) {
    struct stat st {};
    // Flag 0 follows a link at rel, as Stat does.
    if (::fstatat(dirFd, rel.c_str(), &st, 0) != 0) return sysErr("stat", dir + "/" + rel);
    return fileStatFrom(st);
}

// Describes a link itself, not its target. removeTree depends on this: a link to a directory is
// unlinked, and the directory behind it is not entered.
Result<FileStat> FSSyscalls::Lstat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return sysErr("lstat", path);
    return fileStatFrom(st);
}

Error FSSyscalls::Mkdir(const std::string& path, uint32_t perm) {
    // The umask applies: 0777 under umask 022 gives 0755. An existing directory is an EEXIST
    // failure here; mkdirTree turns it into success with a second lookup.
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) return sysErr("mkdir", path);
    return {};
}

Error FSSyscalls::Rmdir(const std::string& path) {
    // Removes empty directories only; the ENOTEMPTY failure is what makes reliableRemoveAll try
    // again.
    if (::rmdir(path.c_str()) != 0) return sysErr("rmdir", path);
    return {};
}

Error FSSyscalls::Unlink(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return sysErr("unlink", path);
    return {};
}

Error FSSyscalls::Rename(const std::string& src, const std::string& dst) {
    // The operation name matters beyond the message: renameAll compares it with kOpRename to tell
    // a failure of the rename from one met while creating parents.
    if (::rename(src.c_str(), dst.c_str()) != 0) return sysErr(kOpRename, src + " " + dst);
    return {};
}

Result<disk::Info> FSSyscalls::GetInfo(const std::string& path) {
    return disk::GetInfo(path);
}

Error FSSyscalls::Close(int fd, const std::string& name) {
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (::close(fd) != 0) return sysErr("close", name);
    return {};
}

// May give fewer bytes than p holds, and 0 at the end of the file; OSFile::Read turns that 0 into
// io::ErrEOF.
Result<size_t> FSSyscalls::Read(int fd, std::span<uint8_t> p, const std::string& name) {
    ssize_t n = retryEINTR([&] { return ::read(fd, p.data(), p.size()); });
    if (n < 0) return sysErr("read", name);
    return static_cast<size_t>(n);
}

// Leaves the descriptor's file position alone, so positioned reads do not disturb Read or Seek.
Result<size_t> FSSyscalls::Pread(int fd, std::span<uint8_t> p, int64_t off, const std::string& name) {
    ssize_t n = retryEINTR([&] { return ::pread(fd, p.data(), p.size(), static_cast<off_t>(off)); });
    if (n < 0) return sysErr("read", name);
    return static_cast<size_t>(n);
}

// A short count is possible and is not an error here; OSFile::Write continues with the rest.
Result<size_t> FSSyscalls::Write(int fd, std::span<const uint8_t> p, const std::string& name) {
    ssize_t n = retryEINTR([&] { return ::write(fd, p.data(), p.size()); });
    if (n < 0) return sysErr("write", name);
    return static_cast<size_t>(n);
}

Result<int64_t> FSSyscalls::Seek(int fd, int64_t off, int whence, const std::string& name) {
    off_t r = ::lseek(fd, static_cast<off_t>(off), whence);
    if (r < 0) return sysErr("seek", name);
    return static_cast<int64_t>(r);
}

Error FSSyscalls::Fsync(int fd, const std::string& name) {
    if (retryEINTR([&] { return ::fsync(fd); }) != 0) return sysErr("sync", name);
    return {};
}

// SYNC_FILE_RANGE_WRITE starts writing out dirty pages without waiting for them to finish, and
// covers no metadata. It gives no durability; that takes Fsync. A len of 0 means up to the end of
// the file.
Error FSSyscalls::StartWriteBack(int fd, int64_t off, int64_t len, const std::string& name) {
    if (retryEINTR([&] {
            return ::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
        }) != 0) {
        return sysErr("sync_file_range", name);
    }
    return {};
}

// With mode 0, a range that passes the end of the file also grows its size.
Error FSSyscalls::Fallocate(int fd, int mode, int64_t off, int64_t len, const std::string& name) {
    if (retryEINTR([&] { return ::fallocate(fd, mode, static_cast<off_t>(off), static_cast<off_t>(len)); }) !=
        0) {
        return sysErr("fallocate", name);
    }
    return {};
}

Error FSSyscalls::Ftruncate(int fd, int64_t size, const std::string& name) {
    if (retryEINTR([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) return sysErr("truncate", name);
    return {};
}

// An interrupted wait for the lock starts over. With LOCK_NB in how, a lock held elsewhere comes
// back as an EWOULDBLOCK error.
Error FSSyscalls::Flock(int fd, int how, const std::string& name) {
    if (retryEINTR([&] { return ::flock(fd, how); }) != 0) return sysErr("flock", name);
    return {};
}

Result<FileStat> FSSyscalls::Fstat(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sysErr("stat", name);
    return fileStatFrom(st);
}

// Each call continues where the previous one on this descriptor stopped and gives whole records; 0
// means the directory is exhausted, which is how entriesOf ends its loop.
Result<size_t> FSSyscalls::Getdents(int fd, std::span<uint8_t> buf, const std::string& name) {
    ssize_t n = retryEINTR([&] { return ::getdents64(fd, buf.data(), buf.size()); });
    if (n < 0) return sysErr("getdents64", name);
    return static_cast<size_t>(n);
}

Error FSSyscalls::DisableDirectIO(int fd, const std::string& name) {
    return disk::DisableDirectIO(fd, name);
}

FSSyscalls& osFS() {
    // Stateless; never destroyed, so it outlives every static that uses it.
    static FSSyscalls* sys = new FSSyscalls();
    return *sys;
}

// ---- OSFile -----------------------------------------------------------------

namespace {
// Returned when fd_ is negative, before any call is made, so a closed file cannot touch a
// descriptor number the kernel has since given to another file.
const Error errFileClosed = Error::New("file already closed");
}

OSFile::~OSFile() {
    // Close leaves fd_ at -1, so a file closed explicitly is not closed a second time here.
    if (fd_ >= 0) ignoreError(sys_->Close(fd_, name_), "no one is left to hear of it; Close reports it");
}

io::ReadResult OSFile::Read(std::span<uint8_t> p) {
    if (fd_ < 0) return {0, errFileClosed};
    // Must come before the call: a read into an empty buffer returns 0, which would be taken for
    // the end of the file below.
    if (p.empty()) return {};
    auto r = sys_->Read(fd_, p, name_);
    if (!r.ok()) return {0, r.err()};
    if (*r == 0) return {0, io::ErrEOF};
    return {*r, {}};
}

// Repeats until all of p is written. If the kernel takes 6 of 10 bytes, the next call starts at
// byte 6 with the remaining 4. On failure the count tells how much was already written.
io::WriteResult OSFile::Write(std::span<const uint8_t> p) {
    if (fd_ < 0) return {0, errFileClosed};
    size_t done = 0;
    while (done < p.size()) {
        auto r = sys_->Write(fd_, p.subspan(done), name_);
        if (!r.ok()) return {done, r.err()};
        // Without this, a call that makes no progress would repeat forever.
        if (*r == 0) return {done, io::ErrShortWrite};
        done += *r;
    }
    return {done, {}};
}

// Fills p completely or says why not. Reading 8 bytes at offset 6 of a 10-byte file gets 4, then 0
// at offset 10, and returns 4 with io::ErrEOF. A buffer filled exactly to the end of the file
// gives no error.
io::ReadResult OSFile::ReadAt(std::span<uint8_t> p, int64_t off) {
    if (fd_ < 0) return {0, errFileClosed};
    if (off < 0) return {0, io::ErrOffset};
    size_t done = 0;
    while (done < p.size()) {
        auto r = sys_->Pread(fd_, p.subspan(done), off + static_cast<int64_t>(done), name_);
        if (!r.ok()) return {done, r.err()};
        if (*r == 0) return {done, io::ErrEOF};
        done += *r;
    }
    return {done, {}};
}

// A single call with no loop: a short count is passed on as it is, and the end of the file shows
// as 0 bytes, not as io::ErrEOF.
Result<size_t> OSFile::PreadOnce(std::span<uint8_t> p, int64_t off) {
    if (fd_ < 0) return errFileClosed;
    if (off < 0) return io::ErrOffset;
    return sys_->Pread(fd_, p, off, name_);
}

io::SeekResult OSFile::Seek(int64_t offset, io::Whence whence) {
    if (fd_ < 0) return {0, errFileClosed};
    int w;
    switch (whence) {
        case io::SeekStart:
            w = SEEK_SET;
            break;
        case io::SeekCurrent:
            w = SEEK_CUR;
            break;
        case io::SeekEnd:
            w = SEEK_END;
            break;
        default:
            return {0, io::ErrWhence};
    }
    auto r = sys_->Seek(fd_, offset, w, name_);
    if (!r.ok()) return {0, r.err()};
    return {*r, {}};
}

Error OSFile::Close() {
    if (fd_ < 0) return errFileClosed;
    int fd = fd_;
    // Cleared before the call, so the file counts as closed even when closing fails; a second
    // Close gives errFileClosed.
    fd_ = -1;
    return sys_->Close(fd, name_);
}

Result<FileStat> OSFile::Stat() {
    if (fd_ < 0) return errFileClosed;
    return sys_->Fstat(fd_, name_);
}

Error OSFile::Sync() {
    if (fd_ < 0) return errFileClosed;
    return sys_->Fsync(fd_, name_);
}

Error OSFile::StartWriteBack(int64_t off, int64_t len) {
    if (fd_ < 0) return errFileClosed;
    return sys_->StartWriteBack(fd_, off, len, name_);
}

Error OSFile::Fallocate(int mode, int64_t off, int64_t len) {
    if (fd_ < 0) return errFileClosed;
    return sys_->Fallocate(fd_, mode, off, len, name_);
}

Error OSFile::Truncate(int64_t size) {
    if (fd_ < 0) return errFileClosed;
    return sys_->Ftruncate(fd_, size, name_);
}

Error OSFile::Flock(int how) {
    if (fd_ < 0) return errFileClosed;
    return sys_->Flock(fd_, how, name_);
}

Error OSFile::DisableDirectIO() {
    if (fd_ < 0) return errFileClosed;
    return sys_->DisableDirectIO(fd_, name_);
}

// The returned OSFile owns the descriptor and keeps path as the name for its later errors. perm
// matters only when flags let the call create a file.
Result<std::unique_ptr<OSFile>> OpenFile(const std::string& path, int flags, uint32_t perm, FSSyscalls& sys) {
    auto fd = sys.Open(path, flags, perm);
    if (!fd.ok()) return fd.err();
    return std::make_unique<OSFile>(sys, *fd, path);
}

// Differs from OpenFile only in where the descriptor comes from; ownership and error naming are
// the same.
Result<std::unique_ptr<OSFile>> OpenFileDirect(const std::string& path, int flags, uint32_t perm,
                                               FSSyscalls& sys) {
    auto fd = sys.OpenDirectIO(path, flags, perm);
    if (!fd.ok()) return fd.err();
    return std::make_unique<OSFile>(sys, *fd, path);
}

}  // namespace vorex
