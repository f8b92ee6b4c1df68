// Healing through the erasure sets: an object is healed by the set that
// holds it and the heal listing is the merged listing with its heal flag.
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/xl_sets.h"

namespace vorex {

HealItemResult xlSets::HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                  bool dryRun, bool remove, vadmin::HealScanMode scanMode) {
    return getHashedSet(object).HealObject(ctx, bucket, object, dryRun, remove, scanMode);
}

Result<ListObjectsInfo> xlSets::ListObjectsHeal(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& marker,
                                                const std::string& delimiter, int maxKeys) {
    return listObjects(ctx, bucket, prefix, marker, delimiter, maxKeys, true);
}

}  // namespace vorex
