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
// Thread safety: every operation may be called from any task. Publish and
// HasSubscribers take the reader side of the hub's lock, Subscribe and
// unsubscribing the writer side. A Subscription belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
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

template <class T>
class PubSub {
public:
    using Filter = std::function<bool(const T&)>;

    PubSub() = default;
    PubSub(const PubSub&) = delete;
    PubSub& operator=(const PubSub&) = delete;

    // Offers `item` to every subscriber whose filter accepts it.
    void Publish(const T& item) const { Publish(T(item)); }
    // As above; the last subscriber gets the item itself, the others copies,
    // and a subscriber whose queue is full costs no copy.
    void Publish(T&& item) const {
        std::shared_lock<std::shared_mutex> l(s_->mu);
        for (size_t i = 0; i < s_->subs.size(); ++i) {
            const Sub& sub = s_->subs[i];
            if (sub.filter && !sub.filter(item)) continue;
            if (i + 1 == s_->subs.size()) {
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

    bool HasSubscribers() const { return NumSubscribers() > 0; }
    // True when some subscriber could take an item now: one with free room
    // in its queue, or with an unbuffered channel (whose receiver may wait).
    // A publisher may skip making an item that nobody could take.
    bool WantsItems() const {
        std::shared_lock<std::shared_mutex> l(s_->mu);
        for (const auto& sub : s_->subs) {
            if (sub.hasRoom()) return true;
        }
        return false;
    }
    size_t NumSubscribers() const {
        std::shared_lock<std::shared_mutex> l(s_->mu);
        return s_->subs.size();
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
    struct State {
        mutable std::shared_mutex mu;
        std::vector<Sub> subs;  // guarded by mu
        uint64_t nextID = 0;    // guarded by mu
    };

    Subscription add(Sub sub) {
        uint64_t id;
        {
            std::unique_lock<std::shared_mutex> l(s_->mu);
            id = sub.id = ++s_->nextID;
            s_->subs.push_back(std::move(sub));
        }
        std::weak_ptr<State> weak = s_;
        return Subscription([weak, id] {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock<std::shared_mutex> l(s->mu);
            std::erase_if(s->subs, [id](const Sub& sub) { return sub.id == id; });
        });
    }

    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vorex::pubsub
