/*
 * Holds the current key pair in a shared State and renews it from one background task, which runs
 * either an inotify loop or a periodic timer. New picks the mode, does the first load and starts
 * the task only once that has succeeded. Each later reload calls loadCert, swaps the pair under
 * the lock on success and passes the outcome to onReload. The destructor wakes the task and waits
 * for its end.
 */
#include "pkg/certs/certs.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/sync.h"

namespace vorex::certs {

namespace {

std::string certsBase(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string certsParentDir(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent path, but inotify needs a directory to watch, so "tls.crt"
    // gives "." and "/etc/tls/tls.crt" gives "/etc/tls".
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

// Owned jointly by the Certs object, its task and every callback handed out. The descriptors close
// with the last owner, so the event loop cannot poll a closed one.
struct Certs::State {
    mutable std::shared_mutex lock;  // guards cert
    std::string certFile;
    std::string keyFile;
    LoadX509KeyPairFunc loadCert;
    KeyPair cert;
    Options options;
    bool symlinkMode = false;

    // Event mode: the inotify descriptor (the kernel queues its events), its
    // watches, and the descriptor that wakes the task to end.
    int inotifyFd = -1;
    int wakeFd = -1;
    std::mutex watchMu;  // guards watches
    std::set<int> watches;
    // Symlink mode: closed to end the periodic task.
    Signal done;
    WaitGroup task;

    ~State() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Loads outside the lock and swaps the new pair in on success.
    Error reload() {
        auto pair = loadCert(certFile, keyFile);
        if (!pair.ok()) return pair.err();
        std::unique_lock l(lock);
        cert = std::move(*pair);
        return {};
    }

    void reloaded(const Error& err) {
        if (options.onReload) options.onReload(err);
    }

    // Clearing the set makes a second call do nothing. The kernel answers each removal with an
    // event without a name, which eventLoop skips.
    void unwatch() {
        std::lock_guard l(watchMu);
        for (int wd : watches) inotify_rm_watch(inotifyFd, wd);
        watches.clear();
    }

    Error startEvents() {
        inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) return SysError("inotify_init1", "", errno);
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) return SysError("eventfd", "", errno);
        Error err;
        for (const auto& path : {certFile, keyFile}) {
            // A watch on the file itself would stay with the old inode; one on the directory also
            // sees a file deleted and written anew under the same name.
            std::string dir = certsParentDir(path);
            int wd = inotify_add_watch(inotifyFd, dir.c_str(), IN_CLOSE_WRITE);
            if (wd < 0) {
                err = SysError("inotify_add_watch", dir, errno);
                break;
            }
            std::lock_guard l(watchMu);
            // When both files share a directory, inotify returns the same descriptor twice; the
            // set keeps it once, so it is removed once.
            watches.insert(wd);
        }
        // The load comes after the watches are set, so a write during it leaves an event queued
        // for eventLoop and is not missed.
        if (!err) {
            auto pair = loadCert(certFile, keyFile);
            if (pair.ok()) {
                std::unique_lock l(lock);
                cert = std::move(*pair);
            } else {
                err = pair.err();
            }
        }
        if (err) {
            unwatch();
            return err;
        }
        return {};
    }

    // The event task: reads file events until the watcher goes.
    void eventLoop() {
        const std::string certName = certsBase(certFile);
        const std::string keyName = certsBase(keyFile);
        // A read fails if the buffer cannot take the next event, so each of the 16 slots has room
        // for the longest file name.
        alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the file events, so a pending write cannot delay the shutdown.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            ssize_t n = ::read(inotifyFd, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                // Records vary in length, as len counts the name with its padding. The offset
                // moves on before the skips below, which would otherwise read the same record
                // forever.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if ((ev->mask & IN_CLOSE_WRITE) == 0 || ev->len == 0) continue;
                std::string_view name(ev->name);  // NUL-padded
                if (name != certName && name != keyName) continue;
                reloaded(reload());
            }
        }
    }

    void periodicLoop() {
        Clock& clock = options.clock ? *options.clock : realClock();
        RunEveryTick(clock, options.symlinkReloadInterval, done, [this] { reloaded(reload()); });
    }
};

Certs::Certs(std::shared_ptr<State> s) : s_(std::move(s)) {}

Certs::~Certs() {
    // Only one of the two wake-ups has a listener: the event loop polls wakeFd, the periodic loop
    // takes done. Waiting afterwards means onReload is not called once the destructor has
    // returned.
    s_->done.Close();
    if (s_->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t w = ::write(s_->wakeFd, &one, sizeof one);
        (void)w;  // an eventfd write of 1 cannot fail short of overflow
    }
    s_->task.Wait();
}

KeyPair Certs::GetCertificate(std::string_view /*serverName*/) const {
    std::shared_lock l(s_->lock);
    return s_->cert;
}

GetCertificateFunc Certs::Callback() const {
    return [s = s_](std::string_view) {
        std::shared_lock l(s->lock);
        return s->cert;
    };
}

void Certs::Stop() {
    if (!s_->symlinkMode) s_->unwatch();
}

bool Certs::SymlinkMode() const {
    return s_->symlinkMode;
}

Result<std::shared_ptr<Certs>> New(const std::string& certFile, const std::string& keyFile,
                                   LoadX509KeyPairFunc loadCert, Options options) {
    struct stat certStat {}, keyStat {};
    if (::lstat(certFile.c_str(), &certStat) != 0) return SysError("lstat", certFile, errno);
    if (::lstat(keyFile.c_str(), &keyStat) != 0) return SysError("lstat", keyFile, errno);

    auto s = std::make_shared<Certs::State>();
    s->certFile = certFile;
    s->keyFile = keyFile;
    s->loadCert = std::move(loadCert);
    s->options = std::move(options);
    s->symlinkMode = S_ISLNK(certStat.st_mode) && S_ISLNK(keyStat.st_mode);

    if (s->symlinkMode) {
        if (Error err = s->reload()) return err;
        s->task.Go([s] { s->periodicLoop(); });
    } else {
        // On an error the last reference to the State goes here, and its destructor closes
        // whatever descriptors were opened.
        if (Error err = s->startEvents()) return err;
        s->task.Go([s] { s->eventLoop(); });
    }
    // The constructor is private, so std::make_shared could not call it; New can, as a friend.
    return std::shared_ptr<Certs>(new Certs(std::move(s)));
}

}  // namespace vorex::certs
