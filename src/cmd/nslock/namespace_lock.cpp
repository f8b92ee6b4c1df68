#include "cmd/nslock/namespace_lock.h"

#include <atomic>
#include <mutex>

#include "cmd/logger/logger.h"
#include "cmd/object/object_paths.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "lokra/drwmutex.h"

namespace vorex {

namespace {

inline const Error errZeroReference = Error::New("Namespace reference count cannot be 0");

// Release misuse aborts the operation; it is logged first, with the
// operation's context, so the abort names its request.
template <class F>
void releaseOrAbort(const Context& ctx, F&& release) {
    try {
        release();
    } catch (const CriticalError& e) {
        logger::LogIf(ctx, e.err());
        throw;
    }
}

}  // namespace

// ---- lock instances --------------------------------------------------------------------

class localLockInstance final : public RWLocker {
public:
    localLockInstance(const Context& ctx, nsLockMap* ns, std::string_view volume, std::string_view path,
                      std::string opsID)
        : ctx_(ctx), ns_(ns), volume_(volume), path_(path), opsID_(std::move(opsID)) {}

    Error GetLock(dynamicTimeout& timeout, std::source_location loc) override { return get(timeout, loc, false); }
    Error GetRLock(dynamicTimeout& timeout, std::source_location loc) override { return get(timeout, loc, true); }
    void Unlock() override { ns_->unlock(ctx_, volume_, path_, false); }
    void RUnlock() override { ns_->unlock(ctx_, volume_, path_, true); }

private:
    Error get(dynamicTimeout& timeout, const std::source_location& loc, bool readLock) {
        pelta::LockSource source = getSource(loc);
        Time start = ns_->clock_.Now();
        if (!ns_->lock(ctx_, volume_, path_, source, opsID_, readLock, timeout.Timeout())) {
            timeout.LogFailure();
            return OperationTimedOut(path_);
        }
        timeout.LogSuccess(ns_->clock_.Now().Sub(start));
        return {};
    }

    const Context ctx_;
    nsLockMap* const ns_;
    const std::string volume_;
    const std::string path_;
    const std::string opsID_;
};

class distLockInstance final : public RWLocker {
public:
    distLockInstance(const Context& ctx, Clock& clock, std::unique_ptr<lokra::DRWMutex> rwMutex,
                     std::string_view volume, std::string_view path, std::string opsID)
        : ctx_(ctx),
          clock_(clock),
          rwMutex_(std::move(rwMutex)),
          volume_(volume),
          path_(path),
          opsID_(std::move(opsID)) {}

    Error GetLock(dynamicTimeout& timeout, std::source_location loc) override { return get(timeout, loc, false); }
    Error GetRLock(dynamicTimeout& timeout, std::source_location loc) override { return get(timeout, loc, true); }
    void Unlock() override {
        releaseOrAbort(ctx_, [&] { rwMutex_->Unlock(); });
    }
    void RUnlock() override {
        releaseOrAbort(ctx_, [&] { rwMutex_->RUnlock(); });
    }

private:
    Error get(dynamicTimeout& timeout, const std::source_location& loc, bool readLock) {
        std::string source = getSource(loc).String();
        Time start = clock_.Now();
        Duration limit = timeout.Timeout();
        bool ok = readLock ? rwMutex_->GetRLock(opsID_, source, limit) : rwMutex_->GetLock(opsID_, source, limit);
        if (!ok) {
            timeout.LogFailure();
            return OperationTimedOut(path_);
        }
        timeout.LogSuccess(clock_.Now().Sub(start));
        return {};
    }

    const Context ctx_;
    Clock& clock_;
    const std::unique_ptr<lokra::DRWMutex> rwMutex_;
    const std::string volume_;
    const std::string path_;
    const std::string opsID_;
};

// ---- the map ---------------------------------------------------------------------------

size_t nsLockMap::paramHash::hash(std::string_view volume, std::string_view path) {
    size_t h = std::hash<std::string_view>{}(volume);
    size_t p = std::hash<std::string_view>{}(path);
    return h ^ (p + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

nsLockMap::nsLockMap(bool isDistXL, std::shared_ptr<const lokra::Lokra> coordinator, Clock& clock)
    : isDistXL(isDistXL), coordinator_(std::move(coordinator)), clock_(clock) {
    if (isDistXL && !coordinator_) {
        throw CriticalError(Error::New("distributed namespace locks need the lock coordinator"));
    }
}

std::unique_ptr<RWLocker> nsLockMap::NewNSLock(const Context& ctx, std::string_view volume, std::string_view path) {
    std::string opsID = mustGetUUID();
    if (isDistXL) {
        return std::make_unique<distLockInstance>(ctx, clock_, lokra::NewDRWMutex(ctx, pathJoin(volume, path), coordinator_),
                                                  volume, path, std::move(opsID));
    }
    return std::make_unique<localLockInstance>(ctx, this, volume, path, std::move(opsID));
}

bool nsLockMap::lock(const Context& ctx, std::string_view volume, std::string_view path,
                     const pelta::LockSource& source, std::string_view opsID, bool readLock, Duration timeout) {
    std::shared_ptr<nsLock> entry;
    {
        std::unique_lock<std::shared_mutex> l(lockMapMutex);
        auto it = lockMap.find(std::pair(volume, path));
        if (it == lockMap.end()) {
            it = lockMap.emplace(nsParam{std::string(volume), std::string(path)}, std::make_shared<nsLock>(ctx, clock_))
                     .first;
        }
        entry = it->second;
        ++entry->ref;
    }

    // Waiting happens outside the table lock; the count keeps the entry in
    // the table and the shared handle keeps its mutex alive should
    // ForceUnlock drop the entry meanwhile.
    bool locked = readLock ? entry->mutex.GetRLock(opsID, source, timeout)
                           : entry->mutex.GetLock(opsID, source, timeout);
    if (locked) return true;

    std::unique_lock<std::shared_mutex> l(lockMapMutex);
    auto it = lockMap.find(std::pair(volume, path));
    // Only this entry's count is ours to take back: after a ForceUnlock the
    // name may be absent or belong to a newer entry.
    if (it != lockMap.end() && it->second == entry && --entry->ref == 0) lockMap.erase(it);
    return false;
}

void nsLockMap::unlock(const Context& ctx, std::string_view volume, std::string_view path, bool readLock) {
    std::shared_ptr<nsLock> entry;
    {
        std::shared_lock<std::shared_mutex> l(lockMapMutex);
        auto it = lockMap.find(std::pair(volume, path));
        if (it == lockMap.end()) return;
        entry = it->second;
    }
    releaseOrAbort(ctx, [&] {
        if (readLock) {
            entry->mutex.RUnlock();
        } else {
            entry->mutex.Unlock();
        }
    });

    std::unique_lock<std::shared_mutex> l(lockMapMutex);
    auto it = lockMap.find(std::pair(volume, path));
    if (it == lockMap.end() || it->second != entry) return;  // dropped by ForceUnlock meanwhile
    if (entry->ref == 0) {
        logger::LogIf(ctx, errZeroReference);
        return;
    }
    if (--entry->ref == 0) lockMap.erase(it);
}

bool nsLockMap::Lock(std::string_view volume, std::string_view path, std::string_view opsID, Duration timeout,
                     std::source_location loc) {
    return lock(Context::Background(), volume, path, getSource(loc), opsID, false, timeout);
}

bool nsLockMap::RLock(std::string_view volume, std::string_view path, std::string_view opsID, Duration timeout,
                      std::source_location loc) {
    return lock(Context::Background(), volume, path, getSource(loc), opsID, true, timeout);
}

void nsLockMap::Unlock(std::string_view volume, std::string_view path, std::string_view /*opsID*/) {
    unlock(Context::Background(), volume, path, false);
}

void nsLockMap::RUnlock(std::string_view volume, std::string_view path, std::string_view /*opsID*/) {
    unlock(Context::Background(), volume, path, true);
}

void nsLockMap::ForceUnlock(std::string_view volume, std::string_view path) {
    std::unique_lock<std::shared_mutex> l(lockMapMutex);
    if (isDistXL) {
        lokra::NewDRWMutex(Context::Background(), pathJoin(volume, path), coordinator_)->ForceUnlock();
    }
    if (auto it = lockMap.find(std::pair(volume, path)); it != lockMap.end()) lockMap.erase(it);
}

// ---- process-wide instances -----------------------------------------------------------

namespace {

std::atomic<std::shared_ptr<nsLockMap>>& processMap() {
    static std::atomic<std::shared_ptr<nsLockMap>> m;
    return m;
}

std::atomic<std::shared_ptr<const lokra::Lokra>>& processCoordinator() {
    static std::atomic<std::shared_ptr<const lokra::Lokra>> c;
    return c;
}

}  // namespace

std::shared_ptr<const lokra::Lokra> clusterLockCoordinator() {
    return processCoordinator().load();
}

void setClusterLockCoordinator(std::shared_ptr<const lokra::Lokra> coordinator) {
    processCoordinator().store(std::move(coordinator));
}

std::shared_ptr<nsLockMap> newNSLock(bool isDistXL) {
    return std::make_shared<nsLockMap>(isDistXL, isDistXL ? clusterLockCoordinator() : nullptr);
}

void initNSLock(bool isDistXL) {
    processMap().store(newNSLock(isDistXL));
}

std::shared_ptr<nsLockMap> namespaceLocks() {
    return processMap().load();
}

}  // namespace vorex
