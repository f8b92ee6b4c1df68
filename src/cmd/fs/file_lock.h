// Files under whole-file advisory locks (flock(2)): shared for reading,
// exclusive for writing, taken blocking or as a try. The lock belongs to the
// open file description, so two opens of one path conflict also inside one
// process; closing the file releases it, and there is no separate unlock.
//
// RLockedFile is a shared-locked file with a count of holders, closed when
// the last one lets go; the FS backend's read-handle pool hands one out to
// every concurrent reader of a metadata file.
//
// Thread safety: a LockedFile belongs to one task at a time, except that
// several readers of an RLockedFile may call ReadAt and Stat at once (both go
// by absolute offset, never through the shared position). RLockedFile's
// count is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// A try (LockMode::nonBlocking) found the file locked by another open.
inline const Error errFileAlreadyLocked = Error::New("file already locked");

// RLockedFile::Close on a handle that no one holds any more.
inline const Error errInvalidArgument = Error::New("invalid argument");

enum class LockMode { blocking, nonBlocking };

// An open file held under an advisory lock. Closing it (or destroying it)
// releases the lock.
class LockedFile final : public io::ReaderAt, public io::Writer {
public:
    explicit LockedFile(std::unique_ptr<OSFile> f) : f_(std::move(f)) {}

    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override { return f_->ReadAt(p, off); }
    io::WriteResult Write(std::span<const uint8_t> p) override { return f_->Write(p); }
    io::SeekResult Seek(int64_t offset, io::Whence whence) { return f_->Seek(offset, whence); }
    Error Truncate(int64_t size) { return f_->Truncate(size); }
    Result<FileStat> Stat() { return f_->Stat(); }
    Error Sync() { return f_->Sync(); }
    const std::string& Name() const { return f_->Name(); }
    OSFile& File() { return *f_; }
    // A second Close gives an error.
    Error Close() { return f_->Close(); }

private:
    std::unique_ptr<OSFile> f_;
};

// Opens `path` with one of O_RDONLY (shared lock), O_WRONLY, O_RDWR,
// O_WRONLY|O_CREAT, O_RDWR|O_CREAT (exclusive lock), always adding O_SYNC,
// and locks it. Errors: "Unsupported flag (%d)" for any other flag, before
// anything is touched; the open's error unchanged; errFileAlreadyLocked for a
// try on a locked file; a path error "open" with EISDIR for a directory. No
// failure leaves the file open or locked.
Result<std::unique_ptr<LockedFile>> lockedOpenFile(const std::string& path, int flag, uint32_t perm,
                                                   LockMode mode, FSSyscalls& sys = osFS());

// A shared-locked file with a reference count; a fresh one has one holder.
class RLockedFile {
public:
    explicit RLockedFile(std::unique_ptr<LockedFile> f) : f_(std::move(f)) {}

    // The locked file; valid while the caller holds a reference.
    LockedFile& File() { return *f_; }
    bool IsClosed();
    void IncLockRef();
    // Gives up one reference; the last one closes the file and returns the
    // close's result. Without any reference left: errInvalidArgument and
    // nothing else happens.
    Error Close();

private:
    friend class fsIOPool;
    // Close split in two for the pool, which drops its entry under its own
    // mutex but closes the file after letting go of it: one reference less,
    // true when it was the last (the caller then calls closeFile).
    Result<bool> dropRef();
    Error closeFile() { return f_->Close(); }

    std::unique_ptr<LockedFile> f_;
    std::mutex mu_;
    int64_t refs_ = 1;  // guarded by mu_
};

// The whole content of the file, read by offset (never through the shared
// position, so readers of one pooled handle do not disturb each other).
Result<std::vector<uint8_t>> readWhole(LockedFile& f);
// Replaces the file's content: truncate to 0, seek to 0, write `data`. The
// first failure of the three is returned.
Error rewriteWhole(LockedFile& f, std::span<const uint8_t> data);

// lockedOpenFile read-only, 0666, blocking; one reference.
Result<std::shared_ptr<RLockedFile>> RLockedOpenFile(const std::string& path, FSSyscalls& sys = osFS());

}  // namespace vorex
