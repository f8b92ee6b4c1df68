#include "pelta/retry.h"

namespace vorex::pelta {

lockedRandSource& jitterSource() {
    static lockedRandSource source(UTCNow().UnixNano());
    return source;
}

namespace {

RetryTimerOptions timerOptions(lockedRandSource& source, Clock& clock) {
    RetryTimerOptions o;
    o.clock = &clock;
    o.random = [&source] { return source.Float64(); };
    return o;
}

}  // namespace

std::shared_ptr<Chan<int>> newRetryTimerSimple(std::shared_ptr<const Signal> done, Clock& clock) {
    return newRetryTimerWithJitter(lockRetryUnit, lockRetryCap, retryTimerMaxJitter, std::move(done),
                                   timerOptions(jitterSource(), clock));
}

namespace detail {

bool retryAfterFirst(const RetrySchedule& schedule, Time start, Duration timeout,
                     const std::function<bool()>& attempt) {
    auto done = std::make_shared<Signal>();
    lockedRandSource& source = schedule.source != nullptr ? *schedule.source : jitterSource();
    auto attempts = newRetryTimerWithJitter(schedule.unit, schedule.cap, schedule.jitter, done,
                                            timerOptions(source, *schedule.clock));
    // On every way out the timer task is told to end and waited for, so no
    // task is left using the clock (which may be the caller's) afterwards.
    struct EndTimer {
        Signal& done;
        Chan<int>& attempts;
        ~EndTimer() {
            done.Close();
            while (attempts.Recv()) {
            }
        }
    } endTimer{*done, *attempts};
    if (!attempts->Recv()) return false;  // attempt 0: the caller's first try
    while (attempts->Recv()) {
        if (attempt()) return true;
        if (schedule.clock->Now().Sub(start) >= timeout) return false;
    }
    return false;
}

}  // namespace detail

}  // namespace vorex::pelta
