// Tasks: `go(fn)` runs fn on the process-wide elastic task pool.
//
// The pool reuses an idle thread when there is one and starts a new thread
// when there is none, so a task that blocks (on a channel, a lock, a drive
// or the network) never keeps another task from starting. A thread that has
// been idle for the pool's idle timeout ends. There is no queue of tasks
// waiting for a thread and no upper bound on threads: callers bound their
// own fan-out.
//
// A task that lets an exception escape does not end the process: the pool
// catches it, writes one line naming it to standard error and goes on with
// the next task. Tasks should handle their own errors; this is the last
// line of defence, not error handling.
//
// The process-wide pool is made on first use (no thread starts before the
// first `go`) and is never destroyed. Tests may make pools of their own with
// a short idle timeout and a ManualClock.
//
// Thread safety: Go and the accessors may be called from any thread,
// including from inside tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/time.h"

namespace vorex {

class TaskPool {
public:
    static constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(60);

    // Idle threads end after `idleTimeout` of `clock`'s time.
    explicit TaskPool(Duration idleTimeout = kDefaultIdleTimeout, Clock& clock = realClock());
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Waits for every task to finish and every thread to end. Must not be
    // called from one of the pool's own tasks; no Go may start meanwhile.
    ~TaskPool();

    // Runs `fn` on an idle thread, or on a new thread when none is idle.
    // Throws std::system_error only when no thread can be started at all.
    void Go(std::function<void()> fn);

    // Takes effect for threads that become idle from now on.
    void SetIdleTimeout(Duration d);

    // Threads alive (running a task or idle), and those idle.
    size_t Threads() const;
    size_t IdleThreads() const;

    // The process-wide pool, made on first use.
    static TaskPool& Global();

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Runs `fn` on the process-wide task pool.
inline void go(std::function<void()> fn) {
    TaskPool::Global().Go(std::move(fn));
}

}  // namespace vorex
