/*
 * Runs a retry schedule on its own task. The public overloads reduce their stop source, a shared
 * signal or a context, to one Signal pointer plus a handle that keeps it alive, and
 * startRetryTimer launches the loop. That loop alternates between handing over a number and
 * pausing for retryTimerDelay, and both steps give up once the signal closes. Closing the queue is
 * the task's last act, which is what awaitRetryTimer polls for.
 */
#include "base/retry_timer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/task.h"

namespace vorex {

int64_t lockedRandSource::Int63() {
    std::lock_guard<std::mutex> l(lk);
    // Dropping one bit leaves 63, so the cast can't produce a negative number.
    return static_cast<int64_t>(src() >> 1);
}

void lockedRandSource::Seed(int64_t seed) {
    std::lock_guard<std::mutex> l(lk);
    src.seed(static_cast<uint64_t>(seed));
}

double lockedRandSource::Float64() {
    // The top 53 of the 63 bits, scaled: exactly representable and below 1.
    return static_cast<double>(Int63() >> 10) * 0x1.0p-53;
}

lockedRandSource& processRandSource() {
    static lockedRandSource source(UTCNow().UnixNano());
    return source;
}

Duration retryTimerDelay(int attempt, Duration unit, Duration cap, double jitter,
                         const std::function<double()>& random) {
    // Keeps the shift below within 0 to 30; a negative attempt counts as 0.
    int e = std::clamp(attempt, 0, retryTimerMaxExponent);
    int64_t d = 0;
    if (__builtin_mul_overflow(unit.count(), int64_t{1} << e, &d)) d = cap.count();
    if (d > cap.count()) d = cap.count();
    // With unit 1 s, cap 30 s and jitter 1, attempt 3 gives 8 s, and a draw of 0.25 cuts it to 6
    // s. Attempt 5 gives 32 s, capped to 30 s before the cut.
    if (jitter != 0) {
        // Starting at 1 forces at least one draw.
        double f = 1;
        while (!(f < 1)) f = random ? random() : processRandSource().Float64();
        if (!(f >= 0)) f = 0;  // a broken source (negative, NaN) cuts nothing
        d -= static_cast<int64_t>(jitter * (f * static_cast<double>(d)));
    }
    return Duration(d);
}

namespace {

std::shared_ptr<Chan<int>> startRetryTimer(Duration unit, Duration cap, double jitter,
                                           std::shared_ptr<const void> keepAlive, const Signal* done,
                                           RetryTimerOptions options) {
    if (!(jitter >= 0)) jitter = retryTimerNoJitter;  // NaN too
    if (jitter > retryTimerMaxJitter) jitter = retryTimerMaxJitter;
    auto attempts = MakeChan<int>(0);
    // The task holds keepAlive because `done` is a bare pointer into what it owns.
    go([attempts, unit, cap, jitter, keepAlive = std::move(keepAlive), done, options = std::move(options)] {
        int next = 0;
        for (;;) {
            if (!attempts->SendUntil(next, *done)) break;
            // Counted up first, so the pause belongs to the number about to be offered: the first
            // one is based on 2 units, not 1.
            ++next;
            Duration d = retryTimerDelay(next, unit, cap, jitter, options.random);
            // A manual clock fires a zero wait only at its next Advance; skip it.
            if (d > Duration::zero() && !options.clock->Sleep(d, *done)) break;
            // A zero delay skips Sleep, so the signal is checked here before another number is
            // offered.
            if (done->IsClosed()) break;
        }
        attempts->Close();
    });
    return attempts;
}

}  // namespace

std::shared_ptr<Chan<int>> newRetryTimerWithJitter(Duration unit, Duration cap, double jitter,
                                                   std::shared_ptr<const Signal> done,
                                                   RetryTimerOptions options) {
    // Taken before the call, since `done` may be moved from before the other arguments are
    // evaluated.
    const Signal* sig = done.get();
    return startRetryTimer(unit, cap, jitter, std::move(done), sig, std::move(options));
}

std::shared_ptr<Chan<int>> newRetryTimerWithJitter(Duration unit, Duration cap, double jitter,
                                                   const Context& ctx, RetryTimerOptions options) {
    // The signal must come from this heap copy, which the task shares, and not from the caller's
    // `ctx`, which may go away sooner.
    auto holder = std::make_shared<const Context>(ctx);
    const Signal* sig = &holder->Done();
    return startRetryTimer(unit, cap, jitter, std::move(holder), sig, std::move(options));
}

std::shared_ptr<Chan<int>> newRetryTimerSimple(std::shared_ptr<const Signal> done,
                                               RetryTimerOptions options) {
    return newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), retryTimerMaxJitter,
                                   std::move(done), std::move(options));
}

std::shared_ptr<Chan<int>> newRetryTimerSimple(const Context& ctx, RetryTimerOptions options) {
    return newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), retryTimerMaxJitter,
                                   ctx, std::move(options));
}

void stopRetryTimer(Signal& done, Chan<int>& attempts) {
    // Must come first: the wait below ends only when the task has seen the signal.
    done.Close();
    awaitRetryTimer(attempts);
}

void awaitRetryTimer(Chan<int>& attempts) {
    // Not a receiver: an attempt taken here would start one more pause. The
    // task sees its end in its hand-over or its pause and closes the queue.
    while (!attempts.IsClosed()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace vorex
