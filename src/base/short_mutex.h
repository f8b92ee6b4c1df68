// ShortMutex: a mutex for sections of a few dozen instructions that many
// threads pass through (the namespace lock table's shards). Taking it is one
// atomic instruction and releasing it a plain store, both inline; a thread
// that finds it held spins a little, then yields its CPU, then sleeps for
// growing spells until it is free (a holder that lost its CPU mid-section
// is the one case that waits long, and then nobody burns a CPU for it).
//
// Meant for sections that do not block: a waiter polls rather than being
// woken, so a section that does run long (a rare one that calls out) costs
// its waiters latency, in naps of up to 1 ms, never a CPU. Not re-entrant, not fair;
// unlocking a mutex the thread does not hold is undefined, as for
// std::mutex. Meets Lockable, so it works with std::lock_guard.
//
// Thread safety: safe to share; that is what it is for.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorex {

class ShortMutex {
public:
    ShortMutex() = default;
    ShortMutex(const ShortMutex&) = delete;
    ShortMutex& operator=(const ShortMutex&) = delete;

    void lock() {
        if (!held_.exchange(true, std::memory_order_acquire)) return;
        lockContended();
    }

    bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }

    void unlock() { held_.store(false, std::memory_order_release); }

private:
    void lockContended();

    std::atomic<bool> held_{false};
};

}  // namespace vorex
