#include "pkg/event/target/queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "base/io.h"
#include "base/strings.h"
#include "pkg/event/target/common.h"
#include "pkg/sys/rlimit.h"

namespace vorex::target {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Creates `dir` and its missing parents.
Error mkdirAll(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
        return {};
    }
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (Error err = mkdirAll(dir.substr(0, slash))) return err;
    }
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
    return {};
}

// A key is a file name of the queue directory: one path element.
bool validKey(const std::string& key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           key.find('\0') == std::string::npos;
}

Error writeWhole(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

std::string QueueStore::path(const std::string& key) const {
    return directory_ + "/" + key + std::string(eventExt);
}

Error QueueStore::Open() {
    std::unique_lock lock(mu_);
    if (Error err = mkdirAll(directory_)) return err;
    // A directory left by an older release may be open to its group.
    struct stat st {};
    if (::stat(directory_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        if (::chmod(directory_.c_str(), kDirMode) != 0) return SysError("chmod", directory_, errno);
    }
    uint64_t count = listLocked().size();
    if (count >= limit_) return errStoreLimitReached;
    eC_ = count;
    return {};
}

Error QueueStore::Put(const event::Event& e) {
    std::unique_lock lock(mu_);
    if (eC_ >= limit_) return errStoreLimitReached;
    auto key = getNewUUID();
    if (!key.ok()) return key.err();
    std::string data = event::MarshalEvent(e);
    std::string p = path(*key);
    // Written whole and not synced: a queued event is as durable as the
    // page cache; a crash may lose the newest entries, never corrupt others.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) return SysError("open", p, errno);
    Error err = writeWhole(fd, data, p);
    if (::close(fd) != 0 && !err) err = SysError("close", p, errno);
    if (err) {
        // A partly written entry would only be refused later; leave none.
        ::unlink(p.c_str());
        return err;
    }
    eC_++;
    return {};
}

Result<event::Event> QueueStore::Get(const std::string& key) {
    std::shared_lock lock(mu_);
    if (!validKey(key)) return Error::New("invalid event key '" + key + "'");
    auto data = io::ReadWholeFile(path(key));
    // An unreadable entry stays: EMFILE, EIO or EACCES may pass, and the
    // event is not lost meanwhile. A missing one is not an entry at all.
    if (!data.ok()) return data.err();
    auto e = event::UnmarshalEvent(*data);
    if (!e.ok()) {
        ignoreError(delLocked(key), "the entry is unusable either way; its decoding error is what matters");
        return e.err();
    }
    return e;
}

Error QueueStore::Del(const std::string& key) {
    std::unique_lock lock(mu_);
    if (!validKey(key)) return Error::New("invalid event key '" + key + "'");
    return delLocked(key);
}

Error QueueStore::delLocked(const std::string& key) {
    std::string p = path(key);
    if (::unlink(p.c_str()) != 0) return SysError("remove", p, errno);
    // Entries of other names count at Open but are never deleted here, so
    // the count cannot go below the entries that exist.
    if (eC_ > 0) eC_--;
    return {};
}

std::vector<std::string> QueueStore::List() {
    std::shared_lock lock(mu_);
    return listLocked();
}

std::vector<std::string> QueueStore::listLocked() const {
    DIR* d = ::opendir(directory_.c_str());
    if (!d) return {};
    struct entry {
        int64_t sec;
        int64_t nsec;
        std::string name;
    };
    std::vector<entry> entries;
    int dfd = ::dirfd(d);
    while (dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry removed between the listing and its stat is left out.
        if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.push_back({static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                           std::move(name)});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
        return std::tie(a.sec, a.nsec, a.name) < std::tie(b.sec, b.nsec, b.name);
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

uint64_t storeLimit(uint64_t limit, const sys::Limits& openFiles) {
    if (limit != 0) return limit;
    if (!openFiles.Err && openFiles.Current > defaultStoreLimit) return openFiles.Current;
    return defaultStoreLimit;
}

std::shared_ptr<QueueStore> NewQueueStore(std::string directory, uint64_t limit) {
    if (limit == 0) limit = storeLimit(0, sys::GetMaxOpenFileLimit());
    return std::make_shared<QueueStore>(std::move(directory), limit);
}

}  // namespace vorex::target
