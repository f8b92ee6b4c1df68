#include "base/http/idle_reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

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
    // One waiting thread handles some tens of thousands of wake-ups a second;
    // a few of them keep it from being the limit of a busy server.
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
    for (unsigned i = 0; i < n; ++i) {
        auto s = std::make_unique<shard>();
        s->epfd = epoll_create1(EPOLL_CLOEXEC);
        s->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeID;
        if (s->epfd < 0 || s->wakefd < 0 || epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->wakefd, &ev) != 0) {
            if (s->epfd >= 0) ::close(s->epfd);
            if (s->wakefd >= 0) ::close(s->wakefd);
            break;
        }
        shard* sp = s.get();
        shards_.push_back(std::move(s));
        std::thread([this, sp] { run(*sp); }).detach();
    }
}

bool IdleReactor::Park(int fd, Duration timeout, WakeFunc wake) {
    if (shards_.empty() || fd < 0) return false;
    shard& s = *shards_[static_cast<size_t>(fd) % shards_.size()];
    bool earliest = false;
    {
        std::lock_guard<std::mutex> l(s.mu);
        uint64_t id = ++s.next;
        auto due = s.deadlines.end();
        if (timeout > Duration::zero()) {
            due = s.deadlines.emplace(Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout), id);
            earliest = due == s.deadlines.begin();
        }
        s.entries.emplace(id, entry{std::move(wake), due});
        // Armed under the lock: an event cannot be handled before its entry exists.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = id;
        if (epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &ev) != 0 &&
            (errno != ENOENT || epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0)) {
            if (due != s.deadlines.end()) s.deadlines.erase(due);
            s.entries.erase(id);
            return false;
        }
    }
    if (earliest) {
        uint64_t one = 1;
        ssize_t n = ::write(s.wakefd, &one, sizeof one);
        (void)n;  // a full counter wakes the loop just as well
    }
    return true;
}

size_t IdleReactor::Parked() const {
    size_t n = 0;
    for (const auto& s : shards_) {
        std::lock_guard<std::mutex> l(s->mu);
        n += s->entries.size();
    }
    return n;
}

bool IdleReactor::take(shard& s, uint64_t id, entry& out) {
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return false;
    out = std::move(it->second);
    if (out.due != s.deadlines.end()) s.deadlines.erase(out.due);
    s.entries.erase(it);
    return true;
}

void IdleReactor::run(shard& s) {
    std::vector<epoll_event> evs(256);
    std::vector<std::pair<WakeFunc, bool>> ready;
    for (;;) {
        int waitMs = -1;
        {
            std::lock_guard<std::mutex> l(s.mu);
            if (!s.deadlines.empty()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadlines.begin()->first - Steady::now());
                waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
            }
        }
        int n = epoll_wait(s.epfd, evs.data(), static_cast<int>(evs.size()), waitMs);
        if (n < 0 && errno != EINTR) return;
        {
            std::lock_guard<std::mutex> l(s.mu);
            for (int i = 0; i < n; ++i) {
                uint64_t id = evs[static_cast<size_t>(i)].data.u64;
                if (id == kWakeID) {
                    uint64_t v;
                    ssize_t r = ::read(s.wakefd, &v, sizeof v);
                    (void)r;  // only the wake-up matters
                    continue;
                }
                // An event of an entry that timed out meanwhile finds nothing.
                entry e;
                if (take(s, id, e)) ready.emplace_back(std::move(e.wake), true);
            }
            // A timed-out socket stays armed until it is parked again or
            // closed; its later event finds no entry.
            auto now = Steady::now();
            while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
                entry e;
                if (take(s, s.deadlines.begin()->second, e)) {
                    ready.emplace_back(std::move(e.wake), false);
                } else {
                    s.deadlines.erase(s.deadlines.begin());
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
