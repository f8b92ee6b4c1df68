// Format healing and reload over all drives, the root-disk rule and the
// marking of offline UUIDs.
#include "cmd/sets/format_heal.h"

#include <algorithm>
#include <utility>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/startup_wait.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/utils.h"
#include "console/format.h"

namespace vorex {

namespace {

// The first drive whose load failed with an error heal and reload do not
// accept, as "Disk %s: %s"; none when every error is accepted.
Error firstUnacceptedFormatError(const EndpointList& endpoints, const std::vector<Error>& errs) {
    // `errs` and the endpoints share one order, so the index of an error also names its drive.
    for (size_t i = 0; i < errs.size(); i++) {
        if (errs[i] && !IsErr(errs[i], acceptedFormatErrors)) {
            return Error::New(
                console::Sprintf("Disk %s: %s", {endpoints.GetString(static_cast<int64_t>(i)), errs[i].Message()}));
        }
    }
    return {};
}

// Closes the handles that the caller did not take over, on every way out.
class diskHandles {
public:
    explicit diskHandles(StorageDisks disks) : disks_(std::move(disks)) {}
    ~diskHandles() { closeStorageDisks(disks_); }
    // A copy would close the same handles a second time.
    diskHandles(const diskHandles&) = delete;
    diskHandles& operator=(const diskHandles&) = delete;

    StorageDisks& get() { return disks_; }
    // Leaves an empty list behind, so the destructor has nothing to close, and a reference taken
    // from get() then sees that empty list.
    StorageDisks release() { return std::exchange(disks_, {}); }

private:
    StorageDisks disks_;
};

// Closes and drops the handles that have no format: no slot can take them.
void closeDisksWithoutFormat(StorageDisks& disks, const formatXLList& formats) {
    for (size_t i = 0; i < disks.size(); i++) {
        // A format list shorter than the drive list counts as having no format for the rest. Slots
        // are emptied, not erased, so the positions keep matching the endpoints.
        if (disks[i] && (i >= formats.size() || !formats[i])) {
            ignoreError(disks[i]->Close(), "closing a drive handle always succeeds");
            disks[i].reset();
        }
    }
}

// The sets' number and size never change: a layout of another shape cannot
// replace theirs.
Error validateShape(const healFormatParams& params, const formatXLV3& reference) {
    return validateXLFormats(reference, {}, params.endpoints, params.setCount, params.drivesPerSet);
}

}  // namespace

// ---- root-disk rule -------------------------------------------------------------

getAllDiskInfosResult getAllDiskInfos(const StorageDisks& disks) {
    getAllDiskInfosResult r;
    // Sized before the loop, so each callback writes to its own existing element. A drive that
    // fails keeps a default entry here and has its error at the same index in `errs`.
    r.infos.resize(disks.size());
    r.errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        auto info = disk.DiskInfo();
        if (!info.ok()) return info.err();
        r.infos[i] = *info;
        return {};
    });
    return r;
}

// True only when each drive answered and lies on the root disk. One failed drive is enough to make
// it false, and the root-disk rule then applies to the others.
bool isTestSetup(const std::vector<DiskInfo>& infos, const std::vector<Error>& errs) {
    if (std::any_of(errs.begin(), errs.end(), [](const Error& e) { return static_cast<bool>(e); })) return false;
    return std::all_of(infos.begin(), infos.end(), [](const DiskInfo& d) { return d.RootDisk; });
}

void markRootDisksAsDown(StorageDisks& disks) {
    auto r = getAllDiskInfos(disks);
    if (isTestSetup(r.infos, r.errs)) return;
    for (size_t i = 0; i < disks.size(); i++) {
        // A drive is a candidate for removal when its information could not be read or when it
        // lies on the root disk. With three fresh drives on the root disk and one elsewhere, the
        // three are closed.
        if (!disks[i] || (!r.errs[i] && !r.infos[i].RootDisk)) continue;
        // Taking a formatted drive out would hand its UUID to another drive
        // and lower the set's redundancy; only fresh drives are kept out.
        if (loadFormatXL(*disks[i]).ok()) continue;
        ignoreError(disks[i]->Close(), "closing a drive handle always succeeds");
        disks[i].reset();
    }
}

// ---- offline UUIDs ----------------------------------------------------------------

std::vector<std::string> getOnlineUUIDs(const formatXLV3& reference, const formatXLList& formats) {
    // A UUID carried by two drives appears twice, and one unknown to the layout is skipped. The
    // caller only tests membership, so repeats change nothing.
    std::vector<std::string> online;
    for (const auto& f : formats) {
        if (!f) continue;
        for (const auto& set : reference.XL.Sets) {
            for (const auto& uuid : set) {
                if (uuid == f->XL.This) online.push_back(uuid);
            }
        }
    }
    return online;
}

std::vector<std::string> getOfflineUUIDs(const formatXLV3& reference, const formatXLList& formats) {
    // Offline means that no loaded format carries the UUID, whether the drive was replaced or just
    // cannot be reached. With the layout a, b, c, d and formats for a, b and d, the result is c.
    const auto online = getOnlineUUIDs(reference, formats);
    std::vector<std::string> offline;
    for (const auto& set : reference.XL.Sets) {
        for (const auto& uuid : set) {
            if (std::find(online.begin(), online.end(), uuid) == online.end()) offline.push_back(uuid);
        }
    }
    return offline;
}

void markUUIDsOffline(formatXLV3& reference, const formatXLList& formats) {
    // Worked out in full before the layout is changed below. The old UUIDs are overwritten in
    // `reference`, so the caller must pass a layout of its own.
    const auto offline = getOfflineUUIDs(reference, formats);
    for (auto& set : reference.XL.Sets) {
        for (auto& uuid : set) {
            if (std::find(offline.begin(), offline.end(), uuid) != offline.end()) {
                uuid = std::string(offlineDriveUUID);
            }
        }
    }
}

healFormatTable newHealFormatSets(const formatXLV3& reference, int setCount, int drivesPerSet,
                                  const formatXLList& formats, const std::vector<Error>& errs) {
    healFormatTable table(static_cast<size_t>(std::max(setCount, 0)));
    for (size_t i = 0; i < table.size(); i++) {
        table[i].resize(static_cast<size_t>(std::max(drivesPerSet, 0)));
        for (size_t j = 0; j < table[i].size(); j++) {
            // Drives are numbered set by set: with 4 drives per set, drive 2 of set 1 has index 6.
            const size_t index = i * static_cast<size_t>(drivesPerSet) + j;
            if (index >= errs.size()) continue;
            const bool loaded = !errs[index] && index < formats.size() && formats[index];
            // Leaves three kinds of entry: a loaded drive with its UUID, an unformatted one with
            // an empty `This`, and null for any other error. Only the second kind can be given a
            // position by the heal.
            if (errs[index] != errUnformattedDisk && !loaded) continue;
            auto f = std::make_shared<formatXLV3>();
            f->Version = reference.Version;
            f->ID = reference.ID;
            f->Format = reference.Format;
            f->XL.Version = reference.XL.Version;
            f->XL.DistributionAlgo = reference.XL.DistributionAlgo;
            // `XL.Sets` is still empty at this point; the heal fills it in once the final layout
            // is known.
            if (loaded) f->XL.This = formats[index]->XL.This;
            table[i][j] = std::move(f);
        }
    }
    return table;
}

// ---- heal and reload -------------------------------------------------------------------

healFormatResult healFormatXL(const Context& ctx, const healFormatParams& params, bool dryRun,
                              const installFormatFunc& install) {
    const EndpointList& endpoints = params.endpoints;
    const size_t perSet = static_cast<size_t>(std::max(params.drivesPerSet, 0));

    // Taken for writing, while reloadFormatXL takes the same lock for reading, so a reload cannot
    // run in the middle of a heal. The guard is declared before the drive handles, so on return
    // the handles are closed first and the lock is released last.
    auto lock = params.locks.NewNSLock(ctx, systemMetaBucket, formatJSONFileName);
    if (Error err = lock->GetLock(healLockTimeout)) return {{}, err};
    auto unlock = makeScopeGuard([&] { lock->Unlock(); });

    auto opened = initStorageDisks(endpoints, params.newStorage);
    if (!opened.ok()) return {{}, opened.err()};
    diskHandles handles(std::move(*opened));
    StorageDisks& disks = handles.get();

    // Must come before loading: a drive whose handle is gone cannot be read as unformatted and
    // then be picked as a fresh one.
    markRootDisksAsDown(disks);

    auto loaded = loadFormatXLAll(disks);
    const formatXLList& formats = loaded.formats;
    const std::vector<Error>& errs = loaded.errs;
    if (Error err = checkFormatXLValues(formats)) return {{}, err};

    healFormatResult res;
    vadmin::HealResultItem& item = res.item;
    item.Type = "metadata";
    item.Detail = "disk-format";
    item.DiskCount = params.setCount * params.drivesPerSet;
    item.SetCount = params.setCount;
    // Both lists start out the same; only the After list receives the new UUIDs further down.
    item.Before.Drives = formatsToDrivesInfo(endpoints, formats, errs);
    item.After.Drives = formatsToDrivesInfo(endpoints, formats, errs);

    // A drive that carries another deployment's id belongs to that one: the
    // heal leaves it alone (no slot, nothing written) and shows it corrupt.
    auto quorum = getFormatXLInQuorum(formats);
    // Copies, because the checks below still judge the errors as loaded. A foreign drive loaded
    // without error, so it neither stops the heal nor counts as unformatted. When there is no
    // quorum the id is empty, the loop does nothing and the error is returned later.
    formatXLList ownFormats = formats;
    std::vector<Error> ownErrs = errs;
    const std::string deploymentID = quorum.ok() ? quorum->ID : std::string();
    for (size_t i = 0; i < ownFormats.size() && !deploymentID.empty(); i++) {
        if (!ownFormats[i] || ownFormats[i]->ID.empty() || ownFormats[i]->ID == deploymentID) continue;
        ownFormats[i].reset();
        if (i < ownErrs.size()) ownErrs[i] = errCorruptedFormat;
        for (auto* drives : {&item.Before.Drives, &item.After.Drives}) {
            if (i < drives->size()) (*drives)[i] = {"", endpoints.GetString(static_cast<int64_t>(i)), "corrupt"};
        }
    }

    // From here on errors go into `res`, so the caller still gets the drive states collected so
    // far.
    if ((res.err = firstUnacceptedFormatError(endpoints, errs))) return res;
    const int unformatted = countErrs(errs, errUnformattedDisk);
    if (unformatted == 0) {
        res.err = errNoHealRequired;
        return res;
    }
    // A cluster without any format is formatted at start-up only.
    if (unformatted == static_cast<int>(errs.size())) {
        res.err = errReadQuorum;
        return res;
    }

    if (!quorum.ok()) {
        res.err = quorum.err();
        return res;
    }
    formatXLV3 reference = std::move(*quorum);
    // Checked before the layout and the drive count are used together for index arithmetic below.
    if ((res.err = validateShape(params, reference))) return res;

    markUUIDsOffline(reference, ownFormats);
    healFormatTable table =
        newHealFormatSets(reference, params.setCount, params.drivesPerSet, ownFormats, ownErrs);

    // Each offline position goes to the first fresh drive of its set; the
    // position in the layout is the marker's, whatever the drive's own.
    for (size_t i = 0; i < reference.XL.Sets.size() && i < table.size(); i++) {
        for (size_t j = 0; j < reference.XL.Sets[i].size(); j++) {
            if (reference.XL.Sets[i][j] != offlineDriveUUID) continue;
            // Take a set where drives 0 and 1 are loaded, 2 is unreachable and 3 is fresh.
            // Positions 2 and 3 are both marked offline; position 2 takes drive 3, so k = 3, and
            // position 3 finds no fresh drive and keeps the marker. Drive 2's old UUID is then no
            // longer in the layout.
            auto row = std::find_if(table[i].begin(), table[i].end(),
                                    [](const auto& f) { return f && f->XL.This.empty(); });
            if (row == table[i].end()) continue;
            const size_t k = static_cast<size_t>(row - table[i].begin());
            const std::string uuid = mustGetUUID();
            (*row)->XL.This = uuid;
            reference.XL.Sets[i][j] = uuid;
            // Uses the drive's index `k`, not the layout position `j`: for set 1 with 4 drives per
            // set and k = 3 this is endpoint 7.
            const std::string endpoint = endpoints.GetString(static_cast<int64_t>(i * perSet + k));
            for (auto& d : item.After.Drives) {
                if (d.Endpoint == endpoint) {
                    d.UUID = uuid;
                    d.State = "ok";
                }
            }
        }
    }

    // A dry run ends here with the planned state in After: nothing is written and `install` is not
    // called. The UUIDs are generated on each run, so a real heal reports different ones.
    if (dryRun) return res;

    // A fresh drive that received no UUID stays unformatted: a format with
    // an empty `This` would look healthy to the next heal while no set can
    // place it.
    formatXLList list(disks.size());
    for (size_t i = 0; i < table.size(); i++) {
        for (size_t k = 0; k < table[i].size(); k++) {
            const size_t index = i * perSet + k;
            auto& f = table[i][k];
            if (!f || f->XL.This.empty() || index >= list.size()) continue;
            // The healthy drives are given the new layout as well, not just the fresh ones, so
            // that the formats to be saved agree on which UUIDs belong to the sets.
            f->XL.Sets = reference.XL.Sets;
            list[index] = f;
        }
    }

    // Comes before the save, because the format file is stored in this volume.
    if (Error err = initFormatXLMetaVolume(disks, list)) {
        return {{}, Error::New(console::Sprintf("Unable to initialize '.vorex.sys' meta volume, %s",
                                                {err.Message()}))};
    }
    if (Error err = saveFormatXLAll(ctx, disks, list)) return {{}, err};

    // Also closes drives of another deployment, since they received no entry in `list`. This has
    // to happen before release() hands over the remaining handles.
    closeDisksWithoutFormat(disks, list);
    // Reached only after the save succeeded, so a failed heal leaves the caller's drives and
    // layout in place. The lock is still held during the call.
    install(reference, handles.release(), std::move(list));
    return res;
}

Error reloadFormatXL(const Context& ctx, const healFormatParams& params, const installFormatFunc& install) {
    auto lock = params.locks.NewNSLock(ctx, systemMetaBucket, formatJSONFileName);
    // A read lock is enough because nothing is written here: the function picks up the layout that
    // is already on the drives.
    if (Error err = lock->GetRLock(healLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lock->RUnlock(); });

    auto opened = initStorageDisks(params.endpoints, params.newStorage);
    if (!opened.ok()) return opened.err();
    // Owns the handles until release(), so each error return below closes them.
    diskHandles handles(std::move(*opened));

    auto loaded = loadFormatXLAll(handles.get());
    if (Error err = checkFormatXLValues(loaded.formats)) return err;
    if (Error err = firstUnacceptedFormatError(params.endpoints, loaded.errs)) return err;
    auto reference = getFormatXLInQuorum(loaded.formats);
    if (!reference.ok()) return reference.err();
    if (Error err = validateShape(params, *reference)) return err;

    // Drives still without a format are closed, not healed; `install` receives an empty slot for
    // each.
    closeDisksWithoutFormat(handles.get(), loaded.formats);
    install(*reference, handles.release(), std::move(loaded.formats));
    return {};
}

}  // namespace vorex
