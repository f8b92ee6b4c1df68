// BodyBudget: the memory that request data held whole before it is passed on
// (a storage appendfile body, the verified chunk of a streaming upload) may
// take at once, shared by every holder given the same budget.
//
// Thread safety: Take and Give may be called from any task at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"

namespace vorex {

class BodyBudget {
public:
    explicit BodyBudget(int64_t limit) : limit_(limit) {}
    // Takes `n` bytes; false (nothing taken) when that would pass the limit.
    bool Take(int64_t n);
    // Gives back bytes taken before.
    void Give(int64_t n) { used_.fetch_sub(n); }

private:
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
};

// Request data that does not fit its budget now.
inline const Error errServerBusy = Error::New("server busy: too much request data in flight");

}  // namespace vorex
