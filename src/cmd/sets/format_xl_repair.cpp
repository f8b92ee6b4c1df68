// Repairs of formats already on the drives: the deployment identifier that
// migrated formats lack, and the `This` of single-set formats.
#include "base/random.h"
#include "base/scope_guard.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "console/format.h"

namespace vorex {

// ---- deployment identifier ----------------------------------------------------

Result<std::string> formatXLGetDeploymentID(const formatXLV3& reference, const formatXLList& formats) {
    // An empty result is no error: it tells the caller that no matching format carries an
    // identifier yet. Identifiers "", A, A give A, while A, B give errCorruptedFormat.
    std::string id;
    for (const auto& f : formats) {
        if (!f || f->ID.empty() || !formatXLSameLayout(reference, *f)) continue;
        if (id.empty()) {
            id = f->ID;
        } else if (id != f->ID) {
            return errCorruptedFormat;
        }
    }
    return id;
}

Error formatXLFixDeploymentID(const Context& ctx, const EndpointList& endpoints, const StorageDisks& disks,
                              formatXLV3& reference) {
    // Cluster-wide in distributed mode: the server that comes second loads
    // the identifier the first one wrote, and keeps it.
    auto locks = newNSLock(isDistributedErasure.load());
    auto lock = locks->NewNSLock(ctx, systemMetaBucket, formatJSONFileName);
    if (Error err = lock->GetLock(healLockTimeout)) return err;
    // Taken only after GetLock succeeded, so the lock covers the load, the choice and the save,
    // and is released on every return below.
    auto unlock = makeScopeGuard([&] { lock->Unlock(); });

    // The caller's formats were read before the lock was held; only a fresh load shows an
    // identifier another server has written since.
    auto loaded = loadFormatXLAll(disks);
    for (size_t i = 0; i < loaded.errs.size(); i++) {
        if (loaded.errs[i] && IsErr(loaded.errs[i], fatalFormatErrors)) {
            return Error::New(console::Sprintf("Disk %s: %s", {endpoints.GetString(static_cast<int64_t>(i)),
                                                               loaded.errs[i].Message()}));
        }
    }
    // A format with another layout is emptied here, so the save below skips its drive, which then
    // counts as errDiskNotFound towards the write quorum.
    for (auto& f : loaded.formats) {
        if (f && !formatXLSameLayout(reference, *f)) f.reset();
    }
    auto id = formatXLGetDeploymentID(reference, loaded.formats);
    if (!id.ok()) return id.err();
    if (!id->empty()) {
        reference.ID = *id;
        return {};
    }
    // Each format keeps its own `This` and gains only the shared identifier. The save asks for a
    // quorum of n/2+1, so 3 of 4 drives.
    reference.ID = mustGetUUID();
    for (auto& f : loaded.formats) {
        if (f) f->ID = reference.ID;
    }
    return saveFormatXLAll(ctx, disks, loaded.formats);
}

// Catches up local drives that missed the identifier, such as one whose write failed while the
// quorum was still met. `reference.ID` must be set before the call.
Error formatXLFixLocalDeploymentID(const Context& ctx, const EndpointList& endpoints, const StorageDisks& disks,
                                   const formatXLV3& reference) {
    for (size_t i = 0; i < disks.size() && i < endpoints.size(); i++) {
        if (!endpoints[i].IsLocal || !disks[i] || !disks[i]->IsOnline()) continue;
        auto f = loadFormatXL(*disks[i]);
        // A drive that fails to load is passed over without an error, and an identifier already
        // present is never overwritten.
        if (!f.ok() || !f->ID.empty() || !formatXLSameLayout(reference, *f)) continue;
        f->ID = reference.ID;
        if (Error err = saveFormatXL(*disks[i], *f)) {
            logger::LogIf(ctx, err);
            return Error::New(console::Sprintf("Unable to save format.json, %s", {err.Message()}));
        }
    }
    return {};
}

// ---- `This` repair ----------------------------------------------------------------

Error fixFormatXLV3(const StorageDisks& disks, const EndpointList& endpoints, const formatXLList& formats) {
    for (size_t i = 0; i < formats.size(); i++) {
        auto& f = formats[i];
        if (!f || i >= endpoints.size() || !endpoints[i].IsLocal) continue;
        // Position i is an index into the first set only while there is a single set.
        if (f->XL.Sets.size() > 1 || !f->XL.This.empty()) continue;
        // A format without sets, or too short for this position, has nothing
        // to take the UUID from; the checks refuse it elsewhere.
        if (f->XL.Sets.empty() || i >= f->XL.Sets.front().size()) continue;
        if (i >= disks.size() || !disks[i]) return errDiskNotFound;
        // In a set of 4, the drive at position 2 gets Sets[0][2]. The list holds shared pointers,
        // so the caller's later checks see the new value.
        f->XL.This = f->XL.Sets.front()[i];
        if (Error err = saveFormatXL(*disks[i], *f)) return err;
    }
    return {};
}

// Run after fixFormatXLV3, this mostly finds remote drives; connectLoadInitFormats then returns
// errXLV3ThisEmpty, which makes the start-up wait try again.
bool formatXLV3ThisEmpty(const formatXLList& formats) {
    for (const auto& f : formats) {
        if (f && f->XL.Sets.size() <= 1 && f->XL.This.empty()) return true;
    }
    return false;
}

}  // namespace vorex
