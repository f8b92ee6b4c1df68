// LRWMutex: an in-process read/write mutex whose lock operations give up
// after a time-out. It never blocks on a condition: a waiter re-tests the
// state at jittered intervals of at most 10 ms (pelta/retry.h), so waits on
// it cost one short critical section per try.
//
// Writers have no precedence: a write try succeeds only on a free mutex, so
// a stream of overlapping readers can keep a writer waiting until its
// time-out. The mutex is not re-entrant.
//
// Releasing a lock that is not held is a programming error: Unlock and
// RUnlock throw CriticalError ("Trying to Unlock() while no Lock() is
// active", "Trying to RUnlock() while no RLock() is active") and leave the
// state as it was.
//
// Thread safety: every operation may be called from any task; `m` is held
// only for the test and update of one try, never while waiting. A mutex made
// with a guard uses the guard instead of `m`: the owner of many mutexes (a
// lock table under its own mutex) then tries and releases them with the
// guard already held (the *Held operations), and waits take the guard for
// each try.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/short_mutex.h"
#include "base/time.h"
#include "pelta/lock_source.h"
#include "pelta/retry.h"

namespace vorex::pelta {

inline const Error errUnlockWithoutLock = Error::New("Trying to Unlock() while no Lock() is active");
inline const Error errRUnlockWithoutRLock = Error::New("Trying to RUnlock() while no RLock() is active");

class LRWMutex;

// A view of an LRWMutex as a plain lock: Lock takes a read lock without
// limit (with the stored identity and source), Unlock releases one.
class drlocker {
public:
    explicit drlocker(LRWMutex& m) : m_(&m) {}
    void Lock();
    void Unlock();

private:
    LRWMutex* m_;
};

class LRWMutex {
public:
    // Free, with empty identity and source. `ctx` is kept with the mutex but
    // ends no wait; `clock` times the waits and must outlive the mutex.
    explicit LRWMutex(Context ctx = {}, Clock& clock = realClock(), ShortMutex* guard = nullptr)
        : ctx_(std::move(ctx)), clock_(clock), guard_(guard ? *guard : m_) {}
    LRWMutex(const LRWMutex&) = delete;
    LRWMutex& operator=(const LRWMutex&) = delete;

    // Write lock, waiting without limit, with the stored identity and source.
    void Lock();
    // Write lock within `timeout`; true when taken. Every try, taken or not,
    // stores `id` and `source`.
    bool GetLock(std::string_view id, const LockSource& source, Duration timeout);
    void RLock();
    bool GetRLock(std::string_view id, const LockSource& source, Duration timeout);
    // Exactly one try, reading no clock: what an uncontended lock costs.
    bool TryLock(std::string_view id, const LockSource& source) { return tryLock(id, source, true); }
    bool TryRLock(std::string_view id, const LockSource& source) { return tryLock(id, source, false); }

    // Release the write lock / one read lock; CriticalError when not held.
    void Unlock();
    void RUnlock();
    // The same releases reporting misuse as false instead of throwing, for
    // callers that log before they abort.
    bool TryUnlock() { return unlock(false); }
    bool TryRUnlock() { return unlock(true); }
    // Frees the mutex whatever holds it.
    void ForceUnlock();

    // TryLock, TryRLock, TryUnlock, TryRUnlock and ForceUnlock for a caller
    // that holds the mutex's guard.
    bool TryLockHeld(std::string_view id, const LockSource& source) { return tryLockHeld(id, source, true); }
    bool TryRLockHeld(std::string_view id, const LockSource& source) { return tryLockHeld(id, source, false); }
    bool TryUnlockHeld() { return unlockHeld(false); }
    bool TryRUnlockHeld() { return unlockHeld(true); }
    void ForceUnlockHeld() { state_ = 0; }

    drlocker DRLocker() { return drlocker(*this); }

    const Context& ctx() const { return ctx_; }

private:
    friend struct LRWMutexTestPeer;

    bool lockLoop(std::string_view id, const LockSource& source, Duration timeout, bool isWriteLock);
    void lockWithStored(bool isWriteLock);
    bool tryLock(std::string_view id, const LockSource& source, bool isWriteLock);
    // Inline: a lock table tries and releases its entries' mutexes in its
    // own short sections.
    bool tryLockHeld(std::string_view id, const LockSource& source, bool isWriteLock) {
        id_.assign(id);
        source_ = source;
        if (isWriteLock) {
            if (state_ != 0) return false;
            state_ = -1;
            return true;
        }
        if (state_ == -1) return false;
        ++state_;
        return true;
    }
    bool unlock(bool isReadLock);
    bool unlockHeld(bool isReadLock) {
        if (!isReadLock) {
            if (state_ != -1) return false;
            state_ = 0;
            return true;
        }
        if (state_ == -1 || state_ == 0) return false;
        --state_;
        return true;
    }

    const Context ctx_;
    Clock& clock_;

    // Sections under it are a state test and a few stores.
    ShortMutex m_;
    ShortMutex& guard_;  // m_, or the guard given
    // Guarded by guard_:
    std::string id_;      // identity of the most recent try
    LockSource source_;   // source of the most recent try
    int64_t state_ = 0;   // 0 free, -1 one writer, n > 0 n readers
};

// A new, free mutex.
std::unique_ptr<LRWMutex> NewLRWMutex(const Context& ctx, Clock& clock = realClock());

}  // namespace vorex::pelta
