// Test helper: waiting for a task that paces itself on a ManualClock.
#pragma once

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"

namespace vorex::pelta {

// Waits until the clock has an armed timer or `finished` closed; false when
// neither happened within 20 s of real time.
inline bool timerArmedOrFinished(const ManualClock& clock, const Signal& finished) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock.PendingTimers() == 0 && !finished.IsClosed()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace vorex::pelta
