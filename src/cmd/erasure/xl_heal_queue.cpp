/*
 * Requests are merged into a map under mu_ and announced through a one-slot channel; a single task
 * picks the entry with the earliest due time, heals it with the lock released, then locks again to
 * drop or reschedule it. The entry stays in the map while its heal runs, so a request made
 * meanwhile finds it and marks it for another round. Shutdown goes in order: stopped_ is set,
 * stop_ breaks the wait, and done_ tells that the task has left run().
 */
#include "cmd/erasure/xl_heal_queue.h"

#include <algorithm>

#include "base/scope_guard.h"
#include "base/task.h"
#include "cmd/erasure/xl_heal.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

namespace {

std::string keyOf(const std::string& bucket, const std::string& object) {
    // A bucket name holds no "/": the key is unique.
    return bucket + "/" + object;
}

// Merging never lowers the mode: once one request asked for a deep scan, a later normal one keeps
// it deep.
vadmin::HealScanMode deeper(vadmin::HealScanMode a, vadmin::HealScanMode b) {
    return a == vadmin::HealScanMode::HealDeepScan || b == vadmin::HealScanMode::HealDeepScan
               ? vadmin::HealScanMode::HealDeepScan
               : vadmin::HealScanMode::HealNormalScan;
}

}  // namespace

healQueue::healQueue(HealFn heal, healQueueOptions opts)
    : heal_(std::move(heal)), opts_(opts), clock_(opts.clock ? *opts.clock : realClock()) {
    // The task uses the members until it closes done_, so the object must outlive it; the
    // destructor waits for that through Stop().
    go([this] {
        run();
        done_.Close();
    });
}

healQueue::~healQueue() {
    Stop();
}

void healQueue::Stop() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stopped_ = true;
    }
    stop_.Close();
    done_.Wait();
}

// A full channel may drop the send: the token already there makes the task look through the whole
// map again. A token sent just before the task starts to wait stays in the channel, so no wake-up
// is lost.
void healQueue::wake() {
    (void)wake_->TrySend(0);
}

void healQueue::Add(const std::string& bucket, const std::string& object, vadmin::HealScanMode scanMode) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (stopped_) return;
        const std::string key = keyOf(bucket, object);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            // The limit turns away new names only; a waiting one is still refreshed below. The
            // message is logged once in the queue's life.
            if (entries_.size() >= opts_.maxEntries) {
                if (!overflowLogged_) {
                    overflowLogged_ = true;
                    logger::LogIf(Context::Background(),
                                  Error::New("too many objects wait for healing: more are left to the daily sweep"));
                }
                return;
            }
            it = entries_.emplace(key, entry{bucket, object, scanMode, clock_.Monotonic(), opts_.retryFirst, 0, false})
                     .first;
        } else {
            entry& e = it->second;
            e.scanMode = deeper(e.scanMode, scanMode);
            e.due = clock_.Monotonic();
            e.pause = opts_.retryFirst;
            e.tries = 0;
            if (key == inProgress_) e.added = true;
        }
    }
    wake();
}

void healQueue::DrivesChanged() {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (entries_.empty()) return;
        const Clock::Monotime now = clock_.Monotonic();
        for (auto& [key, e] : entries_) {
            e.due = now;
            e.pause = opts_.retryFirst;
            e.tries = 0;
            if (key == inProgress_) e.added = true;
        }
    }
    wake();
}

size_t healQueue::Pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_.size();
}

uint64_t healQueue::Heals() const {
    return heals_.load();
}

bool healQueue::settled(const HealItemResult& r) {
    if (r.err) {
        // Gone meanwhile: nothing to heal.
        return r.err.As<ObjectNotFound>() != nullptr || r.err.As<BucketNotFound>() != nullptr;
    }
    // With 4 drives, 4 or 0 good copies settle the object, while 3 lead to a retry. An empty drive
    // list counts 0 and settles too.
    const auto& drives = r.result.After.Drives;
    const auto ok = std::count_if(drives.begin(), drives.end(),
                                  [](const vadmin::HealDriveInfo& d) { return d.State == driveStateOk; });
    // Every drive holds a good copy, or none does (a dangling object removed).
    return ok == static_cast<std::ptrdiff_t>(drives.size()) || ok == 0;
}

void healQueue::run() {
    for (;;) {
        std::optional<entry> next;
        Duration wait = std::chrono::hours(24);
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stopped_) return;
            const Clock::Monotime now = clock_.Monotonic();
            auto best = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (best == entries_.end() || it->second.due < best->second.due) best = it;
            }
            if (best != entries_.end()) {
                if (best->second.due <= now) {
                    inProgress_ = best->first;
                    // Cleared before the heal starts, so that a true value afterwards can only
                    // come from a request made during it.
                    best->second.added = false;
                    // A copy, as Add may change the entry while the heal reads its arguments
                    // without the lock.
                    next = best->second;
                } else {
                    wait = std::chrono::duration_cast<Duration>(best->second.due - now);
                }
            }
        }
        if (!next) {
            Timer t = clock_.NewTimer(wait);
            RecvCase<int> woken(wake_);
            RecvCase<Time> timer(t.C());
            SelectCase* cases[] = {&woken, &timer};
            if (Select(cases, stop_) < 0) return;
            continue;
        }

        HealItemResult r = heal_(next->bucket, next->object, next->scanMode);
        const bool done = settled(r);

        std::lock_guard<std::mutex> l(mu_);
        // Counted once the entry is settled or rescheduled.
        auto counted = makeScopeGuard([&] { heals_.fetch_add(1); });
        const std::string key = keyOf(next->bucket, next->object);
        inProgress_.clear();
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;
        entry& e = it->second;
        // Asked again while it ran (a new write, a drive back): once more, at once.
        if (e.added) {
            e.added = false;
            continue;
        }
        // Only an incomplete heal counts as a try. With the default options the pauses run 10, 20,
        // 40, 80, 160, 320 and then 600 seconds, and the twelfth incomplete heal drops the entry.
        if (done || ++e.tries >= opts_.maxTries) {
            entries_.erase(it);
            continue;
        }
        e.due = clock_.Monotonic() + e.pause;
        e.pause = std::min(opts_.retryMax, e.pause * 2);
    }
}

}  // namespace vorex
