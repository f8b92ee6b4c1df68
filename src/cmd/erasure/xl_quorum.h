// Reduction of per-drive results to one answer under a read or write quorum.
//
// Every operation of an erasure set asks all drives of the set and gets one
// error per drive slot (empty = success). The reductions count equal errors
// (by identity), skip the ignored ones, and let success win every tie, so
// that success needs a quorum of successful drives that outnumbers every
// single kind of failure.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/erasure/xl_errors.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

// The drive slots of a set, in the set's (or the object's shard) order; an
// empty slot is a drive that is offline or was dropped by an earlier step.
using StorageDisks = std::vector<std::shared_ptr<StorageAPI>>;

// Ignored by the reductions of object writes, metadata writes and the
// existence test: the offline drives, then a drive that refuses access.
inline const std::vector<Error> objectIgnoredErrors = {errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk,
                                                       errDiskAccessDenied};

struct ReducedErr {
    int count = 0;
    Error err;  // empty = success
};
// The most frequent error outside `ignoredErrs` and how often it occurs;
// success wins ties, and with everything ignored the count is 0.
ReducedErr reduceErrs(const std::vector<Error>& errs, const std::vector<Error>& ignoredErrs);

// The most frequent error (or success) when it occurs at least `quorum`
// times; otherwise `quorumErr`.
[[nodiscard]] Error reduceQuorumErrs(const Context& ctx, const std::vector<Error>& errs,
                                     const std::vector<Error>& ignoredErrs, int quorum, const Error& quorumErr);
// reduceQuorumErrs with errReadQuorum.
[[nodiscard]] Error reduceReadQuorumErrs(const Context& ctx, const std::vector<Error>& errs,
                                         const std::vector<Error>& ignoredErrs, int readQuorum);
// reduceQuorumErrs with errWriteQuorum.
[[nodiscard]] Error reduceWriteQuorumErrs(const Context& ctx, const std::vector<Error>& errs,
                                          const std::vector<Error>& ignoredErrs, int writeQuorum);

// The number of present drives.
int diskCount(const StorageDisks& disks);

// A copy of the slots with every slot whose error is set emptied. Lists of
// different lengths are a caller's fault: logged, and nothing is returned.
StorageDisks evalDisks(const StorageDisks& disks, const std::vector<Error>& errs);

// One parallel drive step: `fn` runs for every present slot and its result
// goes into that slot; an absent slot gets errDiskNotFound. The caller's
// thread runs the first present slot and every slot no pool thread has taken
// by then (goEach), so the slots run side by side where they block. Returns
// once every slot has ended; a throw is rethrown then. `fn` must touch only
// its own slot's data. With `shortCalls` (a small read, no slot waiting for
// another) and every present drive local, the caller runs the slots one after
// the other unless they overrun TaskPool::kShortCallsInline.
std::vector<Error> forEachDisk(const StorageDisks& disks,
                               const std::function<Error(size_t, StorageAPI&)>& fn, bool shortCalls = false);

}  // namespace vorex
