// Healing of one erasure set: the routines behind HealObject and HealBucket
// of xlObjects that callers outside the set's own operations use too (the
// erasure sets list buckets for healing with listAllBuckets; the deletion of
// directory objects asks statAllDirs and isObjectDirDangling).
//
// Drive lists, metadata copies and errors are aligned by drive slot (an
// absent drive is an empty slot), as in xl_heal_common.h.
//
// Thread safety: plain functions; statAllDirs and healBucket run one task per
// present drive and wait for all of them, each task touching only its slot.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/storage_datatypes.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

class RWLocker;
class nsLockMap;

// The lock that serialises the heals of one object. Taken exclusively before
// the object's read lock: two heals never interleave their clearing and
// renaming, while reads of the object go on beside a heal. The name lives
// under the meta bucket, which no user object shares.
std::unique_ptr<RWLocker> newHealLock(nsLockMap& locks, const Context& ctx, const std::string& bucket,
                                      const std::string& object);

// The drive states of heal reports; only "ok" counts as online.
inline constexpr std::string_view driveStateOk = "ok";
inline constexpr std::string_view driveStateOffline = "offline";
inline constexpr std::string_view driveStateMissing = "missing";
inline constexpr std::string_view driveStateCorrupt = "corrupt";

// The report of an object that is not rebuilt: "missing" where the slot's
// read error is file or volume not found, "offline" for an absent drive and
// "corrupt" for every other present drive (a readable copy included).
vadmin::HealResultItem defaultHealResult(const xlMetaV1& latestXLMeta, const StorageDisks& storageDisks,
                                         const std::vector<Error>& errs, const std::string& bucket,
                                         const std::string& object);

struct DanglingCheck {
    xlMetaV1 validMeta;  // the first valid copy, or an empty record
    bool dangling = false;
};
// Dangling: no copy is valid and every drive answered "not found" or with an
// unusable record, or more drives lack (or hold corrupted) metadata or lack a
// part than the parity covers. `dataErrs` may be empty.
DanglingCheck isObjectDangling(const std::vector<xlMetaV1>& metaArr, const std::vector<Error>& errs,
                               const std::vector<Error>& dataErrs);

// Per drive: the error of listing the directory, errVolumeNotEmpty when it
// has an entry, empty when it exists and is empty or the drive is absent.
std::vector<Error> statAllDirs(const Context& ctx, const StorageDisks& storageDisks, const std::string& bucket,
                               const std::string& prefix);
// More than half of the entries are errFileNotFound.
bool isObjectDirDangling(const std::vector<Error>& errs);

// Makes the bucket's volume on the drives that lack it (not in a dry run)
// and reports every present drive before and after. The error is the
// drives' errors reduced under the write quorum, unmapped; when the quorum
// is missed the volumes this heal made are deleted again.
HealItemResult healBucket(const Context& ctx, const StorageDisks& storageDisks, const std::string& bucket,
                          int writeQuorum, bool dryRun);

struct [[nodiscard]] AllBuckets {
    std::map<std::string, VolInfo> buckets;    // name to the last drive's volume
    std::map<std::string, int> bucketsOcc;     // name to the number of drives holding it
    Error err;                                 // both tables empty when set
};
// The valid, unreserved volumes of every present drive, one drive after the
// other. A drive failing with an error of bucketInfoIgnoredErrors is skipped;
// any other failure ends the listing with that error.
AllBuckets listAllBuckets(const StorageDisks& storageDisks);

}  // namespace vorex
