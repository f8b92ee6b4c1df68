// Clocks, timers and tickers.
//
// Every periodic loop and time-out takes a `Clock&` so that tests drive time
// by hand: production code passes `realClock()`, tests a `ManualClock` and
// call `Advance`. A clock gives the wall time (`Now`), a monotonic reading
// (`Monotonic`, for measuring intervals) and timers:
//
//   Timer t = clock.NewTimer(10s);          // fires once into t.C()
//   Ticker k = clock.NewTicker(1min);       // fires every minute into k.C()
//   Timer f = clock.AfterFunc(30s, fn);     // runs fn once
//   clock.Sleep(5s, ctx);                   // false when ctx was done first
//
// Timer and ticker channels have capacity 1: a tick that finds the previous
// one still unread is dropped, so a slow reader never blocks the clock.
// Functions given to AfterFunc run on the clock's timer thread (real clock)
// or inside Advance (manual clock); they must be short and must not block.
//
// Thread safety: clocks, Timer and Ticker are safe to use from any thread
// (one Timer object is not meant to be moved while another thread uses it).
// A clock must outlive every timer and context made from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex {

class Clock;

namespace detail {
class TimerState;
}

// A one-shot timer (from NewTimer or AfterFunc). Destroying it stops it.
class Timer {
public:
    Timer() = default;  // a timer that is not armed
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer();

    // Receives the clock's time when the timer fires; null for AfterFunc
    // timers and for a default-constructed Timer.
    const std::shared_ptr<Chan<Time>>& C() const;
    // Disarms the timer. True when it was armed and had not fired yet. After
    // Stop returns, no value from before the call is left in or sent to C(),
    // and an AfterFunc function that has not started will not start.
    bool Stop();
    // Stop, then arm again to fire `d` from now. Returns what Stop returned.
    bool Reset(Duration d);

private:
    friend class Clock;
    explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::TimerState> s_;
};

// A periodic timer: fires every period into C(), measured from when it was
// made (or last reset), without drift. Destroying it stops it.
class Ticker {
public:
    Ticker() = default;
    Ticker(Ticker&&) noexcept = default;
    Ticker& operator=(Ticker&& other) noexcept;
    ~Ticker();

    const std::shared_ptr<Chan<Time>>& C() const;
    // After Stop returns no further tick arrives and none is left unread.
    void Stop();
    // Restarts the ticker with a new period (must be positive).
    void Reset(Duration period);

private:
    friend class Clock;
    explicit Ticker(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::TimerState> s_;
};

class Clock {
public:
    using Monotime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // The wall time.
    virtual Time Now() const = 0;
    // A monotonic reading; only differences between readings mean anything.
    virtual Monotime Monotonic() const = 0;
    Duration Since(Monotime t) const { return Monotonic() - t; }

    // A timer that sends the clock's time to C() once, `d` from now (at once
    // for d <= 0: for a manual clock, at the next Advance).
    Timer NewTimer(Duration d);
    // A timer that runs `fn` once, `d` from now.
    Timer AfterFunc(Duration d, std::function<void()> fn);
    // Throws std::invalid_argument when `period` is not positive.
    Ticker NewTicker(Duration period);
    // A channel that receives the time once, `d` from now. It cannot be
    // stopped; prefer NewTimer in loops.
    std::shared_ptr<Chan<Time>> After(Duration d);

    // Waits for `d` of this clock's time.
    void Sleep(Duration d) { (void)sleepImpl(d, nullptr); }
    // Waits for `d` or until `cancel` closes: true when the whole time passed.
    bool Sleep(Duration d, const Signal& cancel) { return sleepImpl(d, &cancel); }
    template <DoneSource C>
    bool Sleep(Duration d, const C& ctx) {
        return sleepImpl(d, &ctx.Done());
    }

protected:
    friend class detail::TimerState;
    // Runs `fn` once at or after `when`, never while a lock of the clock is
    // held. Returns a non-zero identifier for cancel().
    virtual uint64_t schedule(Monotime when, std::function<void()> fn) = 0;
    // True when `fn` of that entry was removed before it started.
    virtual bool cancel(uint64_t id) = 0;
    virtual bool sleepImpl(Duration d, const Signal* cancel);
};

// The process-wide real clock: system time for Now, the steady clock for
// Monotonic and timers. Its one timer thread starts with the first timer.
Clock& realClock();

// A clock that moves only when told to. Time starts at `start` and every
// timer, ticker, sleep and deadline made from it fires inside Advance, in
// time order, with Now() equal to its due time while it runs. Advance calls
// are serialised; calling Advance from a timer function deadlocks.
class ManualClock final : public Clock {
public:
    // 2020-01-01T00:00:00Z.
    static constexpr Time kDefaultStart = Time::FromUnix(1577836800);

    explicit ManualClock(Time start = kDefaultStart);
    ~ManualClock() override;

    Time Now() const override;
    Monotime Monotonic() const override;

    // Moves time forward by `d` (negative counts as zero), running every
    // timer that falls due on the way, including those that timer functions
    // schedule within the interval. Advance(0) runs the ones due already.
    void Advance(Duration d);
    // The number of armed timers (timers, tickers, sleeps, deadlines).
    size_t PendingTimers() const;
    // Blocks until at least `n` timers are armed: lets a test wait until a
    // task has reached its timed wait before advancing.
    void WaitForTimers(size_t n) const;

protected:
    uint64_t schedule(Monotime when, std::function<void()> fn) override;
    bool cancel(uint64_t id) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorex

namespace vorex {

// Calls fn once per tick of a ticker of `interval` on `clock` until `stop`
// closes; the first call comes one interval after the start. For the
// process's periodic samplers and sweeps.
void RunEveryTick(Clock& clock, Duration interval, const Signal& stop, const std::function<void()>& fn);

}  // namespace vorex
