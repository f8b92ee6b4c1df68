/*
 * Reserves bytes with a compare-and-swap loop, so that concurrent takers cannot together pass the
 * limit.
 */
#include "cmd/util/body_budget.h"

namespace vorex {

bool BodyBudget::Take(int64_t n) {
    int64_t used = used_.load();
    do {
        // Compares with what is left, since used + n could overflow for a huge n. A failed
        // exchange reloads used, and this test runs again.
        if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

}  // namespace vorex
