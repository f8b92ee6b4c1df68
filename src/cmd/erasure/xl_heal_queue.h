// The objects this node found short of their drives, healed soon instead of
// at the next daily sweep: a write that reached its quorum but not every
// drive of its set (a drive offline, or a node still starting), and a read
// that met a missing, outdated or damaged copy. One task heals them one at a
// time; an object whose heal leaves a drive without a good copy (the drive is
// still away) is tried again later, with a growing pause, and at once when a
// drive comes back (DrivesChanged).
//
// Thread safety: every method may be called from any task. The heal function
// runs on the queue's own task only, never under the queue's lock; Stop waits
// for a heal in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/objectlayer/object_layer.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

struct healQueueOptions {
    // Objects waiting at most; a name beyond it is left to the daily sweep.
    size_t maxEntries = 10000;
    // The pause before the first retry of an incomplete heal; it doubles up
    // to retryMax with every retry that finds the object still incomplete.
    Duration retryFirst = std::chrono::seconds(10);
    Duration retryMax = std::chrono::minutes(10);
    // Heals of one object before it is left to the daily sweep; a drive
    // that comes back grants every waiting object this many again.
    int maxTries = 12;
    Clock* clock = nullptr;  // null: realClock()
};

class healQueue {
public:
    using HealFn = std::function<HealItemResult(const std::string& bucket, const std::string& object,
                                                vadmin::HealScanMode scanMode)>;

    // Starts the queue's task.
    explicit healQueue(HealFn heal, healQueueOptions opts = {});
    ~healQueue();
    healQueue(const healQueue&) = delete;
    healQueue& operator=(const healQueue&) = delete;

    // Heals the object soon. A name already waiting is due at once, with
    // the deeper of both scan modes.
    void Add(const std::string& bucket, const std::string& object, vadmin::HealScanMode scanMode);
    // A drive connected: every waiting object is due at once.
    void DrivesChanged();
    // Ends the task, after the heal in progress; later Adds are dropped.
    void Stop();

    // Objects waiting (also the one being healed).
    size_t Pending() const;
    // Heals run since the start.
    uint64_t Heals() const;

private:
    struct entry {
        std::string bucket, object;
        vadmin::HealScanMode scanMode = vadmin::HealScanMode::HealNormalScan;
        Clock::Monotime due;
        Duration pause{};
        int tries = 0;
        bool added = false;  // Add while its heal ran: heal once more, at once
    };

    void run();
    void wake();
    // Whether the heal left every drive of the object with a good copy, or
    // there is nothing left to heal.
    static bool settled(const HealItemResult& r);

    const HealFn heal_;
    const healQueueOptions opts_;
    Clock& clock_;
    mutable std::mutex mu_;
    std::map<std::string, entry> entries_;  // guarded by mu_; by bucket and object
    std::string inProgress_;                // guarded by mu_; the key being healed
    bool stopped_ = false;                  // guarded by mu_
    bool overflowLogged_ = false;           // guarded by mu_
    std::atomic<uint64_t> heals_{0};
    const std::shared_ptr<Chan<int>> wake_ = MakeChan<int>(1);
    Signal stop_;
    Signal done_;
};

}  // namespace vorex
