#include "base/http/idle_reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/task.h"

namespace vorex::http {

namespace {
constexpr uint64_t kWakeID = 0;  // the eventfd's epoll tag; entries count from 1
}

IdleReactor& IdleReactor::Get() {
    static IdleReactor* r = new IdleReactor();  // lives as long as the process
    return *r;
}

IdleReactor::IdleReactor() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ < 0 || wakefd_ < 0) {
        if (epfd_ >= 0) ::close(epfd_);
        if (wakefd_ >= 0) ::close(wakefd_);
        epfd_ = wakefd_ = -1;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeID;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
    std::thread([this] { run(); }).detach();
}

bool IdleReactor::Park(int fd, Duration timeout, WakeFunc wake) {
    if (epfd_ < 0 || fd < 0) return false;
    bool earliest = false;
    uint64_t id;
    {
        std::lock_guard<std::mutex> l(mu_);
        id = ++next_;
        auto due = deadlines_.end();
        if (timeout > Duration::zero()) {
            due = deadlines_.emplace(Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout), id);
            earliest = due == deadlines_.begin();
        }
        entries_.emplace(id, entry{fd, std::move(wake), due});
        // Registered under the lock: an event cannot be handled before its entry exists.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = id;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            if (due != deadlines_.end()) deadlines_.erase(due);
            entries_.erase(id);
            return false;
        }
    }
    if (earliest) {
        uint64_t one = 1;
        ssize_t n = ::write(wakefd_, &one, sizeof one);
        (void)n;  // a full counter wakes the loop just as well
    }
    return true;
}

size_t IdleReactor::Parked() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_.size();
}

bool IdleReactor::take(uint64_t id, entry& out) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    out = std::move(it->second);
    if (out.due != deadlines_.end()) deadlines_.erase(out.due);
    entries_.erase(it);
    epoll_ctl(epfd_, EPOLL_CTL_DEL, out.fd, nullptr);
    return true;
}

void IdleReactor::run() {
    std::vector<epoll_event> evs(256);
    std::vector<std::pair<WakeFunc, bool>> ready;
    for (;;) {
        int waitMs = -1;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (!deadlines_.empty()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Steady::now());
                waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
            }
        }
        int n = epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), waitMs);
        if (n < 0 && errno != EINTR) return;
        {
            std::lock_guard<std::mutex> l(mu_);
            for (int i = 0; i < n; ++i) {
                uint64_t id = evs[static_cast<size_t>(i)].data.u64;
                if (id == kWakeID) {
                    uint64_t v;
                    ssize_t r = ::read(wakefd_, &v, sizeof v);
                    (void)r;  // only the wake-up matters
                    continue;
                }
                entry e;
                if (take(id, e)) ready.emplace_back(std::move(e.wake), true);
            }
            auto now = Steady::now();
            while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
                entry e;
                uint64_t id = deadlines_.begin()->second;
                if (take(id, e)) {
                    ready.emplace_back(std::move(e.wake), false);
                } else {
                    deadlines_.erase(deadlines_.begin());
                }
            }
        }
        for (auto& [wake, readable] : ready) {
            try {
                go([wake, readable = readable] { wake(readable); });
            } catch (const std::system_error&) {
                wake(false);  // no thread to serve it: the connection ends, cheaply, here
            }
        }
        ready.clear();
    }
}

}  // namespace vorex::http
