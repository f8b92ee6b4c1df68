// Target: one destination of bucket events; TargetList: the targets by
// identity, as the notification system holds them.
//
// The list owns nothing beyond the map: targets are made by their kind's
// constructor and closed by whoever removes them.
//
// Thread safety: a TargetList guards itself with a reader/writer lock and may
// be used from any task. A Target says itself whether it is safe to share.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "pkg/event/target_id.h"

namespace vorex::event {

class Target {
public:
    virtual ~Target() = default;
    // Releases the target's connections; its error, or none.
    virtual Error Close() = 0;
    virtual TargetID ID() const = 0;
};

class TargetList {
public:
    // Fails with "target <id> already exists" when a target of the same
    // identity is present, which is kept; otherwise inserts.
    Error Add(std::shared_ptr<Target> target);
    bool Exists(const TargetID& id) const;
    // The identities of all targets, in no fixed order.
    std::vector<TargetID> List() const;

private:
    mutable std::shared_mutex mu_;
    std::map<TargetID, std::shared_ptr<Target>> targets_;  // guarded by mu_
};

// An empty list.
std::shared_ptr<TargetList> NewTargetList();

}  // namespace vorex::event
