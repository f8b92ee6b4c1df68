// The two tasks that replay a target's queued events into it until they are
// delivered: the replay task lists the queue and hands its keys, oldest
// first, over an unbuffered key queue to the sender, which calls the
// target's Send for each.
//
// Thread safety: each function starts one task; the tasks share nothing but
// the key queue, the store (which locks itself) and the target.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "pkg/event/target/queue_store.h"
#include "pkg/event/target_list.h"

namespace vorex::target {

// The pause of the replay task while its queue held fewer than two entries,
// and of the sender before it tries an unreachable target again.
inline constexpr Duration defaultRetryInterval = std::chrono::seconds(3);

struct storeLoopOptions {
    Clock* clock = &realClock();
    Duration interval = defaultRetryInterval;
    // Told of every failure of Send other than an unreachable target; the
    // message must not name secrets (the kinds' errors are redacted).
    std::function<void(const Error&)> logError;
};

// Starts the replay task and returns its key queue, closed when the task
// ends (when `done` is raised). A listing of fewer than two entries is
// followed by a pause of one interval; with more, the next listing comes at
// once. A key is the file name without ".event".
std::shared_ptr<Chan<std::string>> replayEvents(std::shared_ptr<Store> store, std::shared_ptr<Signal> done,
                                                const storeLoopOptions& opts = {});

// Starts the sender: until the key queue closes or `done` is raised, takes a
// key and calls target->Send. errTargetNotConnected or a connection reset
// waits one interval and tries the same key again. Any other failure is
// logged and the key left for a later listing, after a pause of one
// interval, so that a target refusing every event is not hammered.
void sendEvents(std::shared_ptr<event::Target> target, std::shared_ptr<Chan<std::string>> keys,
                std::shared_ptr<Signal> done, const storeLoopOptions& opts = {});

}  // namespace vorex::target
