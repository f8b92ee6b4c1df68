/*
 * Keeps an in-memory table from resource name to grants and answers lock, release and expiry
 * requests against it. Lock and RLock either add a grant or name the nodes in the way; they never
 * wait for a release. Unlock, RUnlock and maintenance all remove through removeEntry, which drops
 * a resource along with its last grant, so a listed name always means a held lock. Maintenance
 * first collects copies with getLongLivedLocks, then passes those to drop to removeEntryIfExists,
 * and the table may change between the two calls.
 */
#include "cmd/nslock/lock_server.h"

#include <algorithm>
#include <utility>

namespace vorex {

using lokra::LockArgs;
using lokra::LockReply;

// The size test comes first, so an empty list gives false and lri[0] is never read out of range.
bool isWriteLock(const std::vector<lockRequesterInfo>& lri) {
    return lri.size() == 1 && lri[0].Writer;
}

localLocker::localLocker(std::string addr, std::string endpoint, Clock& clock)
    : serviceEndpoint(std::move(endpoint)), serverAddr(std::move(addr)), clock_(clock) {}

lockRequesterInfo localLocker::newGrant(bool writer, const LockArgs& args) const {
    // One clock reading fills both times, so a new grant counts as just examined and is not
    // collected until a full interval has passed.
    Time now = clock_.Now();
    return lockRequesterInfo{writer, args.ServerAddr, args.ServiceEndpoint, args.UID, now, now, args.Source};
}

namespace {

// The nodes whose grants stand in the way of a refused lock, each once.
LockReply refusedBy(const std::vector<lockRequesterInfo>& grants) {
    // Grants from nodes n1, n2, n1 give the holders n1, n2, in grant order.
    LockReply r;
    for (const auto& g : grants) {
        if (std::find(r.holders.begin(), r.holders.end(), g.Node) == r.holders.end()) r.holders.push_back(g.Node);
    }
    return r;
}

}  // namespace

LockReply localLocker::Lock(const LockArgs& args) {
    std::lock_guard<std::mutex> l(mutex);
    auto [it, added] = lockMap.try_emplace(args.Resource);
    // Any existing grant refuses a writer, even one with the same UID: the lock is not re-entrant.
    if (!added) return refusedBy(it->second);
    it->second = {newGrant(true, args)};
    return {true, {}};
}

LockReply localLocker::Unlock(const LockArgs& args) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = lockMap.find(args.Resource);
    if (it == lockMap.end()) {
        return {false, Error::New("Unlock attempted on an unlocked entity: " + args.Resource)};
    }
    if (!isWriteLock(it->second)) {
        return {false, Error::New("Unlock attempted on a read locked entity: " + args.Resource + " (" +
                                  std::to_string(it->second.size()) + " read locks active)")};
    }
    if (!removeEntry(it, args.UID)) {
        return {false, Error::New("Unlock unable to find corresponding lock for uid: " + args.UID)};
    }
    return {true, {}};
}

bool localLocker::removeEntry(lockMapType::iterator it, const std::string& uid) {
    auto& grants = it->second;
    auto g = std::find_if(grants.begin(), grants.end(), [&](const auto& lri) { return lri.UID == uid; });
    if (g == grants.end()) return false;
    // An emptied list left in the map would make Lock refuse the name with no holder to show.
    // Readers may share a UID, and one call removes one grant: A, A, B released by A leaves A, B.
    if (grants.size() == 1) {
        lockMap.erase(it);
    } else {
        grants.erase(g);
    }
    return true;
}

LockReply localLocker::RLock(const LockArgs& args) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = lockMap.find(args.Resource);
    if (it == lockMap.end()) {
        lockMap[args.Resource] = {newGrant(false, args)};
        return {true, {}};
    }
    if (isWriteLock(it->second)) return refusedBy(it->second);
    it->second.push_back(newGrant(false, args));
    return {true, {}};
}

LockReply localLocker::RUnlock(const LockArgs& args) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = lockMap.find(args.Resource);
    if (it == lockMap.end()) {
        return {false, Error::New("RUnlock attempted on an unlocked entity: " + args.Resource)};
    }
    if (isWriteLock(it->second)) {
        return {false, Error::New("RUnlock attempted on a write locked entity: " + args.Resource)};
    }
    if (!removeEntry(it, args.UID)) {
        return {false, Error::New("RUnlock unable to find corresponding read lock for uid: " + args.UID)};
    }
    return {true, {}};
}

LockReply localLocker::ForceUnlock(const LockArgs& args) {
    std::lock_guard<std::mutex> l(mutex);
    if (!args.UID.empty()) {
        return {false, Error::New("ForceUnlock called with non-empty UID: " + args.UID)};
    }
    // Erasing an absent name does nothing, so the reply is true either way.
    lockMap.erase(args.Resource);
    return {true, {}};
}

bool localLocker::Expired(const LockArgs& args) const {
    std::lock_guard<std::mutex> l(mutex);
    auto it = lockMap.find(args.Resource);
    if (it == lockMap.end()) return true;
    return std::none_of(it->second.begin(), it->second.end(),
                        [&](const auto& lri) { return lri.UID == args.UID; });
}

lockMapType localLocker::DupLockMap() const {
    std::lock_guard<std::mutex> l(mutex);
    return lockMap;
}

std::vector<nameLockRequesterInfoPair> localLocker::getLongLivedLocks(Duration interval) {
    std::lock_guard<std::mutex> l(mutex);
    std::vector<nameLockRequesterInfoPair> rslt;
    Time now = clock_.Now();
    for (auto& [name, grants] : lockMap) {
        for (auto& lri : grants) {
            // With an interval of 2 minutes, a grant examined 120 seconds ago is collected and one
            // examined 119 seconds ago is not.
            if (now.Sub(lri.TimeLastCheck) >= interval) {
                rslt.push_back({name, lri});
                lri.TimeLastCheck = now;
            }
        }
    }
    return rslt;
}

void localLocker::removeEntryIfExists(const nameLockRequesterInfoPair& nlrip) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = lockMap.find(nlrip.name);
    // A false result means the holder released the grant after it was collected, which leaves
    // nothing to do.
    if (it != lockMap.end()) (void)removeEntry(it, nlrip.lri.UID);
}

}  // namespace vorex
