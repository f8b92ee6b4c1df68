/*
 * Ties opening a file to taking its whole-file lock, so a caller gets a handle that is already
 * locked, or an error with nothing left open. The lock lasts as long as the open file, which is
 * why the shared handle counts its holders and leaves the close to the one that brings the count
 * to 0. The two whole-content helpers take no lock themselves and rely on the one their caller
 * holds.
 */
#include "cmd/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vorex {

namespace {

// Matches whole combinations, so O_RDWR | O_TRUNC is refused; it would empty the file before the
// lock is held.
bool supportedFlag(int flag) {
    switch (flag) {
        case O_RDONLY:
        case O_WRONLY:
        case O_RDWR:
        case O_WRONLY | O_CREAT:
        case O_RDWR | O_CREAT:
            return true;
        default:
            return false;
    }
}

}  // namespace

Result<std::unique_ptr<LockedFile>> lockedOpenFile(const std::string& path, int flag, uint32_t perm,
                                                   LockMode mode, FSSyscalls& sys) {
    if (!supportedFlag(flag)) return Error::New("Unsupported flag (" + std::to_string(flag) + ")");
    const int how = (flag == O_RDONLY ? LOCK_SH : LOCK_EX) | (mode == LockMode::nonBlocking ? LOCK_NB : 0);

    auto f = OpenFile(path, flag | O_SYNC, perm, sys);
    if (!f.ok()) return f.err();
    // Every way out below closes the file, and with it any lock taken.
    std::unique_ptr<OSFile> file = std::move(*f);
    if (Error err = file->Flock(how)) {
        ignoreError(file->Close(), "the lock failure is what the caller hears of");
        if (errnoOf(err) == EWOULDBLOCK) return errFileAlreadyLocked;
        return err;
    }
    // The file as opened: a rename over the path meanwhile cannot mislead.
    auto st = file->Stat();
    if (!st.ok()) {
        ignoreError(file->Close(), "the stat failure is what the caller hears of");
        return st.err();
    }
    // O_RDONLY opens a directory without complaint, so the type has to be asked for here.
    if (st->IsDir()) {
        ignoreError(file->Close(), "the caller hears that it is a directory");
        return SysError("open", path, EISDIR);
    }
    return std::make_unique<LockedFile>(std::move(file));
}

bool RLockedFile::IsClosed() {
    std::lock_guard<std::mutex> l(mu_);
    return refs_ == 0;
}

void RLockedFile::IncLockRef() {
    std::lock_guard<std::mutex> l(mu_);
    refs_++;
}

// Two holders letting go get false (2 to 1), then true (1 to 0); a further call gets
// errInvalidArgument and the count stays at 0.
Result<bool> RLockedFile::dropRef() {
    std::lock_guard<std::mutex> l(mu_);
    if (refs_ == 0) return errInvalidArgument;
    refs_--;
    return refs_ == 0;
}

Error RLockedFile::Close() {
    auto last = dropRef();
    if (!last.ok()) return last.err();
    // Nobody else holds the handle once the count is 0: closed without the mutex.
    return *last ? closeFile() : Error{};
}

Result<std::vector<uint8_t>> readWhole(LockedFile& f) {
    auto st = f.Stat();
    if (!st.ok()) return st.err();
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(st->Size, 0)));
    auto r = f.ReadAt(buf, 0);
    // Reaching the end is no failure: a file shorter than its Stat size gives the bytes read, and
    // the resize drops the rest.
    if (r.err && r.err != io::ErrEOF) return r.err;
    buf.resize(r.n);
    return buf;
}

Error rewriteWhole(LockedFile& f, std::span<const uint8_t> data) {
    if (Error err = f.Truncate(0)) return err;
    // Truncating leaves the position where it was; a write from there would put a gap of zeros
    // before the data.
    if (auto s = f.Seek(0, io::SeekStart); s.err) return s.err;
    return f.Write(data).err;
}

Result<std::shared_ptr<RLockedFile>> RLockedOpenFile(const std::string& path, FSSyscalls& sys) {
    auto f = lockedOpenFile(path, O_RDONLY, 0666, LockMode::blocking, sys);
    if (!f.ok()) return f.err();
    return std::make_shared<RLockedFile>(std::move(*f));
}

}  // namespace vorex
