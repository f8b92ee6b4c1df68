/*
 * Wraps the inline *Held state changes in guard_ and builds the waiting locks from single tries.
 * lockLoop hands tryLock to retryLock, and each try takes and frees guard_ by itself, so a holder
 * can release between two tries. Releases go through unlock, and its false result becomes a
 * CriticalError here.
 */
#include "pelta/lrwmutex.h"

namespace vorex::pelta {

std::unique_ptr<LRWMutex> NewLRWMutex(const Context& ctx, Clock& clock) {
    return std::make_unique<LRWMutex>(ctx, clock);
}

bool LRWMutex::tryLock(std::string_view id, const LockSource& source, bool isWriteLock) {
    std::lock_guard<ShortMutex> l(guard_);
    return tryLockHeld(id, source, isWriteLock);
}

bool LRWMutex::lockLoop(std::string_view id, const LockSource& source, Duration timeout, bool isWriteLock) {
    RetrySchedule schedule;
    schedule.clock = &clock_;
    return retryLock(schedule, timeout, [&] { return tryLock(id, source, isWriteLock); });
}

bool LRWMutex::GetLock(std::string_view id, const LockSource& source, Duration timeout) {
    return lockLoop(id, source, timeout, true);
}

bool LRWMutex::GetRLock(std::string_view id, const LockSource& source, Duration timeout) {
    return lockLoop(id, source, timeout, false);
}

// The identity and source are copied under guard_, since any other try may overwrite them. The
// guard is freed before lockLoop, whose tries take it again.
void LRWMutex::lockWithStored(bool isWriteLock) {
    std::string id;
    LockSource source;
    {
        std::lock_guard<ShortMutex> l(guard_);
        id = id_;
        source = source_;
    }
    (void)lockLoop(id, source, waitForever, isWriteLock);
}

void LRWMutex::Lock() {
    lockWithStored(true);
}

void LRWMutex::RLock() {
    lockWithStored(false);
}

bool LRWMutex::unlock(bool isReadLock) {
    std::lock_guard<ShortMutex> l(guard_);
    return unlockHeld(isReadLock);
}

void LRWMutex::Unlock() {
    if (!unlock(false)) throw CriticalError(errUnlockWithoutLock);
}

void LRWMutex::RUnlock() {
    if (!unlock(true)) throw CriticalError(errRUnlockWithoutRLock);
}

void LRWMutex::ForceUnlock() {
    std::lock_guard<ShortMutex> l(guard_);
    ForceUnlockHeld();
}

void drlocker::Lock() {
    m_->RLock();
}

void drlocker::Unlock() {
    // Throws only after TryRUnlock has freed the guard, with the state unchanged.
    if (!m_->TryRUnlock()) throw CriticalError(errRUnlockWithoutRLock);
}

}  // namespace vorex::pelta
