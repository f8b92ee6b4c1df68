// dynamicTimeout: a lock time-out that re-tunes itself from the outcomes of
// the last 16 lock attempts. When more than a third of a round timed out it
// grows by 25 %; when at most one did, it moves half-way towards 125 % of the
// round's average success time, never below its floor; otherwise it stays.
// The arithmetic saturates at the largest Duration instead of wrapping, so a
// time-out that keeps growing ends at "practically for ever", never negative.
//
// Thread safety: shared by every task that takes the locks it times. The
// time-out, the round counter and the round's outcomes are atomics; closing
// a round copies the outcomes under the mutex and re-tunes outside it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "base/time.h"

namespace vorex {

inline constexpr int dynamicTimeoutLogSize = 16;
// The outcome recorded for a lock attempt that was not granted in time.
inline constexpr Duration dynamicTimeoutFailure{std::numeric_limits<int64_t>::max()};

class dynamicTimeout {
public:
    // The values are used as given.
    dynamicTimeout(Duration timeout, Duration minimum) : timeout(timeout.count()), minimum(minimum) {}
    dynamicTimeout(const dynamicTimeout&) = delete;
    dynamicTimeout& operator=(const dynamicTimeout&) = delete;

    Duration Timeout() const { return Duration(timeout.load()); }
    // A lock granted `d` after the attempt started.
    void LogSuccess(Duration d) { logEntry(d); }
    // A lock not granted within the time-out.
    void LogFailure() { logEntry(dynamicTimeoutFailure); }

private:
    friend struct DynamicTimeoutTestPeer;

    // Records one outcome; the 16th of a round closes it and re-tunes.
    // Inline up to the close: every lock taken passes here.
    void logEntry(Duration d) {
        int64_t slot = entries.fetch_add(1);
        if (slot < dynamicTimeoutLogSize) log[static_cast<size_t>(slot)].store(d.count(), std::memory_order_release);
        if (slot == dynamicTimeoutLogSize - 1) closeRound();
        // Outcomes arriving while a full round is being closed (slot 16 and up) are dropped.
    }
    void closeRound();
    void adjust(const std::array<Duration, dynamicTimeoutLogSize>& entries);

    std::atomic<int64_t> timeout;  // nanoseconds
    const Duration minimum;
    std::atomic<int64_t> entries{0};                    // outcomes recorded in this round
    // Written by the outcome that drew the slot; read by the one closing the round.
    std::array<std::atomic<int64_t>, dynamicTimeoutLogSize> log{};
    std::mutex mutex;
};

std::shared_ptr<dynamicTimeout> newDynamicTimeout(Duration timeout, Duration minimum);

// The namespace locks' time-outs: 10 minutes with a floor of 10 minutes for
// objects, operations and parts listings; 30 minutes and 30 minutes for healing.
extern dynamicTimeout objectLockTimeout;
extern dynamicTimeout operationLockTimeout;
extern dynamicTimeout partsListLockTimeout;
extern dynamicTimeout healLockTimeout;

}  // namespace vorex
