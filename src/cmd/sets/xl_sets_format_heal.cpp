// Format healing and reload of the erasure sets: the drive work is done over
// fresh handles by healFormatXL and reloadFormatXL; here the result replaces
// the reference format and every slot at once.
#include "cmd/sets/format_heal.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/storage/storage_rest_client.h"

namespace vorex {

StorageAPIFactory xlSets::storageFactory() const {
    if (opts_.newStorage) return opts_.newStorage;
    return [remote = opts_.remote](const Endpoint& e) { return newStorageAPI(e.URL, e.IsLocal, remote); };
}

void xlSets::installFormat(const formatXLV3& reference, StorageDisks disks, formatXLList formats) {
    std::lock_guard<std::mutex> install(installMu_);
    std::shared_ptr<Signal> loopDone;
    {
        std::lock_guard<std::mutex> l(monitorMu_);
        loopDone = monitorDone_;
    }
    // The loop takes the value between passes, so no pass writes a slot of
    // the old table after the swap; a loop that already ended (service stop)
    // takes nothing and must not make the swap wait for ever.
    // GCC 12 takes SendUntil's disengaged deadline for an uninitialised read
    // once it is inlined here (a false positive, depending on its neighbours
    // in the compile batch).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    if (loopDone) (void)disksConnectDoneCh->SendUntil(0, *loopDone);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    setsStorageAPI fresh = reInitDisks(reference, disks, formats);
    setsStorageAPI old;
    {
        // Engines snapshot their slots under this lock: each sees the old
        // table or the new one, with the reference that goes with it.
        std::unique_lock<std::shared_mutex> l(state_->xlDisksMu);
        state_->format = reference;
        old = std::exchange(state_->xlDisks, std::move(fresh));
    }
    (void)old.Close();
    startMonitor();
    if (healSoon_) healSoon_->DrivesChanged();
}

HealItemResult xlSets::HealFormat(const Context& ctx, bool dryRun) {
    const healFormatParams params{endpoints, setCount, drivesPerSet, *getHashedSet(formatJSONFileName).nsMutex,
                                  storageFactory()};
    auto healed = healFormatXL(ctx, params, dryRun, [this](const formatXLV3& reference, StorageDisks disks,
                                                           formatXLList formats) {
        installFormat(reference, std::move(disks), std::move(formats));
    });
    return {std::move(healed.item), healed.err};
}

Error xlSets::ReloadFormat(const Context& ctx, bool /*dryRun*/) {
    const healFormatParams params{endpoints, setCount, drivesPerSet, *getHashedSet(formatJSONFileName).nsMutex,
                                  storageFactory()};
    return reloadFormatXL(ctx, params, [this](const formatXLV3& reference, StorageDisks disks,
                                              formatXLList formats) {
        installFormat(reference, std::move(disks), std::move(formats));
    });
}

}  // namespace vorex
