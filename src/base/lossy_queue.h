// LossyQueue: a bounded queue for many producers and one receiver, made for
// streams that may lose items but must never hold up whoever produces them
// (trace records, say). Offering never blocks and never takes a lock: a full
// queue refuses the item at once.
//
// The receiver is woken in batches. While items keep arriving it sleeps up to
// `batchDelay` between rounds and a producer wakes it early only when the
// queue is half full; once a whole round passed without any item it sleeps
// until the next one arrives, which wakes it at once. So a busy stream costs
// its producers no system call per item, and a quiet one no periodic wake-up.
//
//   auto q = std::make_shared<LossyQueue<Record>>(2000);
//   producer:  Record r = ...; (void)q->TryOffer(r);
//   receiver:  while (auto r = q->RecvUntil(ctx)) ...
//
// Thread safety: TryOffer, TryRecv, HasRoom, Len and Close from any thread
// (offers and takes are each safe from several threads at once); Recv and
// RecvUntil from one receiving thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/sync.h"
#include "base/time.h"

namespace vorex {

template <class T>
class LossyQueue {
public:
    static constexpr Duration defaultBatchDelay = std::chrono::milliseconds(20);

    // Holds up to `capacity` items (at least 1).
    explicit LossyQueue(size_t capacity, Duration batchDelay = defaultBatchDelay)
        : cap_(capacity < 1 ? 1 : capacity),
          cells_n_(cap_ < 2 ? 2 : cap_),
          cells_(new Cell[cells_n_]),
          batchDelay_(batchDelay) {
        for (size_t i = 0; i < cells_n_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    LossyQueue(const LossyQueue&) = delete;
    LossyQueue& operator=(const LossyQueue&) = delete;

    // Queues `v` unless the queue is full or closed; on false `v` keeps its
    // value.
    bool TryOffer(T& v) {
        if (closed_.load(std::memory_order_acquire)) return false;
        size_t pos = head_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[pos % cells_n_];
            const size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
            if (dif == 0) {
                // The ring may have a cell more than the capacity (one cell
                // cannot tell full from empty); the count is checked at the
                // position the claim below takes, so it never exceeds `cap_`.
                const auto queued = static_cast<std::ptrdiff_t>(pos - tail_.load(std::memory_order_acquire));
                if (queued >= static_cast<std::ptrdiff_t>(cap_)) return false;
                // Sequentially consistent, as the receiver's check of the length
                // before it sleeps is (see wakeIfWanted).
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                    break;
            } else if (dif < 0) {
                return false;  // full
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
        cell->value.emplace(std::move(v));
        cell->seq.store(pos + 1, std::memory_order_release);
        wakeIfWanted();
        return true;
    }
    bool TrySend(T v) { return TryOffer(v); }

    // True when an offer made now would most likely be taken.
    bool HasRoom() const { return !closed_.load(std::memory_order_relaxed) && Len() < cap_; }
    size_t Len() const {
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_relaxed);
        return head > tail ? head - tail : 0;
    }
    size_t Cap() const { return cap_; }

    // The oldest item if there is one.
    std::optional<T> TryRecv() {
        size_t pos = tail_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[pos % cells_n_];
            const size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
            if (dif == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (dif < 0) {
                return std::nullopt;  // empty
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        std::optional<T> v(std::move(cell->value));
        cell->value.reset();
        cell->seq.store(pos + cells_n_, std::memory_order_release);
        return v;
    }

    // The next item; nullopt once the queue is closed and drained.
    std::optional<T> Recv() { return recvImpl(nullptr); }
    // As Recv, giving up when `done` closes (an item that is ready wins).
    std::optional<T> RecvUntil(const Signal& done) { return recvImpl(&done); }
    template <DoneSource C>
    std::optional<T> RecvUntil(const C& ctx) {
        return recvImpl(&ctx.Done());
    }

    // Refuses further offers and wakes the receiver, which still drains what
    // is queued.
    void Close() {
        closed_.store(true, std::memory_order_seq_cst);
        waiter_->Wake();
    }
    bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

private:
    friend struct LossyQueueTestPeer;
    enum : int { running = 0, batching = 1, idle = 2 };

    struct Cell {
        std::atomic<size_t> seq{0};
        std::optional<T> value;
    };

    void wakeIfWanted() {
        // The position taken in TryOffer and this load, against the receiver's
        // store of its state and its load of the position before it sleeps:
        // either the receiver sees this item, or this producer sees it asleep.
        int st = receiver_.load(std::memory_order_seq_cst);
        if (st == running) return;
        if (st == batching && Len() * 2 < Cap()) return;
        if (receiver_.compare_exchange_strong(st, running, std::memory_order_relaxed)) waiter_->Wake();
    }

    std::optional<T> recvImpl(const Signal* done) {
        bool quietRound = false;  // the last timed sleep ended with nothing queued
        for (;;) {
            if (auto v = TryRecv()) return v;
            if (closed_.load(std::memory_order_acquire)) return TryRecv();
            if (done && done->IsClosed()) return std::nullopt;
            const int mode = quietRound ? idle : batching;
            receiver_.store(mode, std::memory_order_seq_cst);
            if (head_.load(std::memory_order_seq_cst) != tail_.load(std::memory_order_relaxed) ||
                closed_.load(std::memory_order_seq_cst)) {
                receiver_.store(running, std::memory_order_relaxed);
                continue;
            }
            if (done) done->Subscribe(waiter_);
            const bool woken = waiter_->Wait(mode == idle ? std::optional<detail::SteadyTime>()
                                                          : detail::deadlineAfter(batchDelay_));
            if (done) done->Unsubscribe(waiter_);
            receiver_.store(running, std::memory_order_relaxed);
            quietRound = !woken && Len() == 0;
        }
    }

    const size_t cap_;
    const size_t cells_n_;
    const std::unique_ptr<Cell[]> cells_;
    const Duration batchDelay_;
    alignas(64) std::atomic<size_t> head_{0};  // next position to fill
    alignas(64) std::atomic<size_t> tail_{0};  // next position to take
    alignas(64) std::atomic<int> receiver_{running};
    std::atomic<bool> closed_{false};
    const std::shared_ptr<detail::Waiter> waiter_ = std::make_shared<detail::Waiter>();
};

}  // namespace vorex
