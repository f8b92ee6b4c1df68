// Waits for a condition that another task brings about: yielding, never
// sleeping, and bounded so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace vorex::testutil {

// True once `cond()` holds; false when `limit` passed first.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace vorex::testutil
