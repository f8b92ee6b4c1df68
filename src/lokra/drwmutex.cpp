#include "lokra/drwmutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

#include "base/chan.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/task.h"
#include "pelta/lock_source.h"
#include "pelta/retry.h"
#include "pelta/lrwmutex.h"

namespace vorex::lokra {

namespace {

LockArgs argsFor(const Lokra& ds, const std::string& uid, const std::string& name, const std::string& source) {
    const NetLocker& own = *ds.rpcClnts[static_cast<size_t>(ds.ownNode)];
    return LockArgs{uid, name, own.ServerAddr(), own.ServiceEndpoint(), source};
}

// A locker that throws is a broken peer, not a reason to lose the try's
// bookkeeping: it counts as a failed call.
template <class F>
LockReply callGuarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return LockReply{false, Error::New(e.what())};
    }
}

// Releases one grant. An empty identity drops the name on that server.
// The reply is ignored; failed releases are not retried.
void sendRelease(const Lokra& ds, NetLocker& c, const std::string& name, const std::string& uid,
                 bool isReadLock) {
    LockArgs args = argsFor(ds, uid, name, "");
    if (uid.empty()) {
        LockReply r = callGuarded([&] { return c.ForceUnlock(args); });
        if (r.err) diagnosticLog("Unable to call ForceUnlock", r.err);
    } else if (isReadLock) {
        LockReply r = callGuarded([&] { return c.RUnlock(args); });
        if (r.err) diagnosticLog("Unable to call RUnlock", r.err);
    } else {
        LockReply r = callGuarded([&] { return c.Unlock(args); });
        if (r.err) diagnosticLog("Unable to call Unlock", r.err);
    }
}

bool quorumMet(const std::vector<std::string>& locks, int quorum) {
    int count = 0;
    for (const auto& uid : locks) count += uid.empty() ? 0 : 1;
    return count >= quorum;
}

void releaseAll(const Lokra& ds, std::vector<std::string>& locks, const std::string& name, bool isReadLock) {
    for (size_t i = 0; i < locks.size(); ++i) {
        if (locks[i].empty()) continue;
        sendRelease(ds, *ds.rpcClnts[i], name, locks[i], isReadLock);
        locks[i].clear();
    }
}

// How one server answered a try, for the count of servers out of reach.
struct tryOutcome {
    bool failed = false;                // the call failed and granted nothing
    std::vector<std::string> holders;   // a refusal's holders in the way
};

// The servers out of reach for a try: those whose call failed, and those
// that refused only for grants of nodes whose own servers failed. Such
// grants are released when their node is back, or dropped by the stale-lock
// maintenance, not before: no try can win over them meanwhile.
int outOfReach(const Lokra& ds, const std::vector<tryOutcome>& outcomes) {
    std::vector<std::string> gone;
    int count = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].failed) continue;
        ++count;
        gone.push_back(ds.rpcClnts[i]->ServerAddr());
    }
    if (gone.empty()) return 0;
    for (const auto& o : outcomes) {
        if (o.failed || o.holders.empty()) continue;
        bool blocked = std::all_of(o.holders.begin(), o.holders.end(), [&](const std::string& h) {
            return std::find(gone.begin(), gone.end(), h) != gone.end();
        });
        if (blocked) ++count;
    }
    return count;
}

// The caller of every server but the own one when they all share one that
// sends side by side from the calling thread; null otherwise.
ConcurrentLockers* concurrentOthers(const Lokra& ds) {
    ConcurrentLockers* shared = nullptr;
    for (int i = 0; i < ds.dNodeCount; ++i) {
        if (i == ds.ownNode) continue;
        ConcurrentLockers* c = ds.rpcClnts[static_cast<size_t>(i)]->Concurrent();
        if (!c || (shared && c != shared)) return nullptr;
        shared = c;
    }
    return shared;
}

// A lock try whose own server answers on the caller and whose other servers
// are asked side by side from the caller too: the same try as `lock`, by the
// same rules, with no task per server. Answers are taken as they arrive until
// all are in, the refusals exceed N minus the quorum, or the collection
// window (on the real clock) closes; what arrives after that is released at once.
bool lockSideBySide(const std::shared_ptr<const Lokra>& ds, ConcurrentLockers& others, std::vector<std::string>& locks,
                    const std::string& id, const std::string& lockName, const std::string& source, bool isReadLock,
                    int* unreachable) {
    const int n = ds->dNodeCount;
    const int quorum = isReadLock ? ds->dquorumReads : ds->dquorum;
    const int tolerance = n - quorum;
    const size_t own = static_cast<size_t>(ds->ownNode);
    const LockArgs args = argsFor(*ds, id, lockName, source);
    const auto deadline = std::chrono::steady_clock::now() + ds->options.collectWindow;

    int taken = 0;
    int refusals = 0;
    bool decided = false;
    std::vector<tryOutcome> outcomes(static_cast<size_t>(n));
    auto onAnswer = [&](size_t i, const LockReply& r) {
        if (r.err) diagnosticLog(isReadLock ? "Unable to call RLock" : "Unable to call Lock", r.err);
        if (r.err && !r.reply) outcomes[i].failed = true;
        if (!r.reply) outcomes[i].holders = r.holders;
        if (decided) {
            if (r.reply) sendRelease(*ds, *ds->rpcClnts[i], lockName, args.UID, isReadLock);
            return;
        }
        ++taken;
        if (r.reply) {
            locks[i] = args.UID;
        } else if (++refusals > tolerance) {
            releaseAll(*ds, locks, lockName, isReadLock);
            decided = true;
        }
        if (taken == n) decided = true;
    };
    onAnswer(own, callGuarded([&] { return isReadLock ? ds->rpcClnts[own]->RLock(args) : ds->rpcClnts[own]->Lock(args); }));

    std::vector<ConcurrentLockers::Call> calls;
    std::vector<size_t> index;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (i == own) continue;
        calls.push_back({ds->rpcClnts[i].get(), isReadLock ? LockOp::RLock : LockOp::Lock, &args});
        index.push_back(i);
    }
    others.CallAll(
        calls, [&](size_t k, LockReply r) { onAnswer(index[k], r); }, deadline,
        [&] {
            if (decided) return;
            decided = true;
            if (!quorumMet(locks, quorum)) releaseAll(*ds, locks, lockName, isReadLock);
        });

    // CallAll returns once every server answered, late ones included.
    if (unreachable != nullptr) *unreachable = outOfReach(*ds, outcomes);
    bool decision = quorumMet(locks, quorum);
    if (decision && locks[own].empty()) {
        releaseAll(*ds, locks, lockName, isReadLock);
        decision = false;
    }
    return decision;
}

}  // namespace

int collect(const Lokra& ds, Chan<Granted>& replies, const Signal& window, std::vector<std::string>& locks,
            const std::string& lockName, bool isReadLock) {
    const int n = ds.dNodeCount;
    const int quorum = isReadLock ? ds.dquorumReads : ds.dquorum;
    const int tolerance = n - quorum;
    int taken = 0;
    int refusals = 0;
    while (taken < n) {
        std::optional<Granted> g = replies.RecvUntil(window);
        if (!g || window.IsClosed()) {
            // An answer taken as the window closed is late: it goes back for
            // the caller to release.
            if (g) (void)replies.TrySend(std::move(*g));
            if (!quorumMet(locks, quorum)) releaseAll(ds, locks, lockName, isReadLock);
            break;
        }
        ++taken;
        if (g->isLocked()) {
            locks[static_cast<size_t>(g->index)] = std::move(g->lockUID);
            continue;
        }
        if (++refusals > tolerance) {
            releaseAll(ds, locks, lockName, isReadLock);
            break;
        }
    }
    return taken;
}

bool lock(const std::shared_ptr<const Lokra>& ds, std::vector<std::string>& locks, const std::string& id,
          const std::string& lockName, const std::string& source, bool isReadLock, int* unreachable) {
    // The window of a side-by-side try is timed on the real clock.
    if (ds->options.clock == &realClock()) {
        if (ConcurrentLockers* others = concurrentOthers(*ds)) {
            return lockSideBySide(ds, *others, locks, id, lockName, source, isReadLock, unreachable);
        }
    }
    const int n = ds->dNodeCount;
    const int quorum = isReadLock ? ds->dquorumReads : ds->dquorum;

    // Room for every answer, so no server task blocks on posting.
    auto replies = MakeChan<Granted>(static_cast<size_t>(n));
    auto posted = std::make_shared<WaitGroup>();
    // Each task fills its own entry; read once every task is done.
    auto outcomes = std::make_shared<std::vector<tryOutcome>>(static_cast<size_t>(n));
    posted->Add(n);
    for (int i = 0; i < n; ++i) {
        go([ds, replies, posted, outcomes, i, args = argsFor(*ds, id, lockName, source), isReadLock] {
            NetLocker& c = *ds->rpcClnts[static_cast<size_t>(i)];
            LockReply r = callGuarded([&] { return isReadLock ? c.RLock(args) : c.Lock(args); });
            if (r.err) diagnosticLog(isReadLock ? "Unable to call RLock" : "Unable to call Lock", r.err);
            tryOutcome& o = (*outcomes)[static_cast<size_t>(i)];
            o.failed = r.err && !r.reply;
            if (!r.reply) o.holders = std::move(r.holders);
            (void)replies->Send(Granted{i, r.reply ? args.UID : std::string()});
            posted->Done();
        });
    }

    auto window = std::make_shared<Signal>();
    Timer windowTimer = ds->options.clock->AfterFunc(ds->options.collectWindow, [window] { window->Close(); });
    int taken = collect(*ds, *replies, *window, locks, lockName, isReadLock);
    (void)windowTimer.Stop();
    bool decision = quorumMet(locks, quorum);

    // The try lasts as long as its slowest server; what arrives after the
    // decision is released at once and is no part of the lock.
    posted->Wait();
    if (unreachable != nullptr) *unreachable = outOfReach(*ds, *outcomes);
    for (; taken < n; ++taken) {
        std::optional<Granted> g = replies->TryRecv();
        if (!g) break;  // cannot happen: every task posted before Done
        if (g->isLocked()) sendRelease(*ds, *ds->rpcClnts[static_cast<size_t>(g->index)], lockName, g->lockUID, isReadLock);
    }

    // A quorum without the own server's grant is not a lock: the own table
    // is what the stale-lock maintenance of the other nodes asks about.
    if (decision && locks[static_cast<size_t>(ds->ownNode)].empty()) {
        releaseAll(*ds, locks, lockName, isReadLock);
        decision = false;
    }
    return decision;
}

DRWMutex::DRWMutex(Context ctx, std::string name, std::shared_ptr<const Lokra> clnt)
    : Name(std::move(name)),
      ctx_(std::move(ctx)),
      clnt_(std::move(clnt)),
      writeLocks(static_cast<size_t>(clnt_->dNodeCount)) {}

std::unique_ptr<DRWMutex> NewDRWMutex(const Context& ctx, std::string name, std::shared_ptr<const Lokra> clnt) {
    return std::make_unique<DRWMutex>(ctx, std::move(name), std::move(clnt));
}

namespace {

// The stretch of consecutive tries of one wait that found the quorum out of
// reach; a try with enough servers answering ends it.
class quorumLossWatch {
public:
    quorumLossWatch(Clock& clock, Duration limit) : clock_(clock), limit_(limit) {}
    // True when the tries have been out of reach for the whole limit.
    bool GiveUp(bool outOfReach) {
        if (!outOfReach) {
            since_.reset();
            return false;
        }
        Time now = clock_.Now();
        if (!since_) since_ = now;
        return now.Sub(*since_) >= limit_;
    }

private:
    Clock& clock_;
    const Duration limit_;
    std::optional<Time> since_;
};

}  // namespace

bool DRWMutex::lockBlocking(const std::string& id, const std::string& source, Duration timeout, bool isReadLock,
                            bool mayGiveUp) {
    pelta::RetrySchedule schedule;
    schedule.unit = clnt_->options.retryUnit;
    schedule.cap = clnt_->options.retryCap;
    schedule.jitter = retryTimerMaxJitter;
    schedule.source = &jitterSource();
    schedule.clock = clnt_->options.clock;
    const int spare = clnt_->dNodeCount - (isReadLock ? clnt_->dquorumReads : clnt_->dquorum);
    quorumLossWatch loss(*clnt_->options.clock, clnt_->options.quorumLossLimit);
    bool gaveUp = false;
    bool ended = pelta::retryLock(schedule, timeout, [&] {
        std::vector<std::string> locks(static_cast<size_t>(clnt_->dNodeCount));
        int unreachable = 0;
        if (!lock(clnt_, locks, id, Name, source, isReadLock, &unreachable)) {
            // Ending the loop by a "success" is how a wait stops before its time-out.
            gaveUp = mayGiveUp && loss.GiveUp(unreachable > spare);
            return gaveUp;
        }
        std::lock_guard<std::mutex> l(m_);
        if (isReadLock) {
            readersLocks.push_back(std::move(locks));
        } else {
            writeLocks = std::move(locks);
        }
        return true;
    });
    lostQuorum_.store(gaveUp);
    return ended && !gaveUp;
}

void DRWMutex::Lock(const std::string& id, const std::string& source) {
    (void)lockBlocking(id, source, pelta::waitForever, false, false);
}

bool DRWMutex::GetLock(const std::string& id, const std::string& source, Duration timeout) {
    return lockBlocking(id, source, timeout, false, true);
}

void DRWMutex::RLock(const std::string& id, const std::string& source) {
    (void)lockBlocking(id, source, pelta::waitForever, true, false);
}

bool DRWMutex::GetRLock(const std::string& id, const std::string& source, Duration timeout) {
    return lockBlocking(id, source, timeout, true, true);
}

void DRWMutex::releaseHeld(std::vector<std::string> grants, bool isReadLock) {
    // The releases go out side by side (nothing depends on their order) and
    // the unlock returns once every one has been answered; the own server's
    // runs on the caller, since it is a call into this process.
    const size_t own = static_cast<size_t>(clnt_->ownNode);
    if (ConcurrentLockers* others = concurrentOthers(*clnt_)) {
        if (own < grants.size() && !grants[own].empty()) {
            sendRelease(*clnt_, *clnt_->rpcClnts[own], Name, grants[own], isReadLock);
        }
        // The grants of one lock usually carry one identity: one record
        // then serves every release.
        std::vector<LockArgs> args;
        args.reserve(grants.size());
        std::vector<ConcurrentLockers::Call> calls;
        calls.reserve(grants.size());
        for (size_t i = 0; i < grants.size(); ++i) {
            if (grants[i].empty() || i == own) continue;
            if (args.empty() || args.back().UID != grants[i]) args.push_back(argsFor(*clnt_, grants[i], Name, ""));
            calls.push_back({clnt_->rpcClnts[i].get(), isReadLock ? LockOp::RUnlock : LockOp::Unlock, &args.back()});
        }
        others->CallAll(calls, [&](size_t, LockReply r) {
            if (r.err) diagnosticLog(isReadLock ? "Unable to call RUnlock" : "Unable to call Unlock", r.err);
        });
        return;
    }
    WaitGroup sent;
    for (size_t i = 0; i < grants.size(); ++i) {
        if (grants[i].empty() || i == own) continue;
        sent.Go([ds = clnt_, i, name = Name, uid = std::move(grants[i]), isReadLock] {
            sendRelease(*ds, *ds->rpcClnts[i], name, uid, isReadLock);
        });
    }
    if (own < grants.size() && !grants[own].empty()) {
        sendRelease(*clnt_, *clnt_->rpcClnts[own], Name, grants[own], isReadLock);
    }
    sent.Wait();
}

void DRWMutex::Unlock() {
    std::lock_guard<std::mutex> l(m_);
    bool held = false;
    for (const auto& uid : writeLocks) held = held || !uid.empty();
    if (!held) throw CriticalError(pelta::errUnlockWithoutLock);
    std::vector<std::string> grants(writeLocks.size());
    grants.swap(writeLocks);
    releaseHeld(std::move(grants), false);
}

void DRWMutex::RUnlock() {
    std::lock_guard<std::mutex> l(m_);
    if (readersLocks.empty()) throw CriticalError(pelta::errRUnlockWithoutRLock);
    std::vector<std::string> grants = std::move(readersLocks.front());
    readersLocks.pop_front();
    releaseHeld(std::move(grants), true);
}

void DRWMutex::ForceUnlock() {
    std::lock_guard<std::mutex> l(m_);
    writeLocks.assign(writeLocks.size(), std::string());
    readersLocks.clear();
    for (const auto& c : clnt_->rpcClnts) sendRelease(*clnt_, *c, Name, std::string(), false);
}

std::string randString(size_t n) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(n, 'a');
    for (char& c : s) c = letters[JitterUint64n(letters.size())];
    return s;
}

void drlocker::Lock(std::source_location loc) {
    m_->RLock(randString(), pelta::LockSource::At(loc).String());
}

void drlocker::Unlock() {
    m_->RUnlock();
}

}  // namespace vorex::lokra
