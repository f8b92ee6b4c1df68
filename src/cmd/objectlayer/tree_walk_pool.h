// Walk pools: where a listing parks its still-running walk when a page is
// full, under the key the next page will present, until that page takes it
// back or the pool's time-out ends it. TreeWalkPool holds single walks (a
// result queue); MergeWalkPool holds the merged walks of the erasure sets (a
// list of per-drive entry queues).
//
// Each parked walk has one expiry timer on the pool's clock, not a thread.
// The expiry ends a walk only when it still finds it parked and removes it
// under the pool's lock, and Release takes a walk out under the same lock and
// then stops its timer; so a walk just handed out is never ended by a late
// expiry, and a page can never end early while reported as complete.
// Destroying a pool ends every walk still parked in it.
//
// Thread safety: Set and Release may be called from any thread; the map is
// guarded by the pool's mutex, which is never held while a walk is ended.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/objectlayer/tree_walk.h"

namespace vorex {

// The key of a parked walk. `heal` is set only by the heal listing, so that
// it never takes a walk of an ordinary listing and the other way round.
struct listParams {
    std::string bucket;
    bool recursive = false;
    std::string marker;
    std::string prefix;
    bool heal = false;

    friend bool operator==(const listParams&, const listParams&) = default;
    friend auto operator<=>(const listParams&, const listParams&) = default;
};

// The time-outs the backends give their pools.
inline constexpr Duration globalMergeLookupTimeout = std::chrono::minutes(1);
inline constexpr Duration globalLookupTimeout = std::chrono::minutes(30);

namespace detail {

// The pool's logic, shared by both kinds; `Walk` is what a parked walk is read through.
template <class Walk>
class walkPoolCore {
public:
    struct Released {
        Walk walk{};
        std::shared_ptr<Signal> endWalkCh;  // null when nothing was parked
    };

    walkPoolCore(Duration timeOut, Clock& clock) : s_(std::make_shared<state>(timeOut, clock)) {}
    walkPoolCore(const walkPoolCore&) = delete;
    walkPoolCore& operator=(const walkPoolCore&) = delete;

    ~walkPoolCore() {
        std::map<listParams, std::deque<parked>> all;
        {
            std::lock_guard<std::mutex> l(s_->lock);
            all.swap(s_->pool);
        }
        for (auto& [key, walks] : all) {
            for (auto& w : walks) {
                w.endTimer.Stop();
                w.endWalkCh->Close();
            }
        }
    }

    void Set(const listParams& params, Walk walk, std::shared_ptr<Signal> endWalkCh) {
        std::lock_guard<std::mutex> l(s_->lock);
        const uint64_t id = ++s_->lastID;
        std::weak_ptr<state> weak = s_;
        Timer t = s_->clock.AfterFunc(s_->timeOut, [weak, params, id] {
            if (auto s = weak.lock()) expire(*s, params, id);
        });
        s_->pool[params].push_back(parked{id, std::move(walk), std::move(endWalkCh), std::move(t)});
    }

    // The oldest walk parked under exactly `params`, taken out of the pool.
    Released Release(const listParams& params) {
        std::optional<parked> w;
        {
            std::lock_guard<std::mutex> l(s_->lock);
            auto it = s_->pool.find(params);
            if (it == s_->pool.end()) return {};
            w.emplace(std::move(it->second.front()));
            it->second.pop_front();
            if (it->second.empty()) s_->pool.erase(it);
        }
        // Out of the map already, so an expiry that fires meanwhile finds nothing to end.
        w->endTimer.Stop();
        return Released{std::move(w->walk), std::move(w->endWalkCh)};
    }

private:
    struct parked {
        uint64_t id;
        Walk walk;
        std::shared_ptr<Signal> endWalkCh;
        Timer endTimer;
    };
    struct state {
        state(Duration t, Clock& c) : timeOut(t), clock(c) {}
        const Duration timeOut;
        Clock& clock;
        std::mutex lock;
        std::map<listParams, std::deque<parked>> pool;  // guarded by lock; oldest first
        uint64_t lastID = 0;                            // guarded by lock
    };

    static void expire(state& s, const listParams& params, uint64_t id) {
        std::optional<parked> w;
        {
            std::lock_guard<std::mutex> l(s.lock);
            auto it = s.pool.find(params);
            if (it == s.pool.end()) return;
            auto& walks = it->second;
            for (auto p = walks.begin(); p != walks.end(); ++p) {
                if (p->id == id) {
                    w.emplace(std::move(*p));
                    walks.erase(p);
                    break;
                }
            }
            if (walks.empty()) s.pool.erase(it);
        }
        if (w) w->endWalkCh->Close();
    }

    const std::shared_ptr<state> s_;
};

}  // namespace detail

// Parked single walks.
class TreeWalkPool {
public:
    struct Released {
        TreeWalkResults resultCh;           // null when nothing was parked
        std::shared_ptr<Signal> endWalkCh;  // null when nothing was parked
    };

    // Walks not taken back within `timeOut` of `clock`'s time are ended.
    // The clock must outlive the pool.
    explicit TreeWalkPool(Duration timeOut, Clock& clock = realClock());

    // Parks the walk under `params`; the pool now owns ending it.
    void Set(const listParams& params, TreeWalkResults resultCh, std::shared_ptr<Signal> endWalkCh);
    // The oldest walk parked under exactly `params`, taken out of the pool:
    // the caller owns it again. Both null when there is none.
    Released Release(const listParams& params);

private:
    detail::walkPoolCore<TreeWalkResults> core_;
};

// Parked merged walks; `EntryCh` is the erasure sets' per-drive entry queue.
template <class EntryCh>
class MergeWalkPool {
public:
    struct Released {
        std::vector<EntryCh> entryChs;      // empty when nothing was parked
        std::shared_ptr<Signal> endWalkCh;  // null when nothing was parked
    };

    explicit MergeWalkPool(Duration timeOut, Clock& clock = realClock()) : core_(timeOut, clock) {}

    void Set(const listParams& params, std::vector<EntryCh> entryChs, std::shared_ptr<Signal> endWalkCh) {
        core_.Set(params, std::move(entryChs), std::move(endWalkCh));
    }
    Released Release(const listParams& params) {
        auto r = core_.Release(params);
        return Released{std::move(r.walk), std::move(r.endWalkCh)};
    }

private:
    detail::walkPoolCore<std::vector<EntryCh>> core_;
};

}  // namespace vorex
