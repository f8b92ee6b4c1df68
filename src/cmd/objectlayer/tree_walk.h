// The tree walk: a sorted walk of a bucket's directory tree that feeds its
// entries into a bounded queue, so that a listing can stop after a page and a
// later listing can go on reading where it stopped.
//
// The walk is a resumable iterator rather than a thread parked on its queue:
// while the queue has room the feeder runs as a task and fills it; when the
// queue is full it waits up to `handOver` (real time) for the reader to take
// an entry and then gives its thread back, to be resumed on the task pool as
// soon as a receiver waits on the empty queue. A walk parked for a page of a
// later request therefore costs memory, never a blocked thread. Readers see
// what a feeder task would give: entries in order, `end` on the last one, and
// the queue closed when the walk is done or its end signal was closed (a
// walk stopped while full closes its queue when a reader next waits on it,
// or is freed with the queue when nobody holds it any more).
//
// Thread safety: startTreeWalk may be called from any thread; each walk is
// driven by its own feeder and talks to its reader only through the queue
// and the end signal. The walk itself is TreeWalkIter (its order and marker
// rules are described there).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/storage/tree_walk_iter.h"

namespace vorex {

using TreeWalkResults = std::shared_ptr<Chan<TreeWalkResult>>;

// The capacity of a walk's result queue: one page.
inline constexpr size_t treeWalkQueueSize = 1000;
// How long a feeder with a full queue keeps its thread for a reader that is
// busy with the page before it parks without one.
inline constexpr Duration treeWalkHandOver = std::chrono::seconds(1);

// Starts a walk of `bucket` below `prefix`, after `marker`, descending into
// sub-directories when `recursive`. Returns its result queue (capacity
// treeWalkQueueSize). The caller owns `endWalk` and closes it to stop the
// walk; the walk closes the queue when it has no more entries or was
// stopped. `endWalk` must not be null. The context is not watched: a parked
// walk outlives the request that started it.
TreeWalkResults startTreeWalk(const Context& ctx, const std::string& bucket, const std::string& prefix,
                              const std::string& marker, bool recursive, ListDirFunc listDir,
                              std::shared_ptr<Signal> endWalk, Duration handOver = treeWalkHandOver,
                              Clock& clock = realClock());

}  // namespace vorex
