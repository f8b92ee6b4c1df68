// Tasks: `go(fn)` runs fn on the process-wide elastic task pool.
//
// The pool reuses an idle thread when there is one and starts a new thread
// when there is none, so a task that blocks (on a channel, a lock, a drive
// or the network) never keeps another task from starting. A thread that has
// been idle for the pool's idle timeout ends. There is no queue of tasks
// waiting for a thread and no upper bound on threads: callers bound their
// own fan-out.
//
// `GoEach(n, fn)` is the fan-out of a step over a few drives or peers: the
// calling thread runs calls itself, and pool threads join one at a time while
// calls are left to start, so short calls (a small read of a local drive) need
// no thread hand-off at all, while calls that block still all run side by
// side. Go never runs its function on the caller; GoEach does by design.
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

    // Runs fn(0) .. fn(n-1), side by side where they block, and returns once
    // every call has returned. The caller always runs fn(0) and whatever calls
    // no pool thread has claimed when it is free again; a pool thread is
    // woken only while calls are unclaimed, one at a time, and each call that
    // starts wakes the next, so every call starts even when all the others
    // block (they may wait for each other). An exception escaping calls is
    // rethrown here (the first one) once every call has returned. The calls
    // use the caller's frame through `fn`; nothing touches it after the return.
    //
    // A positive `inlineFor` declares the calls short and independent (none
    // waits for another, or this deadlocks): the caller runs them one after
    // the other and wakes no thread, unless `inlineFor` of the pool clock's
    // time has passed since the start with calls left; those then go side by
    // side as above.
    void GoEach(size_t n, const std::function<void(size_t)>& fn, Duration inlineFor = Duration::zero());

    // The `inlineFor` of short drive calls (a small read of a local drive):
    // a few reads from the page cache fit in it; a drive that has to seek
    // overruns it, and the calls left run side by side.
    static constexpr Duration kShortCallsInline = std::chrono::microseconds(200);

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

// Runs fn(0) .. fn(n-1) on the calling thread and the process-wide pool.
inline void goEach(size_t n, const std::function<void(size_t)>& fn, Duration inlineFor = Duration::zero()) {
    TaskPool::Global().GoEach(n, fn, inlineFor);
}

}  // namespace vorex
