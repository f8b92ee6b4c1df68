// Synchronisation primitives of the task runtime: WaitGroup, Once and Signal,
// plus the Waiter that lets one thread wait on several sources at once
// (channels, signals, timers) without polling.
//
// Thread safety: every type here is safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/time.h"

namespace vorex {

namespace detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// A one-thread wake-up slot. Sources (channels, signals, timers) hold it by
// shared_ptr and call Wake() when something the waiter may care about
// happened; the waiting thread then re-checks its sources. The wake-up is
// sticky, so a Wake() that lands between the re-check and Wait() is not lost.
class Waiter {
public:
    void Wake() {
        {
            std::lock_guard<std::mutex> l(mu_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    // Blocks until woken or until `deadline` (none: no limit) and consumes the
    // wake-up. False when the deadline passed without a wake-up.
    bool Wait(const std::optional<SteadyTime>& deadline) {
        std::unique_lock<std::mutex> l(mu_);
        if (deadline) {
            if (!cv_.wait_until(l, *deadline, [this] { return woken_; })) return false;
        } else {
            cv_.wait(l, [this] { return woken_; });
        }
        woken_ = false;
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;  // guarded by mu_
};

// The steady-clock deadline `d` from now; none when `d` is so large that the
// sum would overflow (treated as "wait for ever").
inline std::optional<SteadyTime> deadlineAfter(Duration d) {
    constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);
    if (d >= kForever) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (d <= Duration::zero()) return now;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace detail

// A close-once event. Closing is idempotent; once closed it stays closed and
// every current and future wait returns at once.
class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Closes the signal and wakes every waiter. True when this call closed it,
    // false when it was already closed.
    bool Close();
    bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

    void Wait() const;
    // True when the signal closed within `d` (real time).
    bool WaitFor(Duration d) const;
    bool WaitUntil(std::chrono::steady_clock::time_point t) const;

    // Building blocks for multi-source waits (Chan::RecvUntil, Select, Clock::Sleep):
    // `w` is woken when the signal closes, at once if it is closed already.
    // Every Subscribe must be paired with an Unsubscribe.
    void Subscribe(const std::shared_ptr<detail::Waiter>& w) const;
    void Unsubscribe(const std::shared_ptr<detail::Waiter>& w) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::atomic<bool> closed_{false};                               // written under mu_, read without it
    mutable std::vector<std::shared_ptr<detail::Waiter>> waiters_;  // guarded by mu_
};

// Anything with a `Done()` signal: a Context, mostly. Lets the channel and
// clock headers accept a context without depending on it.
template <class C>
concept DoneSource = requires(const C& c) {
    { c.Done() } -> std::same_as<const Signal&>;
};

// Waits for a group of tasks. Add before starting a task, Done when it ends,
// Wait until the count is zero. A count below zero is a bug in the caller and
// aborts the process (the group's accounting can no longer be trusted).
class WaitGroup {
public:
    WaitGroup() = default;
    WaitGroup(const WaitGroup&) = delete;
    WaitGroup& operator=(const WaitGroup&) = delete;

    void Add(int64_t n = 1);
    void Done() { Add(-1); }
    void Wait();
    // True when the count reached zero within `d` (real time).
    bool WaitFor(Duration d);
    // Add(1), then runs `fn` on the process task pool and calls Done when it
    // returns, also when it throws.
    void Go(std::function<void()> fn);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t n_ = 0;  // guarded by mu_
};

// The first exception thrown by the tasks of a group. A task catches what it
// throws, keeps it here and still posts its result, so nobody waits for a
// result that never comes; the thread that waits for the group rethrows it
// once every task has ended.
class FirstException {
public:
    // Inside a catch handler: keeps the exception being handled, unless one
    // is kept already.
    void Capture() noexcept {
        std::lock_guard<std::mutex> l(mu_);
        if (!first_) first_ = std::current_exception();
    }
    // Rethrows the kept exception; nothing when there is none.
    void Rethrow() {
        std::exception_ptr e;
        {
            std::lock_guard<std::mutex> l(mu_);
            e = first_;
        }
        if (e) std::rethrow_exception(e);
    }

private:
    std::mutex mu_;
    std::exception_ptr first_;  // guarded by mu_
};

// Runs a function at most once. Concurrent callers of Do wait until the first
// call has finished. A call that throws still counts as done (the exception
// goes to that caller); later calls do nothing. Calling Do from inside the
// function deadlocks.
class Once {
public:
    Once() = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    template <class F>
    void Do(F&& fn) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> l(mu_);
        if (done_.load(std::memory_order_relaxed)) return;
        struct MarkDone {
            std::atomic<bool>& done;
            ~MarkDone() { done.store(true, std::memory_order_release); }
        } mark{done_};
        std::forward<F>(fn)();
    }

    bool IsDone() const { return done_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::atomic<bool> done_{false};
};

}  // namespace vorex
