/*
 * Turns a peer's hang-up into a cancelled request. A detached thread blocks in epoll, looks up the
 * event's id under the monitor's lock and fires the PeerWatch found after releasing it. Since
 * epoll carries ids and not pointers, an event that comes after Remove finds no entry and is
 * dropped.
 */
#include "base/http/hangup_monitor.h"

#include <sys/epoll.h>

#include <cerrno>
#include <thread>

namespace vorex::http {

void PeerWatch::Fire() {
    CancelFunc c;
    {
        std::lock_guard<std::mutex> l(mu_);
        gone_ = true;
        c = cancel_;
    }
    // Called outside the lock, so a cancel function that comes back to this watch does not
    // deadlock.
    if (c) c();
}

void PeerWatch::SetCancel(CancelFunc c) {
    bool gone;
    {
        std::lock_guard<std::mutex> l(mu_);
        cancel_ = c;
        // Read under the same lock that stores `c`: whichever of Fire and SetCancel comes second
        // sees the other's write, so no hang-up is missed.
        gone = gone_;
    }
    if (gone && c) c();
}

bool PeerWatch::Gone() const {
    std::lock_guard<std::mutex> l(mu_);
    return gone_;
}

HangupMonitor& HangupMonitor::Get() {
    static HangupMonitor* m = new HangupMonitor();  // lives as long as the process
    return *m;
}

HangupMonitor::HangupMonitor() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ >= 0) std::thread([this] { run(); }).detach();
}

bool HangupMonitor::Add(int fd, const std::shared_ptr<PeerWatch>& w, uint64_t& id) {
    if (epfd_ < 0 || fd < 0) return false;
    {
        // Registered before epoll_ctl, since the event may arrive before that call returns.
        std::lock_guard<std::mutex> l(mu_);
        id = ++next_;
        watches_[id] = w;
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        std::lock_guard<std::mutex> l(mu_);
        watches_.erase(id);
        return false;
    }
    return true;
}

void HangupMonitor::Remove(int fd, uint64_t id) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> l(mu_);
    watches_.erase(id);
}

void HangupMonitor::run() {
    epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(epfd_, evs, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed: its id is copied out, since find()
            // would bind a reference to the misaligned member.
            const uint64_t id = evs[i].data.u64;
            // A shared owner keeps the watch alive through Fire even if Remove erases the entry
            // meanwhile.
            std::shared_ptr<PeerWatch> w;
            {
                std::lock_guard<std::mutex> l(mu_);
                auto it = watches_.find(id);
                if (it != watches_.end()) w = it->second;
            }
            if (w) w->Fire();
        }
    }
}

}  // namespace vorex::http
