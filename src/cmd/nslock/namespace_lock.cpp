#include "cmd/nslock/namespace_lock.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/random.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"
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
        : ctx_(ctx),
          ns_(ns),
          volume_(volume),
          path_(path),
          opsID_(std::move(opsID)),
          hash_(ns->key(volume_, path_).hash) {}

    Error GetLock(dynamicTimeout& timeout, std::source_location loc) override { return get(timeout, loc, false); }
    Error GetRLock(dynamicTimeout& timeout, std::source_location loc) override { return get(timeout, loc, true); }
    void Unlock() override { ns_->unlock(ctx_, name(), false, &hint_); }
    void RUnlock() override { ns_->unlock(ctx_, name(), true, &hint_); }

private:
    nsLockMap::nameKey name() const { return {volume_, path_, hash_}; }

    Error get(dynamicTimeout& timeout, const std::source_location& loc, bool readLock) {
        pelta::LockSource source = getSource(loc);
        // A lock granted at the first try is logged as granted at once: the
        // clock is read only when there is a wait to time.
        std::optional<Time> waitStart;
        if (!ns_->lock(ctx_, name(), source, opsID_, readLock, timeout.Timeout(), &waitStart, &hint_)) {
            timeout.LogFailure();
            return OperationTimedOut(path_);
        }
        timeout.LogSuccess(waitStart ? ns_->clock_.Now().Sub(*waitStart) : Duration::zero());
        return {};
    }

    const Context ctx_;
    nsLockMap* const ns_;
    const std::string volume_;
    const std::string path_;
    const std::string opsID_;
    const size_t hash_;
    nsLockMap::entryHint hint_;  // guarded by the shard's lockMapMutex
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
        // Too few lock servers answer: the quorum error the erasure layer
        // gives for too few drives, and no entry in the time-outs' log, which
        // tunes to contention.
        if (!ok && rwMutex_->LostQuorum()) {
            if (readLock) return InsufficientReadQuorum();
            return InsufficientWriteQuorum();
        }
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

namespace {

__extension__ using uint128 = unsigned __int128;

uint64_t mix(uint64_t a, uint64_t b) {
    uint128 r = static_cast<uint128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t read8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint64_t read4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Sixteen bytes per multiply, the last ones read overlapping: short names
// cost two or three multiplications.
uint64_t hashBytes(std::string_view s, uint64_t seed) {
    constexpr uint64_t k1 = 0xa0761d6478bd642fULL;
    constexpr uint64_t k2 = 0xe7037ed1a0b428dbULL;
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t a = 0, b = 0;
    if (n <= 16) {
        if (n >= 8) {
            a = read8(p);
            b = read8(p + n - 8);
        } else if (n >= 4) {
            a = read4(p);
            b = read4(p + n - 4);
        } else if (n > 0) {
            a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) |
                static_cast<uint8_t>(p[n - 1]);
        }
    } else {
        size_t i = n;
        for (; i > 16; i -= 16, p += 16) seed = mix(read8(p) ^ k1, read8(p + 8) ^ seed);
        a = read8(p + i - 16);
        b = read8(p + i - 8);
    }
    return mix(k2 ^ n, mix(a ^ k1, b ^ seed));
}

// Equality of two names' bytes, eight at a time with the last ones read
// overlapping: names are short, and a library call per compare costs more
// than the compare.
bool sameBytes(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (read8(p + i) != read8(q + i)) return false;
        }
        return read8(p + n - 8) == read8(q + n - 8);
    }
    if (n >= 4) return read4(p) == read4(q) && read4(p + n - 4) == read4(q + n - 4);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}

}  // namespace

size_t nsLockMap::paramHash::hash(std::string_view volume, std::string_view path) const {
    return static_cast<size_t>(hashBytes(path, hashBytes(volume, seed)));
}

nsLockMap::nsLockMap(bool isDistXL, std::shared_ptr<const lokra::Lokra> coordinator, Clock& clock)
    : isDistXL(isDistXL),
      coordinator_(std::move(coordinator)),
      clock_(clock),
      hasher_(JitterUint64()) {
    if (isDistXL && !coordinator_) {
        throw CriticalError(Error::New("distributed namespace locks need the lock coordinator"));
    }
    for (auto& sh : shards_) sh.lockMap = table(0, hasher_);
}

std::unique_ptr<RWLocker> nsLockMap::NewNSLock(const Context& ctx, std::string_view volume, std::string_view path) {
    std::string opsID = mustGetUUID();
    if (isDistXL) {
        return std::make_unique<distLockInstance>(ctx, clock_, lokra::NewDRWMutex(ctx, pathJoin(volume, path), coordinator_),
                                                  volume, path, std::move(opsID));
    }
    return std::make_unique<localLockInstance>(ctx, this, volume, path, std::move(opsID));
}

nsLockMap::table::iterator nsLockMap::findEntry(shard& sh, const nameKey& name, entryHint* hint) {
    // No removal and no rehash since the hint was taken: the node it points
    // at is still in the table under the same key.
    if (hint != nullptr && hint->set && hint->generation == sh.generation) return hint->it;
    if (sh.hasLast) {
        const nsParam& k = sh.last->first;
        if (k.hash == name.hash && sameBytes(k.path, name.path) && sameBytes(k.volume, name.volume)) return sh.last;
    }
    auto it = sh.lockMap.find(name);
    if (it != sh.lockMap.end()) {
        sh.last = it;
        sh.hasLast = true;
    }
    return it;
}

nsLockMap::table::iterator nsLockMap::acquireEntry(shard& sh, const nameKey& name, entryHint* hint) {
    auto it = findEntry(sh, name, hint);
    if (it == sh.lockMap.end()) {
        const size_t buckets = sh.lockMap.bucket_count();
        if (sh.spare.empty()) {
            it = sh.lockMap
                     .emplace(nsParam{std::string(name.volume), std::string(name.path), name.hash},
                              std::make_shared<nsLock>(clock_, sh.lockMapMutex))
                     .first;
        } else {
            auto node = std::move(sh.spare.back());
            sh.spare.pop_back();
            node.key().volume.assign(name.volume);
            node.key().path.assign(name.path);
            node.key().hash = name.hash;
            it = sh.lockMap.insert(std::move(node)).position;
        }
        if (sh.lockMap.bucket_count() != buckets) ++sh.generation;
        sh.last = it;
        sh.hasLast = true;
    } else if (it->second->idleSlot >= 0) {
        sh.idle[static_cast<size_t>(it->second->idleSlot)] = nullptr;
        it->second->idleSlot = -1;
    }
    ++it->second->ref;
    if (hint != nullptr) *hint = entryHint{it, sh.generation, true};
    return it;
}

void nsLockMap::idleEntry(shard& sh, table::iterator it) {
    // A waiter that gave up on a dropped name may still refer to the entry:
    // only an entry nobody else knows can wait in place.
    if (it->second.use_count() != 1) {
        retireEntry(sh, it);
        return;
    }
    const size_t slot = sh.nextIdle;
    sh.nextIdle = (slot + 1) % maxIdleEntries;
    if (table::value_type* oldest = sh.idle[slot]) {
        auto old = sh.lockMap.find(nameKey{oldest->first.volume, oldest->first.path, oldest->first.hash});
        if (old != sh.lockMap.end()) retireEntry(sh, old);
    }
    sh.idle[slot] = &*it;
    it->second->idleSlot = static_cast<int>(slot);
}

void nsLockMap::retireEntry(shard& sh, table::iterator it) {
    if (it->second->idleSlot >= 0) {
        sh.idle[static_cast<size_t>(it->second->idleSlot)] = nullptr;
        it->second->idleSlot = -1;
    }
    if (sh.hasLast && sh.last == it) sh.hasLast = false;
    ++sh.generation;
    auto node = sh.lockMap.extract(it);
    // Kept for the next name only when nobody else still refers to it.
    if (sh.spare.size() < maxSpareEntries && node.mapped().use_count() == 1) {
        node.mapped()->mutex.ForceUnlockHeld();
        sh.spare.push_back(std::move(node));
    }
}

bool nsLockMap::lock(const Context& /*ctx*/, const nameKey& name, const pelta::LockSource& source,
                     std::string_view opsID, bool readLock, Duration timeout, std::optional<Time>* waitStart,
                     entryHint* hint) {
    shard& sh = shardOf(name);
    std::shared_ptr<nsLock> entry;
    {
        // The first try never waits, so it runs in the table's section: an
        // uncontended lock is one pass over the table.
        std::lock_guard<ShortMutex> l(sh.lockMapMutex);
        auto it = acquireEntry(sh, name, hint);
        nsLock& e = *it->second;
        if (readLock ? e.mutex.TryRLockHeld(opsID, source) : e.mutex.TryLockHeld(opsID, source)) return true;
        if (timeout > Duration::zero()) {
            entry = it->second;
        } else if (--e.ref == 0) {
            e.mutex.ForceUnlockHeld();  // held by nobody counted (a count forced to 0)
            idleEntry(sh, it);
        }
    }
    if (!entry) return false;

    // Waiting happens outside the table lock; the count keeps the entry in
    // the table and the shared handle keeps its mutex alive should
    // ForceUnlock drop the entry meanwhile. The wait is timed from the end of
    // the first try, as every lock wait is.
    if (waitStart) *waitStart = clock_.Now();
    bool locked = readLock ? entry->mutex.GetRLock(opsID, source, timeout)
                           : entry->mutex.GetLock(opsID, source, timeout);
    if (locked) return true;

    std::lock_guard<ShortMutex> l(sh.lockMapMutex);
    auto it = findEntry(sh, name);
    // Only this entry's count is ours to take back: after a ForceUnlock the
    // name may be absent or belong to a newer entry.
    if (it != sh.lockMap.end() && it->second == entry && --entry->ref == 0) {
        entry.reset();
        // Nobody holds it, so its mutex is free (a count forced to 0 aside).
        it->second->mutex.ForceUnlockHeld();
        idleEntry(sh, it);
    }
    return false;
}

void nsLockMap::unlock(const Context& ctx, const nameKey& name, bool readLock, entryHint* hint) {
    // Look-up, release and count change in one short section: releasing the
    // mutex never waits, and one pass over the table halves the cost of an
    // uncontended lock.
    shard& sh = shardOf(name);
    Error misuse;
    {
        std::lock_guard<ShortMutex> l(sh.lockMapMutex);
        auto it = findEntry(sh, name, hint);
        if (it == sh.lockMap.end() || it->second->idleSlot >= 0) return;
        nsLock& entry = *it->second;
        if (!(readLock ? entry.mutex.TryRUnlockHeld() : entry.mutex.TryUnlockHeld())) {
            misuse = readLock ? pelta::errRUnlockWithoutRLock : pelta::errUnlockWithoutLock;
        } else if (entry.ref == 0) {
            misuse = errZeroReference;
        } else if (--entry.ref == 0) {
            idleEntry(sh, it);
        }
    }
    if (misuse == errZeroReference) {
        logger::LogIf(ctx, errZeroReference);
    } else if (misuse) {
        logger::LogIf(ctx, misuse);
        throw CriticalError(misuse);
    }
}

bool nsLockMap::Lock(std::string_view volume, std::string_view path, std::string_view opsID, Duration timeout,
                     std::source_location loc) {
    return lock(Context::Background(), key(volume, path), getSource(loc), opsID, false, timeout);
}

bool nsLockMap::RLock(std::string_view volume, std::string_view path, std::string_view opsID, Duration timeout,
                      std::source_location loc) {
    return lock(Context::Background(), key(volume, path), getSource(loc), opsID, true, timeout);
}

void nsLockMap::Unlock(std::string_view volume, std::string_view path, std::string_view /*opsID*/) {
    unlock(Context::Background(), key(volume, path), false);
}

void nsLockMap::RUnlock(std::string_view volume, std::string_view path, std::string_view /*opsID*/) {
    unlock(Context::Background(), key(volume, path), true);
}

void nsLockMap::ForceUnlock(std::string_view volume, std::string_view path) {
    const nameKey name = key(volume, path);
    shard& sh = shardOf(name);
    std::lock_guard<ShortMutex> l(sh.lockMapMutex);
    if (isDistXL) {
        lokra::NewDRWMutex(Context::Background(), pathJoin(volume, path), coordinator_)->ForceUnlock();
    }
    if (auto it = findEntry(sh, name); it != sh.lockMap.end()) {
        if (it->second->idleSlot >= 0) sh.idle[static_cast<size_t>(it->second->idleSlot)] = nullptr;
        sh.hasLast = false;
        ++sh.generation;
        sh.lockMap.erase(it);
    }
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
