// PubSub: a publish/subscribe hub. Publishing offers an item to every
// subscriber whose filter accepts it, without waiting: a subscriber whose
// queue is full (or, unbuffered, who is not receiving right now) misses the
// item, so a slow subscriber never holds up the publisher. A subscriber
// receives through a channel or, for busy streams, a LossyQueue (offering to
// it takes no lock and wakes the receiver only in batches).
//
//   auto ch = MakeChan<trace::Info>(100);
//   auto sub = hub.Subscribe(ch, [](const trace::Info& i) { return i.FuncName != "s3.ListBuckets"; });
//   while (auto item = ch->RecvUntil(ctx)) ...   // unsubscribed when `sub` goes
//
// Thread safety: every operation may be called from any task. Publishing
// takes no lock: it reads an immutable list of the subscribers, which
// subscribing and unsubscribing replace under the hub's mutex and free only
// once no delivery pass can still read it (so no item reaches a queue once
// its unsubscription has returned). Without subscribers, HasSubscribers,
// WantsItems and Publish read one pointer and write nothing. A Subscription
// belongs to one task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/lossy_queue.h"

namespace vorex::pubsub {

template <class T>
class PubSub;

// Keeps a subscription alive; destroying it (or Cancel) unsubscribes.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            Cancel();
            cancel_ = std::exchange(o.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Cancel(); }

    // No item reaches the channel once this returns.
    void Cancel() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    template <class T>
    friend class PubSub;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    std::function<void()> cancel_;
};

namespace detail {

// How many publishers are inside a delivery pass, counted on separate cache
// lines by thread: passes on different cores write different lines, so
// concurrent publishers never contend for one counter.
class PassCounts {
public:
    PassCounts() = default;
    PassCounts(const PassCounts&) = delete;
    PassCounts& operator=(const PassCounts&) = delete;

    size_t Enter() {
        const size_t i = stripe();
        // Before the pass reads the subscriber list (see WaitForPasses).
        counts_[i].n.fetch_add(1, std::memory_order_seq_cst);
        return i;
    }
    void Leave(size_t i) { counts_[i].n.fetch_sub(1, std::memory_order_release); }

    // Returns once every pass that could still read a list replaced before
    // this call has ended. Passes are short (no pass waits for anything), so
    // each count is soon seen at zero.
    void WaitForPasses() const {
        for (const Count& c : counts_) {
            while (c.n.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        }
    }

private:
    static constexpr size_t stripes = 32;
    struct alignas(64) Count {
        std::atomic<uint32_t> n{0};
    };

    static size_t stripe() {
        static std::atomic<size_t> next{0};
        static thread_local size_t mine = 0;  // 1 + the thread's stripe; 0 until its first pass
        if (mine == 0) mine = next.fetch_add(1, std::memory_order_relaxed) % stripes + 1;
        return mine - 1;
    }

    Count counts_[stripes];
};

}  // namespace detail

template <class T>
class PubSub {
public:
    using Filter = std::function<bool(const T&)>;

    PubSub() = default;
    PubSub(const PubSub&) = delete;
    PubSub& operator=(const PubSub&) = delete;

    // Offers `item` to every subscriber whose filter accepts it.
    void Publish(const T& item) const {
        if (!HasSubscribers()) return;
        Publish(T(item));
    }
    // As above; the last subscriber gets the item itself, the others copies,
    // and a subscriber whose queue is full costs no copy.
    void Publish(T&& item) const {
        if (!HasSubscribers()) return;
        Pass pass(*s_);
        if (!pass.subs) return;
        const std::vector<Sub>& subs = pass.subs->subs;
        for (size_t i = 0; i < subs.size(); ++i) {
            const Sub& sub = subs[i];
            if (sub.filter && !sub.filter(item)) continue;
            if (i + 1 == subs.size()) {
                sub.offer(item);
                continue;
            }
            if (!sub.hasRoom()) continue;  // full now: this one misses it
            T copy(item);
            sub.offer(copy);
        }
    }

    // Registers `ch` with an optional filter (none accepts everything). The
    // Subscription may outlive the hub.
    [[nodiscard]] Subscription Subscribe(std::shared_ptr<Chan<T>> ch, Filter filter = {}) {
        return add(Sub{0, std::move(ch), nullptr, std::move(filter)});
    }
    [[nodiscard]] Subscription Subscribe(std::shared_ptr<LossyQueue<T>> q, Filter filter = {}) {
        return add(Sub{0, nullptr, std::move(q), std::move(filter)});
    }

    // One load, no write: the list of an empty hub is null.
    bool HasSubscribers() const { return s_->subs.load(std::memory_order_acquire) != nullptr; }
    // True when some subscriber could take an item now: one with free room
    // in its queue, or with an unbuffered channel (whose receiver may wait).
    // A publisher may skip making an item that nobody could take.
    bool WantsItems() const {
        if (!HasSubscribers()) return false;
        Pass pass(*s_);
        if (!pass.subs) return false;
        for (const auto& sub : pass.subs->subs) {
            if (sub.hasRoom()) return true;
        }
        return false;
    }
    size_t NumSubscribers() const {
        if (!HasSubscribers()) return 0;
        Pass pass(*s_);
        return pass.subs ? pass.subs->subs.size() : 0;
    }

private:
    struct Sub {
        uint64_t id;
        std::shared_ptr<Chan<T>> ch;       // one of ch
        std::shared_ptr<LossyQueue<T>> q;  // and q
        Filter filter;

        bool hasRoom() const {
            if (q) return q->HasRoom();
            return ch->Cap() == 0 || ch->Len() < ch->Cap();
        }
        void offer(T& item) const {
            if (q) {
                (void)q->TryOffer(item);
            } else {
                (void)ch->TryOffer(item);
            }
        }
    };
    // The subscribers of one moment, never changed once published: a change
    // publishes a new list and frees the old one when no pass reads it.
    struct List {
        std::vector<Sub> subs;  // never empty
    };
    struct State {
        std::mutex mu;                           // taken by subscribing and unsubscribing
        std::atomic<const List*> subs{nullptr};  // null while nobody subscribes
        detail::PassCounts passes;
        uint64_t nextID = 0;  // guarded by mu

        ~State() { delete subs.load(std::memory_order_relaxed); }

        // Publishes `next` (null for none) in place of the current list and
        // frees that one once no pass can read it any more.
        void replace(std::unique_ptr<List> next) {
            const List* old = subs.exchange(next.release(), std::memory_order_seq_cst);
            passes.WaitForPasses();
            delete old;
        }
    };
    // A delivery pass: the list it reads stays valid until it ends.
    struct Pass {
        State& s;
        size_t stripe;
        const List* subs;
        explicit Pass(State& st)
            : s(st), stripe(st.passes.Enter()), subs(st.subs.load(std::memory_order_seq_cst)) {}
        ~Pass() { s.passes.Leave(stripe); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

    Subscription add(Sub sub) {
        uint64_t id;
        {
            std::lock_guard<std::mutex> l(s_->mu);
            id = sub.id = ++s_->nextID;
            auto next = std::make_unique<List>();
            if (const List* cur = s_->subs.load(std::memory_order_relaxed)) next->subs = cur->subs;
            next->subs.push_back(std::move(sub));
            s_->replace(std::move(next));
        }
        std::weak_ptr<State> weak = s_;
        return Subscription([weak, id] {
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard<std::mutex> l(s->mu);
            const List* cur = s->subs.load(std::memory_order_relaxed);
            if (!cur) return;
            auto next = std::make_unique<List>();
            for (const Sub& sub : cur->subs) {
                if (sub.id != id) next->subs.push_back(sub);
            }
            if (next->subs.size() == cur->subs.size()) return;
            s->replace(next->subs.empty() ? nullptr : std::move(next));
        });
    }

    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vorex::pubsub
