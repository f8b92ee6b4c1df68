#include "base/short_mutex.h"

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorex {

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

void ShortMutex::lockContended() {
    // A section lasts well under a microsecond while its holder runs: look
    // for the end of it first, then let other threads (the holder among
    // them, should it share this CPU) run, and only then sleep, for 1 µs
    // doubling up to 1 ms.
    constexpr int spins = 128;
    constexpr int yields = 16;
    auto nap = std::chrono::microseconds(1);
    int waited = 0;
    while (held_.exchange(true, std::memory_order_acquire)) {
        while (held_.load(std::memory_order_relaxed)) {
            if (waited < spins) {
                cpuRelax();
            } else if (waited < spins + yields) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(nap);
                if (nap < std::chrono::milliseconds(1)) nap *= 2;
                continue;
            }
            ++waited;
        }
    }
}

}  // namespace vorex
