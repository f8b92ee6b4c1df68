// safe::File: replaces a file atomically.
//
// Data goes to a fresh temporary file in the target's directory; Close moves it
// over the target with one rename, so readers see the old content or the new
// one, never a mix. The temporary file is flushed to the device before the
// rename and the directory after it, so a crash at any point leaves the old or
// the new file in place, never an empty or partial one. Temporary files are
// created 0600 and missing directories 0700: the files written here may hold
// credentials.
//
// A File goes from open to closed (moved into place) or to aborted (temporary
// file removed); every operation after that fails with a fixed text. A File
// that is destroyed while still open is aborted.
//
// Thread safety: a File is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::safe {

// The system calls a File makes, so tests can record their order and fail
// one of them. Each returns 0 or -1 with errno set, like the call it stands for.
struct Syscalls {
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*fsyncDir)(const char* dir);
};

// The real calls.
const Syscalls& osSyscalls();

class File final : public io::WriteCloser {
public:
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Writes to the temporary file. A failed write removes it and aborts the File.
    io::WriteResult Write(std::span<const uint8_t> p) override;
    io::WriteResult Write(std::string_view s);
    // Flushes the temporary file and renames it over the target. On failure
    // before the rename the temporary file is removed and the target is as it was.
    Error Close() override;
    // Removes the temporary file; the target is left as it was.
    Error Abort();

    const std::string& Name() const { return name_; }
    // The temporary file's path (for diagnostics and tests).
    const std::string& TempName() const { return tmpName_; }

private:
    friend Result<std::unique_ptr<File>> CreateFile(const std::string& path, const Syscalls& sys);
    File(std::string name, std::string tmpName, int fd, const Syscalls& sys);
    Error removeTemp();

    const std::string name_;
    const std::string tmpName_;
    const Syscalls& sys_;
    int tmpfile_;
    bool closed_ = false;
    bool aborted_ = false;
};

inline const Error errWriteOnClosed = Error::New("write on closed file");
inline const Error errWriteOnAborted = Error::New("write on aborted file");
inline const Error errCloseOnClosed = Error::New("close on closed file");
inline const Error errCloseOnAborted = Error::New("close on aborted file");
inline const Error errAbortOnClosed = Error::New("abort on closed file");
inline const Error errAbortOnAborted = Error::New("abort on aborted file");

// Creates the target's directory when missing (with parents, 0700) and an
// exclusive temporary file "$tmpfile.<base name>.<random>" in it (0600).
// Errors are the operating system's, as SysError.
Result<std::unique_ptr<File>> CreateFile(const std::string& path, const Syscalls& sys = osSyscalls());

}  // namespace vorex::safe
