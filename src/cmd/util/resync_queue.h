// Keys a peer still has to be told about, resent with back-off until it
// takes them: a node that was out of reach when a bucket's policy or rules
// changed gets the state stored when it is sent, never an older one.
//
// One task per peer serves its keys one at a time, so what a peer gets last
// is what `send` read last; while such a task runs, every new change of that
// peer goes through it (DeferIfBusy).
//
// Thread safety: all methods may be called from any thread. Destroying the
// queue stops its tasks and waits for them (at most one send each).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace vorex {

// The first pause before a resend, doubled after each failed round up to the cap.
inline constexpr Duration resyncFirstPause = std::chrono::seconds(1);
inline constexpr Duration resyncMaxPause = std::chrono::seconds(60);

class ResyncQueue {
public:
    // Tells peer `peer` the state of `key` as it is now; an error when the
    // peer did not take it (it is tried again later).
    using SendFn = std::function<Error(size_t peer, const std::string& key)>;

    // `clock` must outlive the queue; `send` runs on the queue's tasks.
    ResyncQueue(size_t peers, Clock& clock, SendFn send);
    ~ResyncQueue();
    ResyncQueue(const ResyncQueue&) = delete;
    ResyncQueue& operator=(const ResyncQueue&) = delete;

    // `key` failed to reach `peer`: it is sent again after a pause.
    void Mark(size_t peer, const std::string& key);
    // True when a resend task serves `peer`; `key` is then handed to it and
    // the caller sends nothing itself.
    bool DeferIfBusy(size_t peer, const std::string& key);

private:
    struct state;
    const std::shared_ptr<state> s_;
};

}  // namespace vorex
