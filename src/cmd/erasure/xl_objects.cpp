/*
 * Answers questions about a set's drives as a whole: how much space they have, in which order to
 * try them, and whether a path holds an object. Each operation calls getDisks itself and must
 * allow for empty slots in the result. Space figures are gathered drive by drive into slot-indexed
 * entries, then summed with the parities. The object test asks the drives in parallel and reduces
 * their errors to one verdict, which the ancestor walk repeats for each shorter path.
 */
#include "cmd/erasure/xl_objects.h"

#include <string_view>

#include "base/sync.h"
#include "base/time.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_heal_queue.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/logger/logger.h"
#include "cmd/util/server_values.h"

namespace vorex {

Error xlObjects::Shutdown(const Context& /*ctx*/) {
    for (const auto& disk : getDisks()) {
        if (disk) ignoreError(disk->Close(), "closing a drive handle always succeeds");
    }
    return {};
}

DisksInfo getDisksInfo(const StorageDisks& disks) {
    DisksInfo out;
    // Sized up front so that entry i belongs to slot i; a skipped slot keeps its default entry.
    out.disksInfo.resize(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i]) {
            out.offlineDisks++;
            continue;
        }
        auto info = disks[i]->DiskInfo();
        if (!info.ok()) {
            logger::LogIf(Context::Background(), info.err());
            if (IsOfflineDiskError(info.err())) {
                out.offlineDisks++;
                continue;
            }
            out.onlineDisks++;
            continue;
        }
        out.disksInfo[i] = *info;
        out.onlineDisks++;
    }
    return out;
}

::vorex::StorageInfo getStorageInfo(const StorageDisks& disks, const StorageClassParity& sc) {
    auto di = getDisksInfo(disks);
    ::vorex::StorageInfo info;
    bool any = false;
    for (const auto& d : di.disksInfo) {
        // A zero total marks a slot that gave no figures, whether offline or online with an error;
        // the counts below still include it.
        if (d.Total == 0) continue;
        any = true;
        info.Used += d.Used;
        info.Total += d.Total;
        info.Available += d.Free;
    }
    if (!any) return {};
    info.Backend.Type = BackendType::Erasure;
    info.Backend.OnlineDisks = di.onlineDisks;
    info.Backend.OfflineDisks = di.offlineDisks;
    // Slots are counted whether filled or not: 16 slots with no configured parity give 8.
    info.Backend.StandardSCParity = sc.standard != 0 ? sc.standard : static_cast<int>(disks.size()) / 2;
    info.Backend.RRSCParity = sc.reducedRedundancy != 0 ? sc.reducedRedundancy : 2;
    return info;
}

::vorex::StorageInfo xlObjects::StorageInfo(const Context& /*ctx*/) {
    // The parities that writes use (redundancyFor), not the defaults.
    return getStorageInfo(getDisks(),
                          {standardStorageClass.Get().Parity, reducedRedundancyStorageClass.Get().Parity});
}

StorageDisks xlObjects::getLoadBalancedDisks() const {
    const StorageDisks disks = getDisks();
    StorageDisks out;
    out.reserve(disks.size());
    // hashOrder numbers slots from 1, so with four slots the order 3, 4, 1, 2 picks indexes 2, 3,
    // 0, 1.
    for (int i : hashOrder(FormatRFC3339Nano(UTCNow()), static_cast<int>(disks.size()))) {
        out.push_back(disks[i - 1]);
    }
    return out;
}

void xlObjects::queueHeal(const std::string& bucket, const std::string& object,
                          vadmin::HealScanMode scanMode) const {
    if (healSoon) healSoon->Add(bucket, object, scanMode);
}

bool xlObjects::isObject(const std::string& bucket, const std::string& prefix) const {
    const StorageDisks disks = getDisks();
    // An absent drive says nothing about the path: it counts as offline,
    // never as a drive that holds the object.
    std::vector<Error> errs(disks.size(), errDiskNotFound);
    const std::string path = prefix + "/" + std::string(xlJSONFileName);
    WaitGroup wg;
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i]) continue;
        // Each task writes only its own errs slot, so no lock is needed; i is copied because the
        // loop moves on, and Wait must return before the captured locals go.
        wg.Go([&, i] {
            auto fi = disks[i]->StatFile(bucket, path);
            if (!fi.ok()) {
                errs[i] = fi.err();
            } else if (fi->Size == 0) {
                errs[i] = errCorruptedFormat;
            } else {
                errs[i] = Error{};
            }
        });
    }
    wg.Wait();
    // An empty reduced error means the quorum was met: with 16 slots, 8 drives must have
    // succeeded.
    return !reduceReadQuorumErrs(Context::Background(), errs, objectIgnoredErrors,
                                 static_cast<int>(disks.size()) / 2);
}

bool xlObjects::parentDirIsObject(const Context& /*ctx*/, const std::string& bucket, const std::string& parent) const {
    std::string p = parent;
    for (;;) {
        if (p == "." || p == "/") return false;
        if (isObject(bucket, p)) return true;
        auto slash = p.rfind('/');
        // "a/b/c" is tried as "a/b/c", "a/b" and "a", then becomes ".", which ends the loop.
        p = slash == std::string::npos ? "." : p.substr(0, slash);
    }
}

}  // namespace vorex
