// Chan<T>: a closable FIFO queue between tasks, and Select over receives.
//
// A channel has a fixed capacity. With capacity n > 0 it buffers up to n
// values and Send blocks only while the buffer is full. With capacity 0 it is
// a rendezvous: Send blocks until a receiver has taken the value.
//
// Closing is idempotent. After Close:
//   - Send and TrySend return false and drop their value; they never crash.
//     Senders blocked at the moment of the close return false too (their
//     values were not delivered).
//   - receivers still get every buffered value, then nullopt ("closed and
//     drained"); blocked receivers wake up.
//
// Waits come in four forms: blocking (Recv, Send), polling (TryRecv,
// TrySend), for a real-time duration (RecvFor, SendFor) and until a Signal or
// a Context is done (RecvUntil, SendUntil). For waits driven by an injected
// Clock, Select over the data channel and a Timer's channel (base/clock.h).
//
// Channels are shared by std::shared_ptr: `auto ch = MakeChan<int>(16);`.
// The channel must outlive every call in progress on it.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

namespace vorex {

template <class T>
class RecvCase;
struct ChanTestPeer;

template <class T>
class Chan {
public:
    explicit Chan(size_t capacity = 0) : cap_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    // Blocks until the value is buffered (or, unbuffered, taken by a
    // receiver). False when the channel is or becomes closed first.
    bool Send(T v) { return sendImpl(v, nullptr, std::nullopt); }
    // As Send, giving up after `d` (real time). False on time-out or close.
    bool SendFor(T v, Duration d) { return sendImpl(v, nullptr, detail::deadlineAfter(d)); }
    // As Send, giving up when `done` closes. False when done or closed.
    bool SendUntil(T v, const Signal& done) { return sendImpl(v, &done, std::nullopt); }
    // As SendUntil, giving up after `d` (real time) too.
    bool SendUntilFor(T v, const Signal& done, Duration d) {
        return sendImpl(v, &done, detail::deadlineAfter(d));
    }
    template <DoneSource C>
    bool SendUntil(T v, const C& ctx) {
        return sendImpl(v, &ctx.Done(), std::nullopt);
    }
    // Never blocks. Buffered: true when there was room. Unbuffered: true only
    // when a receiver is blocked in Recv/RecvFor/RecvUntil (a receiver that
    // waits inside Select does not count). On false the value is dropped.
    bool TrySend(T v) { return TryOffer(v); }
    // As TrySend, but on false `v` keeps its value, for a producer that
    // offers the same value again later.
    bool TryOffer(T& v);
    // As SendUntil, giving up when either signal closes; on false `v` keeps
    // its value.
    bool OfferUntil(T& v, const Signal& done, const Signal& giveUp) {
        return sendImpl(v, &done, std::nullopt, &giveUp);
    }

    // The next value; nullopt once the channel is closed and drained.
    std::optional<T> Recv() { return recvImpl(nullptr, std::nullopt); }
    // The next value if one is ready now (unbuffered: a sender is blocked).
    std::optional<T> TryRecv() {
        std::lock_guard<std::mutex> l(mu_);
        return takeLocked();
    }
    // As Recv, giving up after `d` (real time). nullopt on time-out too;
    // IsClosed() tells the two apart.
    std::optional<T> RecvFor(Duration d) { return recvImpl(nullptr, detail::deadlineAfter(d)); }
    // As Recv, giving up when `done` closes. A value that is ready is
    // preferred over a done signal.
    std::optional<T> RecvUntil(const Signal& done) { return recvImpl(&done, std::nullopt); }
    template <DoneSource C>
    std::optional<T> RecvUntil(const C& ctx) {
        return recvImpl(&ctx.Done(), std::nullopt);
    }

    void Close();
    // Runs `fn` once as soon as a receiver waits on the channel (blocked in
    // Recv/RecvFor/RecvUntil on an empty channel, or in a Select that
    // includes it) or the channel is closed; at once when that holds already.
    // `fn` runs outside the channel's lock on the thread that caused it and
    // must not block (start a task). A later call replaces a pending `fn`.
    // Lets a producer give its thread back while nobody reads and resume on
    // demand; a receiver that only polls (TryRecv) does not wake it.
    void OnReceiverWaiting(std::function<void()> fn);
    bool IsClosed() const {
        std::lock_guard<std::mutex> l(mu_);
        return closed_;
    }
    // Values waiting in the buffer (always 0 for an unbuffered channel).
    size_t Len() const {
        std::lock_guard<std::mutex> l(mu_);
        return cap_ > 0 ? buf_.size() : 0;
    }
    size_t Cap() const { return cap_; }

private:
    friend class RecvCase<T>;
    friend struct ChanTestPeer;

    // A sender blocked in Send: a receiver moves the value out and sets taken.
    struct SendOp {
        T value;
        bool taken = false;
        std::shared_ptr<detail::Waiter> waiter;
    };
    // A receiver blocked in Recv*: woken one at a time per ready value.
    struct RecvWaiter {
        std::shared_ptr<detail::Waiter> waiter;
        bool notified = false;
    };

    std::optional<T> takeLocked();
    void notifyReadyLocked();
    std::optional<T> recvImpl(const Signal* done, std::optional<detail::SteadyTime> deadline);
    // On false `v` keeps its value (it is moved out only when sent).
    bool sendImpl(T& v, const Signal* done, std::optional<detail::SteadyTime> deadline,
                  const Signal* done2 = nullptr);

    // Select's view: a value (true, out set), closed and drained (true, out
    // empty) or nothing yet (false).
    bool trySelect(std::optional<T>& out) {
        std::lock_guard<std::mutex> l(mu_);
        out = takeLocked();
        return out.has_value() || closed_;
    }
    void addSelectWaiter(const std::shared_ptr<detail::Waiter>& w) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(mu_);
            selectWaiters_.push_back(w);
            hook = std::exchange(onReceiverWaiting_, nullptr);
        }
        if (hook) hook();
    }
    void removeSelectWaiter(const std::shared_ptr<detail::Waiter>& w) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = std::find(selectWaiters_.begin(), selectWaiters_.end(), w);
        if (it != selectWaiters_.end()) selectWaiters_.erase(it);
    }

    const size_t cap_;
    mutable std::mutex mu_;
    // Guarded by mu_. Invariants: senders_ is non-empty only while the buffer
    // is full (capacity > 0) or, unbuffered, while no receiver took the value.
    // Unbuffered, buf_ holds only values handed to blocked receivers by
    // TrySend, never more than there are such receivers.
    std::deque<T> buf_;
    std::deque<SendOp*> senders_;
    std::list<RecvWaiter> receivers_;
    std::vector<std::shared_ptr<detail::Waiter>> selectWaiters_;
    bool closed_ = false;
    std::function<void()> onReceiverWaiting_;
};

template <class T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity = 0) {
    return std::make_shared<Chan<T>>(capacity);
}

template <class T>
std::optional<T> Chan<T>::takeLocked() {
    if (!buf_.empty()) {
        std::optional<T> v(std::move(buf_.front()));
        buf_.pop_front();
        if (cap_ > 0 && !senders_.empty()) {
            // The oldest blocked sender moves into the freed slot.
            SendOp* op = senders_.front();
            senders_.pop_front();
            buf_.push_back(std::move(op->value));
            op->taken = true;
            op->waiter->Wake();
        }
        return v;
    }
    if (!senders_.empty()) {
        SendOp* op = senders_.front();
        senders_.pop_front();
        std::optional<T> v(std::move(op->value));
        op->taken = true;
        op->waiter->Wake();
        return v;
    }
    return std::nullopt;
}

template <class T>
void Chan<T>::notifyReadyLocked() {
    // One value needs one blocked receiver; every selecting thread re-checks.
    for (auto& r : receivers_) {
        if (!r.notified) {
            r.notified = true;
            r.waiter->Wake();
            break;
        }
    }
    for (auto& w : selectWaiters_) w->Wake();
}

template <class T>
bool Chan<T>::TryOffer(T& v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    size_t room = cap_ > 0 ? cap_ : receivers_.size();
    if (buf_.size() >= room || (cap_ > 0 && !senders_.empty())) return false;
    buf_.push_back(std::move(v));
    notifyReadyLocked();
    return true;
}

template <class T>
void Chan<T>::Close() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return;
        closed_ = true;
        for (SendOp* op : senders_) op->waiter->Wake();
        senders_.clear();
        for (auto& r : receivers_) r.waiter->Wake();
        for (auto& w : selectWaiters_) w->Wake();
        hook = std::exchange(onReceiverWaiting_, nullptr);
    }
    if (hook) hook();
}

template <class T>
void Chan<T>::OnReceiverWaiting(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!closed_ && receivers_.empty() && selectWaiters_.empty()) {
            onReceiverWaiting_ = std::move(fn);
            return;
        }
    }
    fn();
}

template <class T>
std::optional<T> Chan<T>::recvImpl(const Signal* done, std::optional<detail::SteadyTime> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (auto v = takeLocked()) return v;
    if (closed_ || (done && done->IsClosed())) return std::nullopt;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;

    auto waiter = std::make_shared<detail::Waiter>();
    auto self = receivers_.insert(receivers_.end(), RecvWaiter{waiter});
    auto hook = std::exchange(onReceiverWaiting_, nullptr);
    l.unlock();
    if (hook) hook();
    if (done) done->Subscribe(waiter);

    std::optional<T> v;
    for (;;) {
        bool woken = waiter->Wait(deadline);
        l.lock();
        // A ready value always wins, so a receiver that was picked for a value
        // never leaves it behind.
        v = takeLocked();
        if (v || closed_ || !woken || (done && done->IsClosed())) break;
        self->notified = false;
        l.unlock();
    }
    receivers_.erase(self);
    l.unlock();
    if (done) done->Unsubscribe(waiter);
    return v;
}

template <class T>
bool Chan<T>::sendImpl(T& v, const Signal* done, std::optional<detail::SteadyTime> deadline,
                       const Signal* done2) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    if (cap_ > 0 && buf_.size() < cap_) {
        buf_.push_back(std::move(v));
        notifyReadyLocked();
        return true;
    }
    if ((done && done->IsClosed()) || (done2 && done2->IsClosed())) return false;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;

    SendOp op{std::move(v), false, std::make_shared<detail::Waiter>()};
    senders_.push_back(&op);
    if (cap_ == 0) notifyReadyLocked();
    l.unlock();
    if (done) done->Subscribe(op.waiter);
    if (done2) done2->Subscribe(op.waiter);

    bool sent = false;
    for (;;) {
        bool woken = op.waiter->Wait(deadline);
        l.lock();
        if (op.taken) {
            sent = true;
            break;
        }
        if (closed_) break;  // Close already dropped op from senders_
        if (!woken || (done && done->IsClosed()) || (done2 && done2->IsClosed())) {
            senders_.erase(std::find(senders_.begin(), senders_.end(), &op));
            break;
        }
        l.unlock();
    }
    l.unlock();
    if (done) done->Unsubscribe(op.waiter);
    if (done2) done2->Unsubscribe(op.waiter);
    if (!sent) v = std::move(op.value);
    return sent;
}

// ---- Select ---------------------------------------------------------------
//
// Waits until one of several receive cases can proceed, optionally also
// until a done signal (or context) closes or a real-time timeout passes:
//
//   RecvCase<Entry> entries(entryCh);
//   RecvCase<Time> tick(ticker.C());
//   switch (Select({&entries, &tick}, ctx)) {
//       case 0: if (!entries.value) { /* closed and drained */ } ... break;
//       case 1: ... break;
//       case kSelectDone: return ctx.Err();
//   }
//
// Returns the index of the case that fired, kSelectDone when the signal
// closed first, or kSelectTimeout when the timeout passed first (a timeout of
// zero polls once without blocking). A case fires when a value was received
// (stored in its `value`) or when its channel is closed and drained (`value`
// is nullopt then). A case made from a null channel never fires. When
// several cases are ready, the one checked first rotates from call to call
// so that no channel starves. Cases that did not fire are left untouched.
// Ready cases win over a closed done signal.

inline constexpr int kSelectDone = -1;
inline constexpr int kSelectTimeout = -2;

class SelectCase;

namespace detail {
inline int selectImpl(std::span<SelectCase* const> cases, const Signal* done,
                      std::optional<SteadyTime> deadline, bool poll);
}

// One case of a Select. Concrete cases: RecvCase<T>.
class SelectCase {
public:
    virtual ~SelectCase() = default;

protected:
    friend int detail::selectImpl(std::span<SelectCase* const>, const Signal*,
                                  std::optional<detail::SteadyTime>, bool);
    // True when the case fired (and recorded its outcome).
    virtual bool tryFire() = 0;
    virtual void subscribe(const std::shared_ptr<detail::Waiter>& w) = 0;
    virtual void unsubscribe(const std::shared_ptr<detail::Waiter>& w) = 0;
};

template <class T>
class RecvCase final : public SelectCase {
public:
    explicit RecvCase(Chan<T>* ch) : ch_(ch) {}
    explicit RecvCase(const std::shared_ptr<Chan<T>>& ch) : ch_(ch.get()) {}

    // After this case fired: the value received, or nullopt when the channel
    // was closed and drained.
    std::optional<T> value;

private:
    bool tryFire() override { return ch_ != nullptr && ch_->trySelect(value); }
    void subscribe(const std::shared_ptr<detail::Waiter>& w) override {
        if (ch_) ch_->addSelectWaiter(w);
    }
    void unsubscribe(const std::shared_ptr<detail::Waiter>& w) override {
        if (ch_) ch_->removeSelectWaiter(w);
    }

    Chan<T>* const ch_;
};

namespace detail {

inline int selectImpl(std::span<SelectCase* const> cases, const Signal* done,
                      std::optional<SteadyTime> deadline, bool poll) {
    static thread_local uint32_t rotation = 0;
    const size_t n = cases.size();
    const size_t first = n > 0 ? rotation++ % n : 0;
    auto tryAll = [&]() -> int {
        for (size_t i = 0; i < n; ++i) {
            size_t k = (first + i) % n;
            if (cases[k] != nullptr && cases[k]->tryFire()) return static_cast<int>(k);
        }
        return kSelectTimeout;
    };

    int r = tryAll();
    if (r >= 0) return r;
    if (done && done->IsClosed()) return kSelectDone;
    if (poll || (deadline && std::chrono::steady_clock::now() >= *deadline)) return kSelectTimeout;

    // Subscribe first, then re-check: a value that arrives in between wakes us.
    auto waiter = std::make_shared<Waiter>();
    for (SelectCase* c : cases) {
        if (c) c->subscribe(waiter);
    }
    if (done) done->Subscribe(waiter);
    for (;;) {
        r = tryAll();
        if (r >= 0) break;
        if (done && done->IsClosed()) {
            r = kSelectDone;
            break;
        }
        if (!waiter->Wait(deadline)) {
            r = tryAll();
            break;
        }
    }
    for (SelectCase* c : cases) {
        if (c) c->unsubscribe(waiter);
    }
    if (done) done->Unsubscribe(waiter);
    return r;
}

}  // namespace detail

inline int Select(std::span<SelectCase* const> cases) {
    return detail::selectImpl(cases, nullptr, std::nullopt, false);
}
inline int Select(std::span<SelectCase* const> cases, const Signal& done) {
    return detail::selectImpl(cases, &done, std::nullopt, false);
}
inline int Select(std::span<SelectCase* const> cases, Duration timeout) {
    return detail::selectImpl(cases, nullptr, detail::deadlineAfter(timeout), timeout <= Duration::zero());
}
inline int Select(std::span<SelectCase* const> cases, const Signal& done, Duration timeout) {
    return detail::selectImpl(cases, &done, detail::deadlineAfter(timeout), timeout <= Duration::zero());
}
template <DoneSource C>
int Select(std::span<SelectCase* const> cases, const C& ctx) {
    return Select(cases, ctx.Done());
}
template <DoneSource C>
int Select(std::span<SelectCase* const> cases, const C& ctx, Duration timeout) {
    return Select(cases, ctx.Done(), timeout);
}

inline int Select(std::initializer_list<SelectCase*> cases) {
    return Select(std::span<SelectCase* const>(cases.begin(), cases.size()));
}
inline int Select(std::initializer_list<SelectCase*> cases, const Signal& done) {
    return Select(std::span<SelectCase* const>(cases.begin(), cases.size()), done);
}
inline int Select(std::initializer_list<SelectCase*> cases, Duration timeout) {
    return Select(std::span<SelectCase* const>(cases.begin(), cases.size()), timeout);
}
inline int Select(std::initializer_list<SelectCase*> cases, const Signal& done, Duration timeout) {
    return Select(std::span<SelectCase* const>(cases.begin(), cases.size()), done, timeout);
}
template <DoneSource C>
int Select(std::initializer_list<SelectCase*> cases, const C& ctx) {
    return Select(std::span<SelectCase* const>(cases.begin(), cases.size()), ctx.Done());
}
template <DoneSource C>
int Select(std::initializer_list<SelectCase*> cases, const C& ctx, Duration timeout) {
    return Select(std::span<SelectCase* const>(cases.begin(), cases.size()), ctx.Done(), timeout);
}

}  // namespace vorex
