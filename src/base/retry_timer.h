// The retry timer: a task that hands out attempt numbers 0, 1, 2, ... over a
// queue, waiting an exponentially growing, randomly shortened delay before
// each one after the first, until the caller signals done. Start-up loops that
// wait for storage to become ready and the lock waits of the lock packages
// use it:
//
//   auto done = std::make_shared<Signal>();
//   auto attempts = newRetryTimerSimple(done);
//   while (auto n = attempts->Recv()) {
//       if (tryOnce()) break;
//   }
//   done->Close();  // on every way out, or the task waits for ever
//
// Also the process-wide mutex-guarded pseudo-random source the jitter comes
// from (`lockedRandSource`); it is for jitter only, never for secrets.
//
// Thread safety: lockedRandSource may be used from any task. The timer task
// is the only writer of its attempt queue and closes it; the caller is its
// only reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex {

// A pseudo-random source behind a mutex, so that any number of tasks may draw
// from one generator at once.
class lockedRandSource {
public:
    explicit lockedRandSource(int64_t seed) : src(static_cast<uint64_t>(seed)) {}

    // A non-negative 63-bit random integer.
    int64_t Int63();
    void Seed(int64_t seed);
    // Uniform in [0, 1), drawn from Int63 (1.0 itself is never returned).
    double Float64();

private:
    std::mutex lk;
    std::mt19937_64 src;  // guarded by lk
};

// The process-wide source the retry timers draw their jitter from, made on
// first use and seeded with the UTC time in nanoseconds since 1970.
lockedRandSource& processRandSource();

inline constexpr int retryTimerMaxExponent = 30;
inline constexpr double retryTimerMaxJitter = 1.0;  // full jitter
inline constexpr double retryTimerNoJitter = 0.0;

// Closes `done` and waits until the timer task has ended (it closes its
// queue last), so that nothing of the task outlives the caller, the clock of
// its options included.
void stopRetryTimer(Signal& done, Chan<int>& attempts);
// Waits until the timer task has ended, once whatever it waits on (its
// context) has been cancelled.
void awaitRetryTimer(Chan<int>& attempts);

// What a retry timer waits with; tests pass a ManualClock and a fixed draw.
struct RetryTimerOptions {
    Clock* clock = &realClock();
    // Uniform draws in [0, 1); empty means processRandSource(). A draw of 1
    // or more is drawn again.
    std::function<double()> random;
};

// The delay before attempt `attempt` (1 or more): unit * 2^min(attempt, 30),
// at most `cap`, then cut by jitter * random * delay (truncated to whole
// nanoseconds). `jitter` must already be clamped to [0, 1]. A product too
// large for a Duration counts as `cap` rather than wrapping around.
Duration retryTimerDelay(int attempt, Duration unit, Duration cap, double jitter,
                         const std::function<double()>& random);

// Starts the timer task and returns its attempt queue (unbuffered) at once.
// Jitter below 0 counts as 0 and above 1 as 1. The task ends, closing the
// queue, as soon as `done` is closed; it never ends by itself.
std::shared_ptr<Chan<int>> newRetryTimerWithJitter(Duration unit, Duration cap, double jitter,
                                                   std::shared_ptr<const Signal> done,
                                                   RetryTimerOptions options = {});
// The same, ending when `ctx` is done.
std::shared_ptr<Chan<int>> newRetryTimerWithJitter(Duration unit, Duration cap, double jitter,
                                                   const Context& ctx, RetryTimerOptions options = {});

// Unit 1 second, cap 30 seconds, full jitter: what every retry loop uses.
std::shared_ptr<Chan<int>> newRetryTimerSimple(std::shared_ptr<const Signal> done,
                                               RetryTimerOptions options = {});
std::shared_ptr<Chan<int>> newRetryTimerSimple(const Context& ctx, RetryTimerOptions options = {});

}  // namespace vorex
