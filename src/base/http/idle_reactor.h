// IdleReactor: where kept-alive connections wait for their next request
// without a thread of their own.
//
// A few process-wide threads (one per shard, the socket's number picks the
// shard) wait (epoll) on the parked sockets and on the earliest of their
// time-outs. A socket that becomes readable, hangs up or fails, or whose
// time-out passes, is taken out and its wake function runs on a task of the
// task pool (never on a reactor thread), once; when no task can be started
// it is called with false on the reactor's thread.
//
// A socket stays registered (disarmed) after it woke, so that parking it
// again costs one system call; closing it removes it.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace vorex::http {

class IdleReactor {
public:
    // Called with true when the socket is readable (or hung up), false when
    // its time-out passed first.
    using WakeFunc = std::function<void(bool readable)>;

    // The process-wide reactor; its threads start on first use.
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
        WakeFunc wake;
        std::multimap<Steady::time_point, uint64_t>::iterator due;  // deadlines.end(): none
    };
    struct shard {
        int epfd = -1;
        int wakefd = -1;  // an eventfd that ends the wait when an earlier deadline arrives
        mutable std::mutex mu;
        uint64_t next = 0;                                        // guarded by mu
        std::unordered_map<uint64_t, entry> entries;              // guarded by mu
        std::multimap<Steady::time_point, uint64_t> deadlines;    // guarded by mu
    };

    IdleReactor();
    void run(shard& s);
    // Takes the entry out (under s.mu); false when it is gone already.
    static bool take(shard& s, uint64_t id, entry& out);

    std::vector<std::unique_ptr<shard>> shards_;  // constant after construction
};

}  // namespace vorex::http
