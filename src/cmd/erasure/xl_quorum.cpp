#include "cmd/erasure/xl_quorum.h"

#include "base/sync.h"
#include "base/task.h"
#include "cmd/logger/logger.h"
#include "cmd/util/utils.h"

namespace vorex {

ReducedErr reduceErrs(const std::vector<Error>& errs, const std::vector<Error>& ignoredErrs) {
    // A set has at most 16 drives: a short list of groups beats a table.
    struct group {
        Error err;
        int count;
    };
    std::vector<group> groups;
    groups.reserve(errs.size());
    for (const Error& err : errs) {
        if (err && IsErr(err, ignoredErrs)) continue;
        bool found = false;
        for (auto& g : groups) {
            if (g.err == err) {
                g.count++;
                found = true;
                break;
            }
        }
        if (!found) groups.push_back({err, 1});
    }
    ReducedErr best;
    for (const auto& g : groups) {
        if (g.count > best.count || (g.count == best.count && !g.err)) {
            best.count = g.count;
            best.err = g.err;
        }
    }
    return best;
}

Error reduceQuorumErrs(const Context& /*ctx*/, const std::vector<Error>& errs,
                       const std::vector<Error>& ignoredErrs, int quorum, const Error& quorumErr) {
    auto r = reduceErrs(errs, ignoredErrs);
    if (r.count >= quorum) return r.err;
    return quorumErr;
}

Error reduceReadQuorumErrs(const Context& ctx, const std::vector<Error>& errs,
                           const std::vector<Error>& ignoredErrs, int readQuorum) {
    return reduceQuorumErrs(ctx, errs, ignoredErrs, readQuorum, errReadQuorum);
}

Error reduceWriteQuorumErrs(const Context& ctx, const std::vector<Error>& errs,
                            const std::vector<Error>& ignoredErrs, int writeQuorum) {
    return reduceQuorumErrs(ctx, errs, ignoredErrs, writeQuorum, errWriteQuorum);
}

int diskCount(const StorageDisks& disks) {
    int n = 0;
    for (const auto& d : disks) {
        if (d) n++;
    }
    return n;
}

std::vector<Error> forEachDisk(const StorageDisks& disks, const std::function<Error(size_t, StorageAPI&)>& fn,
                               bool shortCalls) {
    std::vector<Error> errs(disks.size());
    std::vector<size_t> present;
    present.reserve(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (disks[i]) {
            present.push_back(i);
            // A remote drive's call is a round trip: those always go side by side.
            shortCalls = shortCalls && disks[i]->IsLocal();
        } else {
            errs[i] = errDiskNotFound;
        }
    }
    FirstException thrown;
    // This thread takes part: a small call on a local drive costs less than a
    // hand-off to a task, and slots that block still run side by side.
    goEach(
        present.size(),
        [&](size_t k) {
            const size_t i = present[k];
            // A slot whose call threw is never left looking like a success.
            try {
                errs[i] = fn(i, *disks[i]);
            } catch (...) {
                thrown.Capture();
                errs[i] = errUnexpected;
            }
        },
        shortCalls ? TaskPool::kShortCallsInline : Duration::zero());
    thrown.Rethrow();
    return errs;
}

StorageDisks evalDisks(const StorageDisks& disks, const std::vector<Error>& errs) {
    if (disks.size() != errs.size()) {
        logger::LogIf(Context::Background(), Error::New("unexpected disks/errors slice length"));
        return {};
    }
    StorageDisks out(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (!errs[i]) out[i] = disks[i];
    }
    return out;
}

}  // namespace vorex
