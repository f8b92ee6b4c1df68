// localLocker: the lock table of this node as one of the cluster's lock
// servers. It records every grant it handed out for a lock name (who asked,
// from which node, when) and serves the NetLocker operations of the
// distributed mutex, called in process by this node and through the lock REST
// server by the others.
//
// Invariants of the table: a listed resource has at least one grant; a
// write-locked resource has exactly one grant, a writer; a read-locked one
// only readers (several may carry the same UID).
//
// Thread safety: shared by every task; every operation, the report copy and
// the expiry question run entirely under the one `mutex` and make no call
// while holding it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "lokra/net_locker.h"

namespace vorex {

// One grant of the table.
struct lockRequesterInfo {
    bool Writer = false;          // write grant when true
    std::string Node;             // host:port of the requesting node's own lock server
    std::string ServiceEndpoint;  // that node's lock service path
    std::string UID;              // the holder's identity
    Time Timestamp;               // when the grant was made
    Time TimeLastCheck;           // when maintenance last examined it
    std::string Source;           // the asking code

    bool operator==(const lockRequesterInfo&) const = default;
};

// Resource name to its grants, in grant order.
using lockMapType = std::map<std::string, std::vector<lockRequesterInfo>>;

// One unit of maintenance work: a resource and a copy of one of its grants.
struct nameLockRequesterInfoPair {
    std::string name;
    lockRequesterInfo lri;
};

class localLocker final : public lokra::NetLocker {
public:
    // `clock` gives the grant times; it must outlive the table.
    localLocker(std::string serverAddr, std::string serviceEndpoint, Clock& clock = realClock());

    // Replies are false without error for refusals; release misuses are false
    // with an error naming the resource or UID, and change nothing.
    lokra::LockReply ForceUnlock(const lokra::LockArgs& args) override;
    lokra::LockReply Lock(const lokra::LockArgs& args) override;
    lokra::LockReply RLock(const lokra::LockArgs& args) override;
    lokra::LockReply RUnlock(const lokra::LockArgs& args) override;
    std::string ServerAddr() const override { return serverAddr; }
    std::string ServiceEndpoint() const override { return serviceEndpoint; }
    lokra::LockReply Unlock(const lokra::LockArgs& args) override;

    // The expiry question of another node's maintenance: true unless
    // args.Resource is listed and one of its grants carries args.UID.
    bool Expired(const lokra::LockArgs& args) const;

    // A copy of the whole table, for the lock reports.
    lockMapType DupLockMap() const;

    // Maintenance's collection step: every grant last examined at least
    // `interval` ago, as it was, with its TimeLastCheck in the table moved
    // to now.
    std::vector<nameLockRequesterInfoPair> getLongLivedLocks(Duration interval);
    // Maintenance's removal step: the pair's grant, when its resource is
    // still listed and still holds a grant with that UID.
    void removeEntryIfExists(const nameLockRequesterInfoPair& nlrip);

    Clock& clock() const { return clock_; }

    const std::string serviceEndpoint;
    const std::string serverAddr;

private:
    // Under mutex: removes the first grant with `uid` from the resource's
    // list `it` (the resource goes when it was its only grant). False when
    // none carries it.
    bool removeEntry(lockMapType::iterator it, const std::string& uid);
    lockRequesterInfo newGrant(bool writer, const lokra::LockArgs& args) const;

    Clock& clock_;
    mutable std::mutex mutex;
    lockMapType lockMap;  // guarded by mutex
};

// A resource is write-locked when its one grant is a writer.
bool isWriteLock(const std::vector<lockRequesterInfo>& lri);

}  // namespace vorex
