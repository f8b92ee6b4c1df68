/*
 * Starts a tree walk by joining a resumable iterator to a bounded queue through a parking feeder,
 * and hands the queue to the caller.
 */
#include "cmd/objectlayer/tree_walk.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/parking_feeder.h"

namespace vorex {

TreeWalkResults startTreeWalk(const Context& ctx, const std::string& bucket, const std::string& prefix,
                              const std::string& marker, bool recursive, ListDirFunc listDir,
                              std::shared_ptr<Signal> endWalk, Duration handOver, Clock& clock) {
    (void)ctx;
    auto ch = MakeChan<TreeWalkResult>(treeWalkQueueSize);
    auto iter = std::make_shared<TreeWalkIter>(bucket, prefix, marker, recursive);
    ParkingFeederOptions<TreeWalkResult> o;
    // The closure shares ownership of the iterator, which keeps the walk's position between calls
    // after this function has returned.
    o.next = [iter, listDir = std::move(listDir)] { return iter->Next(listDir); };
    o.end = std::move(endWalk);
    o.handOver = handOver;
    o.clock = &clock;
    StartParkingFeeder(ch, std::move(o));
    return ch;
}

}  // namespace vorex
