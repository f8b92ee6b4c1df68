// The usage crawler of the local drive and the recursive walk under it.
#include "base/strings.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/posix.h"

namespace vorex {

Error walk(const Context& ctx, const std::string& path,
           const std::function<Error(const Context&, const std::string&)>& visit, FSSyscalls& sys) {
    if (auto err = visit(ctx, path)) return err == errSkipDir ? Error{} : err;
    if (!HasSuffix(path, "/")) return {};
    auto entries = readDir(path, sys);
    // A directory that cannot be listed is visited once more instead: the
    // visit function decides whether that ends the walk.
    if (!entries.ok()) {
        Error err = visit(ctx, path);
        return err == errSkipDir ? Error{} : err;
    }
    for (const auto& entry : *entries) {
        if (auto err = walk(ctx, pathJoin(path, entry), visit, sys)) return err;
    }
    return {};
}

void posix::diskUsage() {
    crawlTasks_.Go([this] { usagePass(true); });
}

void posix::crawlThrottle() {
    if (!opts_.httpRequestsInFlight) return;
    for (int i = 0; i < opts_.crawlThrottleMax && opts_.httpRequestsInFlight() > 0; i++) {
        if (!clock_.Sleep(opts_.crawlThrottleSleep, *stopUsageCh)) return;
    }
}

void posix::usagePass(bool first) {
    const Signal* serviceDone = opts_.serviceDone.get();
    uint64_t total = 0;
    Error err = walk(
        Context(), diskPath + "/",
        [&](const Context&, const std::string& p) -> Error {
            crawlThrottle();
            // The first pass also ends with the process; a later one only
            // with the drive, and the wait after it sees the process stop.
            if (stopUsageCh->IsClosed() || (first && serviceDone && serviceDone->IsClosed())) {
                return errWalkAbort;
            }
            auto st = sys_.Stat(p);
            if (!st.ok()) return osErrToFSFileErr(st.err());
            const auto size = static_cast<uint64_t>(st->Size);
            // The first pass shows its progress at once; a later one
            // replaces the total only when it saw everything.
            if (first) {
                totalUsed.fetch_add(size);
            } else {
                total += size;
            }
            return {};
        },
        sys_);
    if (first && err == errWalkAbort) return;
    if (!first && !err) totalUsed.store(total);
    scheduleUsagePass();
}

void posix::scheduleUsagePass() {
    std::lock_guard<std::mutex> l(self_->mu);
    if (!self_->drive || stopUsageCh->IsClosed()) return;
    if (opts_.serviceDone && opts_.serviceDone->IsClosed()) return;
    // No thread waits for the next pass: the timer starts it. The timer's
    // function may run while the handle is being destroyed, so it reaches
    // the handle only through self_, under its lock.
    self_->crawlTimer = clock_.AfterFunc(
        opts_.usageCheckInterval, [ref = self_, stop = stopUsageCh, done = opts_.serviceDone] {
            std::lock_guard<std::mutex> l(ref->mu);
            if (!ref->drive || stop->IsClosed() || (done && done->IsClosed())) return;
            posix* d = ref->drive;
            d->crawlTasks_.Go([d] { d->usagePass(false); });
        });
}

}  // namespace vorex
