// Format healing and format reload over all drives of the erasure sets: a
// replaced (empty) drive gets a new UUID in place of an offline one and its
// first format; every healthy drive gets the updated layout. Reload re-reads
// the formats and writes nothing. Also the drive descriptions by format
// state, the root-disk rule and the marking of offline UUIDs.
//
// healFormatXL and reloadFormatXL do everything but the swap of the sets'
// drive table: they hand the new reference, handles and formats to an
// install step that the caller provides and that runs while the format lock
// is still held, so heals and reloads of all servers exclude each other up
// to the moment the sets use the new layout.
//
// Thread safety: free functions over values the caller owns; each runs one
// task per drive for its drive steps and waits for all of them. Heal and
// reload serialise on the lock ".vorex.sys"/"format.json" of the given map.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/storage_datatypes.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

// The answer of a heal that finds no unformatted drive; callers take it as
// success.
inline const Error errNoHealRequired = Error::New("No healing is required");

// The only load errors that heal and reload accept; any other stops them.
inline const std::vector<Error> acceptedFormatErrors = {errUnformattedDisk, errDiskNotFound};

// ---- root-disk rule -------------------------------------------------------------

struct [[nodiscard]] getAllDiskInfosResult {
    std::vector<DiskInfo> infos;  // zero where the call failed
    std::vector<Error> errs;      // errDiskNotFound for an absent handle
};
// DiskInfo of every present drive, one task each.
getAllDiskInfosResult getAllDiskInfos(const StorageDisks& disks);

// True when no drive failed and every drive is on the root disk: a test or
// single-disk setup, where the root-disk rule would leave nothing.
bool isTestSetup(const std::vector<DiskInfo>& infos, const std::vector<Error>& errs);

// Removes from `disks` (the entry becomes null, the handle is closed) every
// drive that is on the root disk or whose DiskInfo failed, unless all drives
// are on the root disk. A drive whose format loads is never removed: its
// slot and UUID stay where they are, so the rule only keeps unformatted
// drives on the root disk from receiving a slot.
void markRootDisksAsDown(StorageDisks& disks);

// ---- offline UUIDs ----------------------------------------------------------------

// The reference's UUIDs that some present format names as its `This`, in the
// order of the formats.
std::vector<std::string> getOnlineUUIDs(const formatXLV3& reference, const formatXLList& formats);
// The reference's other UUIDs, set by set and position by position.
std::vector<std::string> getOfflineUUIDs(const formatXLV3& reference, const formatXLList& formats);
// Overwrites every offline UUID of the reference with offlineDriveUUID.
void markUUIDsOffline(formatXLV3& reference, const formatXLList& formats);

// setCount rows of drivesPerSet entries; entry (i, j) is the new format of
// drive i * drivesPerSet + j, or null.
using healFormatTable = std::vector<formatXLList>;

// The new-format table: the reference's head, versions and algorithm with no
// sets; `This` kept for a loaded drive, empty for an unformatted one; null
// for a drive in any other state.
healFormatTable newHealFormatSets(const formatXLV3& reference, int setCount, int drivesPerSet,
                                  const formatXLList& formats, const std::vector<Error>& errs);

// ---- heal and reload -------------------------------------------------------------------

// Installs a new layout: the reference, one handle per endpoint (null where
// none) and the format of each handle (null where it has none). The step
// owns the handles from then on and must close those it does not keep.
using installFormatFunc = std::function<void(const formatXLV3& reference, StorageDisks disks, formatXLList formats)>;

struct healFormatParams {
    const EndpointList& endpoints;
    int setCount = 0;
    int drivesPerSet = 0;
    // The sets' lock map; its ".vorex.sys"/"format.json" lock is taken.
    nsLockMap& locks;
    StorageAPIFactory newStorage;
};

struct [[nodiscard]] healFormatResult {
    vadmin::HealResultItem item;  // empty on lock, handle, value, meta-volume and save failures
    Error err;
};

// Heals the formats of all drives and, unless `dryRun`, writes them and
// calls `install`. A drive whose format carries another deployment's id is
// left alone and reported "corrupt". Every handle opened here is closed on every way out
// except those handed to `install`. Errors: the lock's, the handle
// factory's, the value check's, "Disk %s: %s" for a drive in a state other
// than unformatted or absent, errNoHealRequired, errReadQuorum (all drives
// unformatted, or no layout in quorum), the layout of another number or
// size of sets than the params', the meta-volume failure and the save's
// write-quorum failure. A failed save leaves the sets untouched.
healFormatResult healFormatXL(const Context& ctx, const healFormatParams& params, bool dryRun,
                              const installFormatFunc& install);

// Loads the formats of all drives and hands the layout in quorum to
// `install`; writes nothing. Errors: the lock's, the handle factory's, the
// value check's, "Disk %s: %s", errReadQuorum, a layout of another shape;
// on any of them nothing is installed and every handle is closed.
[[nodiscard]] Error reloadFormatXL(const Context& ctx, const healFormatParams& params,
                                   const installFormatFunc& install);

}  // namespace vorex
