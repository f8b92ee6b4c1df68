// IdleReactor: where kept-alive connections wait for their next request
// without a thread of their own.
//
// One process-wide thread waits (epoll) on every parked socket and on the
// earliest of their time-outs. A socket that becomes readable, hangs up or
// fails, or whose time-out passes, is taken out and its wake function runs on
// a task of the task pool (never on the reactor's thread), once; when no
// task can be started it is called with false on the reactor's thread.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/time.h"

namespace vorex::http {

class IdleReactor {
public:
    // Called with true when the socket is readable (or hung up), false when
    // its time-out passed first.
    using WakeFunc = std::function<void(bool readable)>;

    // The process-wide reactor; its thread starts on first use.
    static IdleReactor& Get();

    // Parks `fd` until it is readable or `timeout` passed (0: no time-out).
    // False when it cannot be watched; `wake` then never runs and the
    // caller keeps the connection.
    bool Park(int fd, Duration timeout, WakeFunc wake);

    // Sockets parked now.
    size_t Parked() const;

private:
    using Steady = std::chrono::steady_clock;
    struct entry {
        int fd;
        WakeFunc wake;
        std::multimap<Steady::time_point, uint64_t>::iterator due;  // deadlines_.end(): none
    };

    IdleReactor();
    void run();
    // Takes the entry out under mu_; false when it is gone already.
    bool take(uint64_t id, entry& out);

    int epfd_ = -1;
    int wakefd_ = -1;  // an eventfd that ends the wait when an earlier deadline arrives
    mutable std::mutex mu_;
    uint64_t next_ = 0;                                         // guarded by mu_
    std::unordered_map<uint64_t, entry> entries_;               // guarded by mu_
    std::multimap<Steady::time_point, uint64_t> deadlines_;     // guarded by mu_
};

}  // namespace vorex::http
