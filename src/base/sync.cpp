#include "base/sync.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/task.h"

namespace vorex {

bool Signal::Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    closed_.store(true, std::memory_order_release);
    for (auto& w : waiters_) w->Wake();
    waiters_.clear();
    // Notified under the lock: a waiter may destroy the signal as soon as it returns.
    cv_.notify_all();
    return true;
}

void Signal::Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return closed_.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d) const {
    auto deadline = detail::deadlineAfter(d);
    if (!deadline) {
        Wait();
        return true;
    }
    return WaitUntil(*deadline);
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, t, [this] { return closed_.load(std::memory_order_relaxed); });
}

void Signal::Subscribe(const std::shared_ptr<detail::Waiter>& w) const {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_.load(std::memory_order_relaxed)) {
        w->Wake();
        return;
    }
    waiters_.push_back(w);
}

void Signal::Unsubscribe(const std::shared_ptr<detail::Waiter>& w) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
}

void WaitGroup::Add(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    n_ += n;
    if (n_ < 0) {
        std::fputs("vorex: WaitGroup counter below zero\n", stderr);
        std::abort();
    }
    // Notified under the lock: the waiter may destroy the group once Wait returns.
    if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return n_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) {
    auto deadline = detail::deadlineAfter(d);
    std::unique_lock<std::mutex> l(mu_);
    if (!deadline) {
        cv_.wait(l, [this] { return n_ == 0; });
        return true;
    }
    return cv_.wait_until(l, *deadline, [this] { return n_ == 0; });
}

void WaitGroup::Go(std::function<void()> fn) {
    Add(1);
    try {
        go([this, fn = std::move(fn)]() mutable {
            struct DoneOnExit {
                WaitGroup* wg;
                ~DoneOnExit() { wg->Done(); }
            } done{this};
            // The function and its captures go before Done: a waiter may
            // return, and its frame or the process end, the moment the count
            // reaches zero, and captures often refer to both.
            auto f = std::move(fn);
            f();
        });
    } catch (...) {
        Done();
        throw;
    }
}

}  // namespace vorex
