// Namespace locks: read (shared) and write (exclusive) locks on a name
// (volume, path), waited for at most a self-tuning time (dynamicTimeout).
// Every object-layer operation that must not interleave with another on the
// same bucket, object, upload or meta file takes one first.
//
// nsLockMap hands out lock instances (RWLocker). In distributed mode an
// instance is a cluster-wide quorum lock (lokra::DRWMutex) on the name
// pathJoin(volume, path), so (b, "o/x") and (b/o, "x") are one lock there;
// otherwise it is a local timed mutex (pelta::LRWMutex) in the map's
// reference-counted table, keyed by the two strings exactly as given.
//
// Locks are not re-entrant. An instance is for one lock at a time: take,
// then release; callers make a new instance per operation. Releasing a lock
// that is not held is a programming error: it is logged and aborts the
// operation with CriticalError (the table is left as it was).
//
// Thread safety: a map is shared by all tasks. The local table is split in
// shards by the name's hash; a shard's `lockMapMutex` guards its table, its
// entries' counts and their mutexes, and is held only for look-ups, count
// changes and single tries and releases of an entry's mutex (a waiting lock
// takes it for each try), never while waiting for a lock; ForceUnlock in distributed mode holds the name's shard
// across its releases to the lock servers. An instance belongs to one
// operation at a time.
//
// An entry whose count drops to 0 may stay in its shard's table for a while,
// free and marked idle, so that the next lock of a busy name finds it in
// place; a shard keeps at most a few idle entries and drops the oldest first.
// An idle entry holds no lock and counts as absent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/short_mutex.h"
#include "base/time.h"
#include "cmd/util/dynamic_timeout.h"
#include "lokra/lokra.h"
#include "pelta/lock_source.h"
#include "pelta/lrwmutex.h"

namespace vorex {

// A lock wait that ran out of time, as the callers outside the lock map
// report it (the instances themselves report the kind OperationTimedOut).
inline const Error errOperationTimedOut = Error::New("Operation timed out");

// The lock source of the code that asked for a lock: "[file:line:function()]"
// with the function's qualified name less the server's own "vorex::".
// Defaulted at the asking call, so it names the caller of GetLock and kin.
inline pelta::LockSource getSource(std::source_location loc = std::source_location::current()) {
    return pelta::LockSource::At(loc, "vorex::");
}

// A lock instance as callers hold it.
class RWLocker {
public:
    virtual ~RWLocker() = default;
    // Take the write (read) lock, waiting at most timeout.Timeout() as read
    // at the start. On time-out: OperationTimedOut with the instance's path
    // (the volume is not part of it), and nothing is left held. The outcome
    // goes into the time-out's log. A distributed wait that gives up because
    // too few lock servers answer (lokra::DRWMutex::LostQuorum) returns
    // InsufficientWriteQuorum (InsufficientReadQuorum for a read lock) and
    // logs nothing.
    virtual Error GetLock(dynamicTimeout& timeout, std::source_location loc = std::source_location::current()) = 0;
    virtual Error GetRLock(dynamicTimeout& timeout, std::source_location loc = std::source_location::current()) = 0;
    virtual void RUnlock() = 0;
    virtual void Unlock() = 0;
};

// The key of the local table; equal when both strings are equal byte for byte.
// `hash` is the table's hash of the two, kept so that a reused entry goes
// back into the table without hashing the name again.
struct nsParam {
    std::string volume;
    std::string path;
    size_t hash = 0;
};

// One entry of the local table: the mutex and the number of instances that
// hold it or wait for it.
// Its mutex gets no caller context: entries are reused across names and
// lock waits never consult a context. It is guarded by its shard's mutex, so
// the first try and the release run inside the table's section with no
// mutex of their own.
struct nsLock {
    nsLock(Clock& clock, ShortMutex& shardMutex) : mutex(Context(), clock, &shardMutex) {}
    pelta::LRWMutex mutex;
    uint64_t ref = 0;  // guarded by the map's lockMapMutex
    // Guarded by the map's lockMapMutex: the entry's place in its shard's
    // ring of idle entries, -1 while it is in use.
    int idleSlot = -1;
};

class nsLockMap {
public:
    // A distributed map needs the coordinator of the cluster's lock servers;
    // a local one ignores it. `clock` times lock waits and must outlive the map.
    explicit nsLockMap(bool isDistXL, std::shared_ptr<const lokra::Lokra> coordinator = nullptr,
                       Clock& clock = realClock());
    nsLockMap(const nsLockMap&) = delete;
    nsLockMap& operator=(const nsLockMap&) = delete;

    const bool isDistXL;

    // A fresh instance with a new operation identifier; nothing enters the
    // table before a lock is asked for. Never fails. The instance refers to
    // this map, which must outlive it.
    std::unique_ptr<RWLocker> NewNSLock(const Context& ctx, std::string_view volume, std::string_view path);

    // The local lock and unlock steps under a background context, without
    // time-out bookkeeping. Lock and RLock return true when taken.
    bool Lock(std::string_view volume, std::string_view path, std::string_view opsID, Duration timeout,
              std::source_location loc = std::source_location::current());
    bool RLock(std::string_view volume, std::string_view path, std::string_view opsID, Duration timeout,
               std::source_location loc = std::source_location::current());
    // The operation identifier is not consulted; a name absent from the
    // table is ignored.
    void Unlock(std::string_view volume, std::string_view path, std::string_view opsID);
    void RUnlock(std::string_view volume, std::string_view path, std::string_view opsID);
    // Drops the lock whoever holds it: in distributed mode every lock server
    // is told to drop the name; in both modes the table entry goes, its mutex
    // untouched.
    void ForceUnlock(std::string_view volume, std::string_view path);

private:
    friend class localLockInstance;
    friend class distLockInstance;
    friend struct NSLockMapTestPeer;

    // A name with its hash, computed once per instance and used for the
    // shard and the table look-ups of both lock and unlock.
    struct nameKey {
        std::string_view volume;
        std::string_view path;
        size_t hash;
    };

    // Names come from outside, so the table's hash is seeded per map; it
    // reads eight bytes at a time.
    struct paramHash {
        using is_transparent = void;
        paramHash() : seed(0) {}
        explicit paramHash(uint64_t s) : seed(s) {}
        uint64_t seed;
        size_t operator()(const nsParam& p) const { return p.hash; }
        size_t operator()(const nameKey& k) const { return k.hash; }
        size_t hash(std::string_view volume, std::string_view path) const;
    };
    struct paramEqual {
        using is_transparent = void;
        using view = std::pair<std::string_view, std::string_view>;
        static view v(const nsParam& p) { return {p.volume, p.path}; }
        static view v(const nameKey& k) { return {k.volume, k.path}; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return v(a) == v(b);
        }
    };

    nameKey key(std::string_view volume, std::string_view path) const {
        return nameKey{volume, path, hasher_.hash(volume, path)};
    }

    using table = std::unordered_map<nsParam, std::shared_ptr<nsLock>, paramHash, paramEqual>;
    // Unused entries kept per shard for reuse, so that a new name allocates nothing.
    static constexpr size_t maxSpareEntries = 8;
    // Free entries left in place per shard, so that a name locked again soon
    // neither leaves nor re-enters the table.
    static constexpr size_t maxIdleEntries = 16;
    static constexpr size_t shardCount = 16;

    struct alignas(64) shard {
        // Its sections are short: a look-up, a count change, an entry's
        // mutex tried or released, at most an allocation for a new name; the
        // one long holder is a distributed ForceUnlock (see above), whose
        // waiters nap.
        ShortMutex lockMapMutex;
        // Guarded by lockMapMutex; an entry is present while its ref >= 1,
        // and for a while after as an idle entry. Entries are shared so that
        // a waiter's mutex outlives a ForceUnlock.
        table lockMap;
        std::vector<table::node_type> spare;
        // The idle entries (null: an empty place); the next one made idle
        // takes place `nextIdle` and drops the one found there.
        std::array<table::value_type*, maxIdleEntries> idle{};
        size_t nextIdle = 0;
        // The entry found or made last, tried before the table: a lock and
        // its release usually follow each other on a shard. Only an insertion
        // can move the table's nodes, and it sets this anew.
        table::iterator last;
        bool hasLast = false;
        // Guarded by lockMapMutex: counts the changes that may invalidate an
        // iterator into the table (every removal, every insertion that
        // rehashed), so an iterator kept with the count it was found at is
        // known good while the count stays.
        uint64_t generation = 0;
    };
    // An instance's entry as its last lock found it, so that its release and
    // its next lock skip the look-up while the shard's generation stands.
    struct entryHint {
        table::iterator it;
        uint64_t generation = 0;
        bool set = false;
    };

    // When the first try finds the lock taken, *waitStart is set to the time
    // the wait began (the clock is read only then).
    // `hint`, when given, is tried before the table and left pointing at the
    // name's entry.
    bool lock(const Context& ctx, const nameKey& name, const pelta::LockSource& source, std::string_view opsID,
              bool readLock, Duration timeout, std::optional<Time>* waitStart = nullptr, entryHint* hint = nullptr);
    void unlock(const Context& ctx, const nameKey& name, bool readLock, entryHint* hint = nullptr);
    // The high bits choose the shard; the table buckets use the value modulo a prime.
    shard& shardOf(const nameKey& name) { return shards_[(name.hash >> 58) % shardCount]; }

    // Under the shard's lockMapMutex: the name's entry, or the table's end.
    table::iterator findEntry(shard& sh, const nameKey& name, entryHint* hint = nullptr);
    // Under the shard's lockMapMutex: the entry of the name, made, reused
    // or woken from idle when absent, with its count raised.
    table::iterator acquireEntry(shard& sh, const nameKey& name, entryHint* hint);
    // Under the shard's lockMapMutex: an entry whose count reached 0 and
    // whose mutex is free turns idle, dropping the oldest idle entry when
    // the ring is full.
    void idleEntry(shard& sh, table::iterator it);
    // Under the shard's lockMapMutex: takes an entry out of the table (out of
    // the idle ring first when it is there).
    void retireEntry(shard& sh, table::iterator it);

    const std::shared_ptr<const lokra::Lokra> coordinator_;
    Clock& clock_;
    const paramHash hasher_;
    std::array<shard, shardCount> shards_;
};

// A new map; in distributed mode its instances use clusterLockCoordinator().
std::shared_ptr<nsLockMap> newNSLock(bool isDistXL);
// Makes the process-wide map `namespaceLocks`; called once by server
// start-up, after the distributed lock coordinator exists.
void initNSLock(bool isDistXL);
// The process-wide map; null before initNSLock.
std::shared_ptr<nsLockMap> namespaceLocks();

// The process-wide coordinator of the cluster's lock servers (distributed
// mode only; null otherwise). Set once by server start-up.
std::shared_ptr<const lokra::Lokra> clusterLockCoordinator();
void setClusterLockCoordinator(std::shared_ptr<const lokra::Lokra> coordinator);

}  // namespace vorex
