// Heal analysis of an object's drive copies: which drives agree on the
// current version (by modification time), which copy is the latest valid
// one, and which drives hold every part file intact.
//
// All lists are aligned by drive slot: entry i belongs to drive slot i of
// the set, an absent drive is an empty slot. Object reads, copies, multipart
// operations and healing build on these; the quorum of an object's
// operations comes from objectQuorumFromMeta.
//
// Thread safety: plain functions without state; inputs are only read.
// disksWithAllParts calls the drives one after another.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_quorum.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

struct xlObjects;

// Unix 0: the time of a drive whose metadata read failed. Distinct from
// the zero Time (year 1) that commonTime answers when it saw no time.
inline constexpr Time zeroTimeSentinel = Time::FromUnix(0);

struct CommonTime {
    Time modTime;
    int count = 0;
};
// The most frequent time other than zeroTimeSentinel; of equal counts the
// latest. The zero Time and 0 when no real time was seen.
CommonTime commonTime(const std::vector<Time>& modTimes);

// n times zeroTimeSentinel.
std::vector<Time> bootModtimes(int n);

// Per slot the copy's modification time where the read succeeded (also for
// an invalid copy), else zeroTimeSentinel.
std::vector<Time> listObjectModtimes(const std::vector<xlMetaV1>& partsMetadata, const std::vector<Error>& errs);

struct OnlineDisks {
    StorageDisks onlineDisks;  // only the drives holding the common version
    Time modTime;
};
OnlineDisks listOnlineDisks(const StorageDisks& disks, const std::vector<xlMetaV1>& partsMetadata,
                            const std::vector<Error>& errs);

// The last valid copy (in slot order) that carries the common time. Errors:
// the read errors reduced under a read quorum of half the set's drives
// (errReadQuorum, or errFileNotFound when a quorum lacks the object), or
// errReadQuorum when fewer than half the copies are valid with that time.
Result<xlMetaV1> getLatestXLMeta(const Context& ctx, const std::vector<xlMetaV1>& partsMetadata,
                                 const std::vector<Error>& errs);

struct DisksWithAllParts {
    StorageDisks availableDisks;  // the drives whose part files passed
    std::vector<Error> dataErrs;  // per slot: why it did not
};
// Checks every part file of every online drive: in a deep scan against its
// bitrot digests, in a normal scan for its existence; any other mode checks
// nothing. Never fails as a whole: every problem lands in the drive's slot
// of dataErrs (errFileNotFound, HashMismatchError, errDiskNotFound, ...).
DisksWithAllParts disksWithAllParts(const Context& ctx, const StorageDisks& onlineDisks,
                                    const std::vector<xlMetaV1>& partsMetadata, const std::vector<Error>& errs,
                                    const std::string& bucket, const std::string& object,
                                    vadmin::HealScanMode scanMode);

struct ObjectQuorum {
    int readQuorum = 0;
    int writeQuorum = 0;
    Error err;
};
// Read quorum = data blocks of the latest valid copy, write quorum = that + 1;
// getLatestXLMeta's error with both quorums 0 when there is no such copy.
ObjectQuorum objectQuorumFromMeta(const Context& ctx, const xlObjects& xl,
                                  const std::vector<xlMetaV1>& partsMetaData, const std::vector<Error>& errs);

}  // namespace vorex
