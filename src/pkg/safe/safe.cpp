/*
 * Replaces a file through raw descriptors: CreateFile opens a temporary file next to the target,
 * Write appends to it, and Close or Abort ends its life. Steps whose order or failure matters go
 * through the Syscalls table that the File refers to, which must therefore outlive it; mkdir,
 * open, fchmod and unlink are called directly. The flags closed_ and aborted_ guard the
 * descriptor: each operation tests them first, so it is not used or closed again once it is gone.
 */
#include "pkg/safe/safe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/random.h"

namespace vorex::safe {
namespace {

int fsyncDirOS(const char* dir) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    // close may change errno, and the caller reads errno after a -1, so the value from fsync is
    // carried across it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

const Syscalls kOS{::write, ::fsync, ::close, ::rename, fsyncDirOS};

// Works on the text alone: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result
// can be opened as a directory.
std::string dirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p: every missing element is made 0700; existing ones are left alone.
Error mkdirAll(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return SysError("mkdir", dir, ENOTDIR);
    }
    // Climbs until an existing directory is found and creates on the way back: with only "a"
    // present, "a/b/c" makes "a/b" first.
    auto parent = dirOf(dir);
    if (parent != dir && parent != "." && parent != "/") {
        if (Error err = mkdirAll(parent)) return err;
    }
    // EEXIST counts as success, since another process may create the directory between the stat
    // and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
    return {};
}

}  // namespace

const Syscalls& osSyscalls() { return kOS; }

File::File(std::string name, std::string tmpName, int fd, const Syscalls& sys)
    : name_(std::move(name)), tmpName_(std::move(tmpName)), sys_(sys), tmpfile_(fd) {}

File::~File() {
    if (!closed_ && !aborted_) ignoreError(Abort(), "an abandoned file only needs its temporary file gone");
}

Error File::removeTemp() {
    if (::unlink(tmpName_.c_str()) != 0) return SysError("remove", tmpName_, errno);
    return {};
}

io::WriteResult File::Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

io::WriteResult File::Write(std::span<const uint8_t> p) {
    if (closed_) return {0, errWriteOnClosed};
    if (aborted_) return {0, errWriteOnAborted};
    size_t done = 0;
    while (done < p.size()) {
        ssize_t n = sys_.write(tmpfile_, p.data() + done, p.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as EIO; retrying it instead could loop
        // forever. A short positive count just advances done.
        if (n <= 0) {
            Error err = SysError("write", tmpName_, n < 0 ? errno : EIO);
            sys_.close(tmpfile_);
            ignoreError(removeTemp(), "the write error is the one to report");
            aborted_ = true;
            return {done, err};
        }
        done += static_cast<size_t>(n);
    }
    return {done, {}};
}

Error File::Close() {
    if (closed_) return errCloseOnClosed;
    if (aborted_) return errCloseOnAborted;
    auto fail = [this](Error err) {
        ignoreError(removeTemp(), "the close error is the one to report");
        aborted_ = true;
        return err;
    };
    // Crash after this: the target is untouched and the temporary file is whole.
    if (sys_.fsync(tmpfile_) != 0) {
        Error err = SysError("sync", tmpName_, errno);
        sys_.close(tmpfile_);
        return fail(err);
    }
    // A failed close is not repeated: Linux has released the descriptor by then, and its number
    // may already belong to another file.
    if (sys_.close(tmpfile_) != 0) return fail(SysError("close", tmpName_, errno));
    // Crash after this: the directory names the old target or the new one.
    if (sys_.rename(tmpName_.c_str(), name_.c_str()) != 0) {
        Error err = SysError("rename", tmpName_ + " " + name_, errno);
        // Both flags end up set here; closed_ is tested first, so later calls return the "closed"
        // errors.
        closed_ = true;
        return fail(err);
    }
    closed_ = true;
    // Crash after this: the new target survives. An unsynced rename is not
    // reported as success, since it may be undone by a crash.
    if (sys_.fsyncDir(dirOf(name_).c_str()) != 0) return SysError("sync", dirOf(name_), errno);
    return {};
}

Error File::Abort() {
    if (closed_) return errAbortOnClosed;
    if (aborted_) return errAbortOnAborted;
    sys_.close(tmpfile_);
    // Set before the removal, so that a failed unlink is reported here and the destructor does not
    // close the descriptor a second time.
    aborted_ = true;
    return removeTemp();
}

Result<std::unique_ptr<File>> CreateFile(const std::string& path, const Syscalls& sys) {
    std::string dir = dirOf(path);
    if (Error err = mkdirAll(dir)) return err;
    // Staying in the target's directory keeps both names on one file system, which rename needs.
    // For "d/x" the prefix is "d/$tmpfile.x.".
    std::string prefix = dir + "/$tmpfile." + baseOf(path) + ".";
    for (int attempt = 0;; ++attempt) {
        std::string tmp = prefix + std::to_string(JitterUint64());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // O_EXCL turns a name already taken into EEXIST, and a new random number is tried.
            // Attempts 0 to 9999 may retry; the next collision is returned as an error.
            if (errno == EEXIST && attempt < 10000) continue;
            return SysError("open", tmp, errno);
        }
        // The umask may have narrowed the mode, never widened it; fchmod makes it exact.
        if (::fchmod(fd, 0600) != 0) {
            Error modeErr = SysError("chmod", tmp, errno);
            ::close(fd);
            if (::unlink(tmp.c_str()) != 0) return SysError("remove", tmp, errno);
            return modeErr;
        }
        return std::unique_ptr<File>(new File(path, std::move(tmp), fd, sys));
    }
}

}  // namespace vorex::safe
