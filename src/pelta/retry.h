// The retry timer of the lock packages and the wait loop built on it.
//
// A lock wait tries once at once and then once per attempt number of a
// jittered retry timer (base/retry_timer.h) until the try succeeds or the
// time since the start, on the wall clock of the clock given, reaches the
// time-out. The local mutex retries every 0 to 10 ms; the distributed mutex
// uses the same loop with a 1 s unit and cap (lokra).
//
// Thread safety: jitterSource() is shared by every timer of the package and
// serialised by its own mutex; a wait loop belongs to its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "base/retry_timer.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex::pelta {

using vorex::lockedRandSource;
using vorex::newRetryTimerWithJitter;

// Waiting without limit: the largest representable duration.
inline constexpr Duration waitForever{std::numeric_limits<int64_t>::max()};

inline constexpr Duration lockRetryUnit = std::chrono::milliseconds(10);
inline constexpr Duration lockRetryCap = std::chrono::milliseconds(10);

// The package's jitter source, seeded with the UTC time in nanoseconds since
// 1970 on first use.
lockedRandSource& jitterSource();

// newRetryTimerWithJitter with a 10 ms unit, a 10 ms cap and full jitter,
// drawing from the package's jitter source: every delay lies in [0, 10 ms).
std::shared_ptr<Chan<int>> newRetryTimerSimple(std::shared_ptr<const Signal> done, Clock& clock = realClock());

// How a lock wait paces its tries.
struct RetrySchedule {
    Duration unit = lockRetryUnit;
    Duration cap = lockRetryCap;
    double jitter = retryTimerMaxJitter;
    lockedRandSource* source = nullptr;  // null: the package's jitter source
    Clock* clock = &realClock();
};

namespace detail {
// Everything after a failed first try: starts the timer, skips its attempt 0
// (the first try was it) and tries once per later attempt number.
bool retryAfterFirst(const RetrySchedule& schedule, Time start, Duration timeout,
                     const std::function<bool()>& attempt);
}  // namespace detail

// Calls attempt() until it returns true (result true) or until a failed try
// finds `timeout` passed since the start (result false); a time-out of 0 is
// exactly one try. The first try runs before any timer exists, so a lock that
// is free costs no task. The loop does not look at any context: lock waits
// end only by success or time-out.
//
// The wait is timed from the end of the first try (reading the clock costs
// as much as an uncontended try), so it may exceed the time-out by one try
// more than a wait timed from its very start.
template <class F>
bool retryLock(const RetrySchedule& schedule, Duration timeout, F&& attempt) {
    if (attempt()) return true;
    Time start = schedule.clock->Now();
    if (timeout <= Duration::zero()) return false;
    return detail::retryAfterFirst(schedule, start, timeout, std::function<bool()>(std::ref(attempt)));
}

}  // namespace vorex::pelta
