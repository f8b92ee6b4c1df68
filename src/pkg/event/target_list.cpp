#include "pkg/event/target_list.h"

#include <mutex>

#include "base/sync.h"
#include "base/task.h"

namespace vorex::event {

Error TargetList::Add(std::shared_ptr<Target> target) {
    TargetID id = target->ID();
    std::unique_lock lock(mu_);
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

std::shared_ptr<Target> TargetList::find(const TargetID& id) const {
    std::shared_lock lock(mu_);
    auto it = targets_.find(id);
    return it == targets_.end() ? nullptr : it->second;
}

namespace {

using Found = std::vector<std::pair<TargetID, std::shared_ptr<Target>>>;

// Runs op on every found target, one task each, reporting each failure on
// ch; `after` runs once all have returned, then ch is closed.
template <class Op, class After>
void fanOut(const std::shared_ptr<Chan<TargetIDErr>>& ch, Found found, Op op, After after) {
    WaitGroup wg;
    for (auto& [id, t] : found) {
        wg.Go([&ch, &op, id = id, t = t] {
            if (Error err = op(*t)) ch->Send(TargetIDErr{id, err});
        });
    }
    wg.Wait();
    after();
    ch->Close();
}

}  // namespace

std::shared_ptr<Chan<TargetIDErr>> TargetList::Send(const Event& e, std::vector<TargetID> ids) {
    auto ch = MakeChan<TargetIDErr>();
    Found found;
    for (const auto& id : ids) {
        if (auto t = find(id)) found.emplace_back(id, std::move(t));
    }
    // One copy of the event that every delivery reads; the caller's may change.
    go([ch, found = std::move(found), event = Event(e)]() mutable {
        fanOut(ch, std::move(found), [&event](Target& t) { return t.Save(event); }, [] {});
    });
    return ch;
}

std::shared_ptr<Chan<TargetIDErr>> TargetList::Remove(std::vector<TargetID> ids) {
    auto ch = MakeChan<TargetIDErr>();
    Found found;
    for (const auto& id : ids) {
        if (auto t = find(id)) found.emplace_back(id, std::move(t));
    }
    // The list is still there: its caller reads the queue until it closes.
    go([this, ch, found = std::move(found), ids = std::move(ids)]() mutable {
        fanOut(ch, std::move(found), [](Target& t) { return t.Close(); }, [this, &ids] {
            std::unique_lock lock(mu_);
            for (const auto& id : ids) targets_.erase(id);
        });
    });
    return ch;
}

std::shared_ptr<TargetList> NewTargetList() { return std::make_shared<TargetList>(); }

}  // namespace vorex::event
