// Target: one destination of bucket events; TargetList: the live targets by
// identity, through which the notification system delivers one event to
// several targets at once and removes targets.
//
// The list owns nothing beyond the map: targets are made by their kind's
// constructor and closed through Remove.
//
// Thread safety: a TargetList guards itself with a reader/writer lock and may
// be used from any task; no lock is held while a target's Save or Close runs.
// Every Target may be used by several tasks at once (Send only ever runs in
// the target's own sender task).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/event/event.h"
#include "pkg/event/target_id.h"

namespace vorex::event {

class Target {
public:
    virtual ~Target() = default;
    // Releases the target's connections; its error, or none.
    virtual Error Close() = 0;
    virtual TargetID ID() const = 0;
    // Hands one event to the target: delivered now, or queued.
    virtual Error Save(const Event& e) = 0;
    // Delivers the queued event stored under `key`, then removes it from the
    // queue. Kinds without a queue succeed without doing anything.
    virtual Error Send(const std::string& key) = 0;
};

// The failure of one target in a delivery or a removal.
struct TargetIDErr {
    TargetID ID;
    Error Err;
};

class TargetList {
public:
    // Fails with "target <id> already exists" when a target of the same
    // identity is present, which is kept; otherwise inserts.
    Error Add(std::shared_ptr<Target> target);
    bool Exists(const TargetID& id) const;
    // The identities of all targets, in no fixed order.
    std::vector<TargetID> List() const;

    // Returns at once. Each present target among `ids` gets Save(e) in a task
    // of its own; the queue carries one entry per failed Save and is closed
    // when every Save has returned. Identities not in the list are skipped.
    // The caller must read the queue until it is closed.
    std::shared_ptr<Chan<TargetIDErr>> Send(const Event& e, std::vector<TargetID> ids);
    // As Send with Close in place of Save; after every Close has returned the
    // given identities are deleted from the list, then the queue is closed.
    std::shared_ptr<Chan<TargetIDErr>> Remove(std::vector<TargetID> ids);

private:
    std::shared_ptr<Target> find(const TargetID& id) const;

    mutable std::shared_mutex mu_;
    std::map<TargetID, std::shared_ptr<Target>> targets_;  // guarded by mu_
};

// An empty list.
std::shared_ptr<TargetList> NewTargetList();

}  // namespace vorex::event
