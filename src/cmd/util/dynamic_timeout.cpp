/*
 * Re-tunes a lock time-out from rounds of 16 outcomes. The call that fills the last slot runs
 * closeRound, which copies the round and opens the next, then adjust works on the copy.
 */
#include "cmd/util/dynamic_timeout.h"

#include <algorithm>

namespace vorex {

namespace {

__extension__ using int128 = __int128;

// Products are formed in 128 bits and clamped here, so growth stops at the int64_t maximum.
int64_t saturate(int128 v) {
    constexpr int128 hi = std::numeric_limits<int64_t>::max();
    constexpr int128 lo = std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

dynamicTimeout objectLockTimeout(std::chrono::minutes(10), std::chrono::minutes(10));
dynamicTimeout operationLockTimeout(std::chrono::minutes(10), std::chrono::minutes(10));
dynamicTimeout partsListLockTimeout(std::chrono::minutes(10), std::chrono::minutes(10));
dynamicTimeout healLockTimeout(std::chrono::minutes(30), std::chrono::minutes(30));

std::shared_ptr<dynamicTimeout> newDynamicTimeout(Duration timeout, Duration minimum) {
    return std::make_shared<dynamicTimeout>(timeout, minimum);
}

void dynamicTimeout::closeRound() {
    std::array<Duration, dynamicTimeoutLogSize> round;
    {
        std::lock_guard<std::mutex> l(mutex);
        for (size_t i = 0; i < round.size(); ++i) round[i] = Duration(log[i].load(std::memory_order_acquire));
        // Reset only after the copy: until then new outcomes draw slots of 16 and up and cannot
        // overwrite an unread one.
        entries.store(0);
    }
    adjust(round);
}

void dynamicTimeout::adjust(const std::array<Duration, dynamicTimeoutLogSize>& round) {
    int failures = 0;
    int128 sum = 0;
    for (Duration d : round) {
        // Failures are counted apart, as their marker value would swamp the average.
        if (d == dynamicTimeoutFailure) {
            ++failures;
        } else {
            sum += d.count();
        }
    }
    int128 average = sum;
    if (failures < dynamicTimeoutLogSize) average = sum / (dynamicTimeoutLogSize - failures);

    double failPct = static_cast<double>(failures) / dynamicTimeoutLogSize;
    // With 16 outcomes, 6 failures (0.375) grow the time-out, 2 to 5 leave it, and 0 or 1 (0.0625)
    // pull it towards the average.
    if (failPct > 0.33) {
        // Too many time-outs: allow 25 % more.
        timeout.store(saturate(int128(timeout.load()) * 125 / 100));
    } else if (failPct < 0.1) {
        // Hardly any: move half-way towards 125 % of the average success.
        int128 t = (int128(timeout.load()) + average * 125 / 100) / 2;
        if (t < minimum.count()) t = minimum.count();
        timeout.store(saturate(t));
    }
}

}  // namespace vorex
