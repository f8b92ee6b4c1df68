/*
 * Keeps shared targets in a map keyed by their identity; lookups share the lock, while Add takes
 * it alone.
 */
#include "pkg/event/target_list.h"

#include <mutex>

namespace vorex::event {

Error TargetList::Add(std::shared_ptr<Target> target) {
    TargetID id = target->ID();
    std::unique_lock lock(mu_);
    // Check and insert happen under one exclusive lock, so two tasks adding the same identity
    // cannot both succeed.
    if (targets_.contains(id)) return Error::New("target " + id.String() + " already exists");
    targets_.emplace(std::move(id), std::move(target));
    return {};
}

bool TargetList::Exists(const TargetID& id) const {
    std::shared_lock lock(mu_);
    return targets_.contains(id);
}

std::vector<TargetID> TargetList::List() const {
    std::shared_lock lock(mu_);
    std::vector<TargetID> ids;
    ids.reserve(targets_.size());
    for (const auto& [id, t] : targets_) ids.push_back(id);
    return ids;
}

std::shared_ptr<TargetList> NewTargetList() { return std::make_shared<TargetList>(); }

}  // namespace vorex::event
