// The system-call seam of the drive layer, the open-file handle built on it,
// and the table-driven mapping of operating-system failures to drive errors.
//
// Every file-system call of the local drive and of its helpers goes through an
// `FSSyscalls`. The base class makes the real calls; a test derives from it and
// overrides one method to inject a failure (EIO, ENOSPC, EXDEV, EMFILE, ...)
// or to watch the calls. errno becomes an `Error` here and nowhere else: a
// failed call returns `SysError{op, path, errno}`, and callers classify it with
// the errno classes below, never by reading errno themselves.
//
// Thread safety: the real seam (`osFS()`) is stateless and safe from any
// thread; a test seam shared between threads must be so too. An `OSFile`
// belongs to one task at a time.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/storage/storage_datatypes.h"
#include "pkg/disk/disk.h"

namespace vorex {

// ---- errno classes and the mapping table -------------------------------------

// A class of operating-system failures: the errno values it matches (up to
// three; 0 marks an unused slot). A failure matches when the errno inside the
// error, bare or wrapped in a path error, is one of them.
struct ErrnoClass {
    int errnos[3] = {0, 0, 0};
    constexpr bool Matches(int errnum) const {
        return errnum != 0 && (errnos[0] == errnum || errnos[1] == errnum || errnos[2] == errnum);
    }
};

inline constexpr ErrnoClass kErrNotExist{{ENOENT}};
inline constexpr ErrnoClass kErrPermission{{EACCES, EPERM}};
inline constexpr ErrnoClass kErrExists{{EEXIST, ENOTEMPTY}};
inline constexpr ErrnoClass kErrIO{{EIO}};
inline constexpr ErrnoClass kErrNameTooLong{{ENAMETOOLONG}};
inline constexpr ErrnoClass kErrNotDir{{ENOTDIR}};
inline constexpr ErrnoClass kErrNotEmpty{{ENOTEMPTY}};
inline constexpr ErrnoClass kErrTooManyFiles{{ENFILE, EMFILE}};
inline constexpr ErrnoClass kErrCrossDevice{{EXDEV}};
inline constexpr ErrnoClass kErrNoSpace{{ENOSPC}};

// True when `err` carries an errno of class `c`.
bool errIs(const Error& err, const ErrnoClass& c);

// One row of a mapping table: failures of class `cls` become `to`.
struct ErrMapping {
    ErrnoClass cls;
    Error to;
};

// The `to` of the first row whose class matches `err`; `err` unchanged when no
// row matches (and no error for no error). Drive errors are fixed values, so a
// table lists the whole mapping of one operation in one place.
Error mapSysErr(const Error& err, std::initializer_list<ErrMapping> table);

// ---- file information -------------------------------------------------------

// What a lookup (stat, lstat, fstat) reports.
struct FileStat {
    FileMode Mode = 0;  // type and permission bits (storage_datatypes.h)
    int64_t Size = 0;
    Time ModTime;
    Time AccTime;      // last access, as the file system keeps it
    Time ChangeTime;   // last change of the data or of the status (ctime)
    uint64_t Dev = 0;  // device number
    uint64_t Ino = 0;  // inode number

    bool IsDir() const { return (Mode & ModeDir) != 0; }
    bool IsRegular() const { return (Mode & ModeType) == 0; }
    bool IsSymlink() const { return (Mode & ModeSymlink) != 0; }
};

// The information of a stat(2) record.
FileStat fileStatFrom(const struct stat& st);

// ---- the seam ---------------------------------------------------------------

// Operation names in the SysErrors of the seam. A rename failure carries both
// paths ("src dst") in its path field.
inline constexpr const char* kOpRename = "rename";

class FSSyscalls {
  public:
    virtual ~FSSyscalls() = default;

    // Path calls. Each retries EINTR; a failure is SysError{op, path, errno}.
    virtual Result<int> Open(const std::string& path, int flags, uint32_t perm);
    // Open with O_DIRECT added (disk::OpenFileDirectIO).
    virtual Result<int> OpenDirectIO(const std::string& path, int flags, uint32_t perm);
    virtual Result<FileStat> Stat(const std::string& path);   // follows links
    virtual Result<FileStat> Lstat(const std::string& path);  // does not follow links
    // Open and Stat of `rel` below the directory descriptor `dirFd`, which was
    // opened by the path `dir`: the kernel walks only `rel`. A failure names
    // the joined path dir + "/" + rel, as Open and Stat of it would.
    virtual Result<int> OpenAt(int dirFd, const std::string& dir, const std::string& rel, int flags,
                               uint32_t perm);
    virtual Result<FileStat> StatAt(int dirFd, const std::string& dir, const std::string& rel);
    virtual Error Mkdir(const std::string& path, uint32_t perm);
    virtual Error Rmdir(const std::string& path);
    virtual Error Unlink(const std::string& path);
    // rename(2) as it is: no check of the destination's kind (see renameAll).
    virtual Error Rename(const std::string& src, const std::string& dst);
    // File-system statistics (disk::GetInfo).
    virtual Result<disk::Info> GetInfo(const std::string& path);

    // Descriptor calls. `name` is the path the descriptor was opened by; it
    // only goes into error texts.
    virtual Error Close(int fd, const std::string& name);
    // One read(2); 0 at the end of the file.
    virtual Result<size_t> Read(int fd, std::span<uint8_t> p, const std::string& name);
    // One pread(2); 0 at the end of the file.
    virtual Result<size_t> Pread(int fd, std::span<uint8_t> p, int64_t off, const std::string& name);
    // One write(2); may take fewer bytes than given.
    virtual Result<size_t> Write(int fd, std::span<const uint8_t> p, const std::string& name);
    virtual Result<int64_t> Seek(int fd, int64_t off, int whence, const std::string& name);
    virtual Error Fsync(int fd, const std::string& name);
    // Starts the write-back of the dirty pages of [off, off+len) without
    // waiting for it (sync_file_range(2) with SYNC_FILE_RANGE_WRITE). It
    // makes nothing durable: only a later Fsync does.
    virtual Error StartWriteBack(int fd, int64_t off, int64_t len, const std::string& name);
    virtual Error Fallocate(int fd, int mode, int64_t off, int64_t len, const std::string& name);
    virtual Result<FileStat> Fstat(int fd, const std::string& name);
    virtual Error Ftruncate(int fd, int64_t size, const std::string& name);
    // flock(2) with LOCK_SH, LOCK_EX or LOCK_UN, LOCK_NB added for a try;
    // a try that finds the file locked fails with EWOULDBLOCK.
    virtual Error Flock(int fd, int how, const std::string& name);
    // One getdents64(2) batch of raw linux_dirent64 records into `buf`; 0 at the
    // end of the directory.
    virtual Result<size_t> Getdents(int fd, std::span<uint8_t> buf, const std::string& name);
    // Clears O_DIRECT on the descriptor (disk::DisableDirectIO).
    virtual Error DisableDirectIO(int fd, const std::string& name);
};

// The process-wide real seam.
FSSyscalls& osFS();

// ---- open files -------------------------------------------------------------

// An open file descriptor with the path it was opened by and the seam its
// calls go through (which must outlive it). Closed by Close or, failing that,
// on destruction (where a close failure can no longer be reported: close
// explicitly when it matters).
class OSFile final : public io::ReadWriteCloser, public io::ReadSeeker, public io::ReaderAt {
  public:
    // Takes ownership of `fd`.
    OSFile(FSSyscalls& sys, int fd, std::string name) : sys_(&sys), fd_(fd), name_(std::move(name)) {}
    ~OSFile() override;
    OSFile(const OSFile&) = delete;
    OSFile& operator=(const OSFile&) = delete;

    // One read; ErrEOF at the end of the file.
    io::ReadResult Read(std::span<uint8_t> p) override;
    // Writes all of `p` (several write calls when the kernel takes less), or
    // stops with the error; a call that takes nothing without an error gives
    // ErrShortWrite.
    io::WriteResult Write(std::span<const uint8_t> p) override;
    // Fills `p` from `off`; fewer bytes come with ErrEOF.
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override;
    // One pread from `off`: possibly fewer bytes than asked without an
    // error, 0 at the end of the file.
    Result<size_t> PreadOnce(std::span<uint8_t> p, int64_t off);
    io::SeekResult Seek(int64_t offset, io::Whence whence) override;
    // Closes the descriptor; a second Close gives an error.
    Error Close() override;

    Result<FileStat> Stat();
    Error Sync();
    // See FSSyscalls::StartWriteBack.
    Error StartWriteBack(int64_t off, int64_t len);
    Error Fallocate(int mode, int64_t off, int64_t len);
    Error Truncate(int64_t size);
    // A whole-file advisory lock of this open file (flock(2) `how`).
    Error Flock(int how);
    // Clears O_DIRECT: later writes go through the page cache.
    Error DisableDirectIO();

    int Fd() const { return fd_; }
    const std::string& Name() const { return name_; }

  private:
    FSSyscalls* sys_;
    int fd_;
    std::string name_;
};

// Opens `path` with open(2) flags and permission bits (O_CLOEXEC is added).
Result<std::unique_ptr<OSFile>> OpenFile(const std::string& path, int flags, uint32_t perm,
                                         FSSyscalls& sys = osFS());
// As OpenFile with O_DIRECT: writes then need 4096-aligned buffers, offsets
// and lengths. A file system that refuses uncached I/O fails with EINVAL.
Result<std::unique_ptr<OSFile>> OpenFileDirect(const std::string& path, int flags, uint32_t perm,
                                               FSSyscalls& sys = osFS());

}  // namespace vorex
