// DRWMutex: the cluster-wide read/write mutex of one lock name, held on a
// quorum of the coordinator's lock servers.
//
// A lock try asks every server at once, collects the answers for at most the
// collection window (1 s) and stops early once the refusals make the quorum
// impossible. When the other servers share a caller that sends side by side
// (ConcurrentLockers: the lock REST clients) and the window runs on the real
// clock, the try runs on the caller's thread, the own server's call first;
// otherwise each server's call is a task of its own. The lock is taken only when a quorum
// granted and the node's own server is among the grantors; otherwise every
// grant of the try, late ones included, is released before the try returns.
// Tries repeat after jittered delays of up to 1 s until the time-out. A wait
// also ends, untaken, when its tries have found more servers out of reach
// (calls failing with an error) than the quorum can spare for the options'
// quorumLossLimit: no try can win before they are back, and the caller
// answers at once instead of after a time-out of minutes (LostQuorum). A
// server that refuses only for grants held by nodes out of reach counts as
// out of reach too: those grants go only when their nodes come back or the
// stale-lock maintenance drops them. Only
// the timed waits end so; Lock and RLock wait on until they hold the lock.
//
// The mutex remembers the grants of the lock it holds: one list of N
// identities for the write lock, one list per read lock (oldest first).
// RUnlock releases the oldest read lock of the mutex. Releasing a lock that
// is not held throws CriticalError ("Trying to Unlock() while no Lock() is
// active", "Trying to RUnlock() while no RLock() is active").
//
// Thread safety: all operations may be called from any task. `m` guards the
// grant lists and is held across the releases of Unlock, RUnlock and
// ForceUnlock. Unlock and RUnlock send their releases to the servers side
// by side (from the caller's thread when the other servers share a
// ConcurrentLockers) and return when all have answered; ForceUnlock goes one
// server after the other.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"
#include "lokra/lokra.h"

namespace vorex::lokra {

class DRWMutex;

// A view of a DRWMutex as a plain lock: Lock waits without limit for a read
// lock under a fresh random identity; Unlock is RUnlock.
class drlocker {
public:
    explicit drlocker(DRWMutex& m) : m_(&m) {}
    void Lock(std::source_location loc = std::source_location::current());
    void Unlock();

private:
    DRWMutex* m_;
};

class DRWMutex {
public:
    // No grants yet. `ctx` is kept with the mutex but ends no wait.
    DRWMutex(Context ctx, std::string name, std::shared_ptr<const Lokra> clnt);
    DRWMutex(const DRWMutex&) = delete;
    DRWMutex& operator=(const DRWMutex&) = delete;

    const std::string Name;

    // Write lock, waiting without limit.
    void Lock(const std::string& id, const std::string& source);
    // Write lock within `timeout`; true when taken.
    bool GetLock(const std::string& id, const std::string& source, Duration timeout);
    void RLock(const std::string& id, const std::string& source);
    bool GetRLock(const std::string& id, const std::string& source, Duration timeout);

    void Unlock();
    void RUnlock();
    // Forgets every grant and asks every server to drop the name.
    void ForceUnlock();

    drlocker DRLocker() { return drlocker(*this); }

    // Whether the last wait that was not taken gave up because a quorum of
    // the servers was out of reach, rather than running out of time.
    bool LostQuorum() const { return lostQuorum_.load(); }

private:
    friend struct DRWMutexTestPeer;

    // `mayGiveUp`: the wait may end early when the quorum is out of reach
    // (GetLock, GetRLock); Lock and RLock hold the lock whenever they return.
    bool lockBlocking(const std::string& id, const std::string& source, Duration timeout, bool isReadLock,
                      bool mayGiveUp);
    void releaseHeld(std::vector<std::string> grants, bool isReadLock);

    const Context ctx_;
    const std::shared_ptr<const Lokra> clnt_;
    std::atomic<bool> lostQuorum_{false};

    std::mutex m_;
    // Guarded by m_:
    std::vector<std::string> writeLocks;                // N identities, empty where none
    std::deque<std::vector<std::string>> readersLocks;  // one list per read lock, oldest first
};

std::unique_ptr<DRWMutex> NewDRWMutex(const Context& ctx, std::string name, std::shared_ptr<const Lokra> clnt);

// One server's answer within a try: its position and the identity it
// granted, empty for a refusal or a failed call.
struct Granted {
    int index = 0;
    std::string lockUID;
    bool isLocked() const { return !lockUID.empty(); }
};

// The collector of one try: takes answers from `replies` into `locks` until
// all N are in, the refusals exceed N minus the quorum, or `window` closes
// (or `replies` is closed and empty, which counts as the window's end); in
// the last two cases (without quorum in hand when the window ended) the
// grants collected so far are released and cleared. Returns the number of
// answers taken; the caller releases the grants among the rest.
int collect(const Lokra& ds, Chan<Granted>& replies, const Signal& window, std::vector<std::string>& locks,
            const std::string& lockName, bool isReadLock);

// One lock try over every server of `ds`: fills `locks` (N entries, all
// empty on entry) with the identities of the servers that granted, and
// returns true when the lock is taken. Nothing is left granted on false.
// `unreachable`, when given, receives the number of servers out of reach:
// those whose call failed with an error and granted nothing, and those that
// refused only for grants of nodes among them (LockReply::holders).
bool lock(const std::shared_ptr<const Lokra>& ds, std::vector<std::string>& locks, const std::string& id,
          const std::string& lockName, const std::string& source, bool isReadLock, int* unreachable = nullptr);

// A random identity of 16 letters a-z, A-Z (not for secrets).
std::string randString(size_t n = 16);

}  // namespace vorex::lokra
