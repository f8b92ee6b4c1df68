/*
 * Forwards the parking and taking back of single walks to the shared pool core, and hands the
 * core's generic walk out as a result queue.
 */
#include "cmd/objectlayer/tree_walk_pool.h"

namespace vorex {

TreeWalkPool::TreeWalkPool(Duration timeOut, Clock& clock) : core_(timeOut, clock) {}

void TreeWalkPool::Set(const listParams& params, TreeWalkResults resultCh,
                       std::shared_ptr<Signal> endWalkCh) {
    core_.Set(params, std::move(resultCh), std::move(endWalkCh));
}

TreeWalkPool::Released TreeWalkPool::Release(const listParams& params) {
    auto r = core_.Release(params);
    return Released{std::move(r.walk), std::move(r.endWalkCh)};
}

}  // namespace vorex
