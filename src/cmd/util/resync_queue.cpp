#include "cmd/util/resync_queue.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "base/sync.h"

namespace vorex {

struct ResyncQueue::state {
    struct peer {
        std::mutex mu;
        std::set<std::string> pending;  // guarded by mu
        bool running = false;           // guarded by mu: a task serves `pending`
    };

    state(size_t n, Clock& c, SendFn fn) : clock(c), send(std::move(fn)), peers(n) {
        for (auto& p : peers) p = std::make_unique<peer>();
    }

    Clock& clock;
    const SendFn send;
    std::vector<std::unique_ptr<peer>> peers;  // fixed at construction
    Signal stop;                               // closed when the queue goes
    WaitGroup tasks;                           // the running resend tasks

    // Runs until the peer has nothing pending or the queue goes; the queue's
    // destructor waits for it, so the clock is never used after.
    void serve(size_t i) {
        Duration pause = resyncFirstPause;
        for (;;) {
            if (!clock.Sleep(pause, stop)) return;
            peer& p = *peers[i];
            std::set<std::string> batch;
            {
                std::lock_guard lk(p.mu);
                batch.swap(p.pending);
            }
            std::set<std::string> failed;
            for (const auto& key : batch) {
                if (stop.IsClosed()) return;
                if (send(i, key)) failed.insert(key);
            }
            std::lock_guard lk(p.mu);
            p.pending.merge(failed);
            if (p.pending.empty()) {
                p.running = false;
                return;
            }
            pause = failed.empty() ? resyncFirstPause : std::min(pause * 2, resyncMaxPause);
        }
    }
};

ResyncQueue::ResyncQueue(size_t peers, Clock& clock, SendFn send)
    : s_(std::make_shared<state>(peers, clock, std::move(send))) {}

ResyncQueue::~ResyncQueue() {
    s_->stop.Close();
    s_->tasks.Wait();
}

void ResyncQueue::Mark(size_t i, const std::string& key) {
    if (i >= s_->peers.size()) return;
    state::peer& p = *s_->peers[i];
    {
        std::lock_guard lk(p.mu);
        p.pending.insert(key);
        if (p.running) return;
        p.running = true;
    }
    s_->tasks.Go([s = s_.get(), i] { s->serve(i); });
}

bool ResyncQueue::DeferIfBusy(size_t i, const std::string& key) {
    if (i >= s_->peers.size()) return false;
    state::peer& p = *s_->peers[i];
    std::lock_guard lk(p.mu);
    if (!p.running) return false;
    p.pending.insert(key);
    return true;
}

}  // namespace vorex
