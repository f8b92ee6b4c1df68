// StartParkingFeeder: a producer task that fills a channel from a resumable
// source and gives its thread back while nobody reads.
//
// The feeder moves the source's values into the channel as long as there is
// room or a receiver takes them. When a value finds neither, it waits up to
// `handOver` of the given clock for a receiver, then parks: it keeps the
// value, arms the channel's receiver-waiting hook and returns its thread. The
// hook resumes it on the task pool as soon as a receiver waits. Thousands of
// parked feeders therefore cost memory, not threads.
//
// The channel is closed when the source has no more values or is no longer
// live, when `end` is closed (a parked feeder notices at the next receive),
// or when the source throws. The channel holds the parked feeder, never the other way round: a
// caller that drops the channel frees the feeder and its source.
//
// An unbuffered channel needs a positive `handOver`: a receiver waiting in a
// Select can take a value only from a sender that waits.
//
// Thread safety: the source is called by one task at a time, never
// concurrently; `onRun` may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"

namespace vorex {

template <class T>
struct ParkingFeederOptions {
    // The next value; nullopt when there is none left.
    std::function<std::optional<T>()> next;
    // Closing it ends the feed; null: never.
    std::shared_ptr<Signal> end;
    // How long a value waits for a receiver before the feeder parks.
    Duration handOver = Duration::zero();
    // The clock of that wait; null: realClock().
    Clock* clock = nullptr;
    // Asked before every value is offered; false ends the feed and drops a
    // value made earlier (for a source that died while the feeder was
    // parked). Empty: always true.
    std::function<bool()> live;
    // Called with true when a run takes a thread and with false when it gave
    // it back (parked or ended); lets an owner count feeders that hold one.
    std::function<void(bool running)> onRun;
};

namespace detail {

template <class T>
class parkingFeeder : public std::enable_shared_from_this<parkingFeeder<T>> {
public:
    parkingFeeder(const std::shared_ptr<Chan<T>>& ch, ParkingFeederOptions<T> o)
        : out_(ch),
          next_(std::move(o.next)),
          end_(o.end ? std::move(o.end) : std::make_shared<Signal>()),
          handOver_(o.handOver),
          clock_(o.clock ? *o.clock : realClock()),
          live_(std::move(o.live)),
          onRun_(std::move(o.onRun)) {}

    void run() {
        std::shared_ptr<Chan<T>> ch = out_.lock();
        if (!ch) return;
        if (onRun_) onRun_(true);
        bool parked = false;
        try {
            parked = feed(*ch);
        } catch (...) {
            // Whatever went wrong, the reader must see the feed end.
            ch->Close();
        }
        // Nothing of this run touches the feeder after the hook is armed
        // except the counting below: the hook may resume it at once.
        if (parked) ch->OnReceiverWaiting([self = this->shared_from_this()] { go([self] { self->run(); }); });
        ch.reset();
        if (onRun_) onRun_(false);
    }

private:
    // True when parked; false when the feed is over (the channel closed).
    bool feed(Chan<T>& ch) {
        for (;;) {
            if (end_->IsClosed() || ch.IsClosed() || (live_ && !live_())) break;
            if (!pending_) {
                pending_ = next_();
                if (!pending_) break;
            }
            if (ch.TryOffer(*pending_) || (handOver_ > Duration::zero() && offer(ch))) {
                pending_.reset();
                continue;
            }
            if (end_->IsClosed() || ch.IsClosed()) break;
            return true;
        }
        ch.Close();
        return false;
    }

    // Waits up to handOver_ of the clock for a receiver to take the value.
    bool offer(Chan<T>& ch) {
        auto giveUp = std::make_shared<Signal>();
        Timer t = clock_.AfterFunc(handOver_, [giveUp] { giveUp->Close(); });
        return ch.OfferUntil(*pending_, *end_, *giveUp);
    }

    const std::weak_ptr<Chan<T>> out_;
    const std::function<std::optional<T>()> next_;
    const std::shared_ptr<Signal> end_;
    const Duration handOver_;
    Clock& clock_;
    const std::function<bool()> live_;
    const std::function<void(bool)> onRun_;
    std::optional<T> pending_;  // made, not yet taken
};

}  // namespace detail

// Starts feeding `ch` from `o.next` on the task pool (see above).
template <class T>
void StartParkingFeeder(const std::shared_ptr<Chan<T>>& ch, ParkingFeederOptions<T> o) {
    auto f = std::make_shared<detail::parkingFeeder<T>>(ch, std::move(o));
    go([f] { f->run(); });
}

}  // namespace vorex
