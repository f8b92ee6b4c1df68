// The deterministic order in which an object's shards are laid out over the
// drives of a set.
//
// `hashOrder` turns a key (the object name) into a rotation of 1..n; it is
// stored as the object's distribution in xl.json, so its result is part of
// the on-drive format and must never change.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_quorum.h"

namespace vorex {

// The CRC-32 (IEEE) of the key modulo n picks the start; entry i-1 (i = 1..n)
// is ((start + i) mod n) + 1. Empty for n < 1.
std::vector<int> hashOrder(std::string_view key, int cardinality);

// The slots in shard order: the drive of slot i goes to position
// distribution[i] - 1. No distribution returns the slots unchanged.
// Precondition: a non-empty distribution is a permutation of 1..slots.
StorageDisks shuffleDisks(const StorageDisks& disks, const std::vector<int>& distribution);
// The same for one record per drive slot.
std::vector<xlMetaV1> shufflePartsMetadata(const std::vector<xlMetaV1>& partsMetadata,
                                           const std::vector<int>& distribution);
// As above, moving the records out of `partsMetadata` instead of copying them.
std::vector<xlMetaV1> shufflePartsMetadata(std::vector<xlMetaV1>&& partsMetadata,
                                           const std::vector<int>& distribution);

}  // namespace vorex
