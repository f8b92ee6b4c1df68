// ScopeGuard: runs a clean-up action when it goes out of scope, unless it was
// dismissed first. For undoing a half-done step on every way out of a function
// ("remove the file we created unless the write succeeded").
//
// Not thread-safe: a guard belongs to the scope that made it.
#pragma once

#include <utility>

namespace vorex {

template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ~ScopeGuard() {
        if (active_) f_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // The action will not run.
    void Dismiss() { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

template <typename F>
[[nodiscard]] ScopeGuard<F> makeScopeGuard(F f) {
    return ScopeGuard<F>(std::move(f));
}

}  // namespace vorex
