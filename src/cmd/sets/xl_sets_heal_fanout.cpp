// Heals that span every set: a bucket is healed on each set and the answers
// merged into one drive entry per endpoint; the buckets to heal and the
// objects of a bucket are listed over all sets.
#include <map>

#include "base/scope_guard.h"
#include "cmd/erasure/xl_heal.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/tree_walk.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/util/dynamic_timeout.h"

namespace vorex {

namespace {

// The engines report local drives by path and remote ones by their URL text.
bool reportsEndpoint(const vadmin::HealDriveInfo& drive, const Endpoint& endpoint) {
    return drive.Endpoint == (endpoint.IsLocal ? endpoint.URL.Path : endpoint.String());
}

// One "offline" entry for every endpoint that no set reported.
void addUnreportedEndpoints(std::vector<vadmin::HealDriveInfo>& drives, const EndpointList& endpoints) {
    const size_t reported = drives.size();
    for (size_t i = 0; i < endpoints.size(); i++) {
        bool found = false;
        for (size_t k = 0; k < reported && !found; k++) found = reportsEndpoint(drives[k], endpoints[i]);
        if (!found) drives.push_back({"", endpoints.GetString(static_cast<int64_t>(i)), "offline"});
    }
}

}  // namespace

HealItemResult xlSets::HealBucket(const Context& ctx, const std::string& bucket, bool dryRun, bool remove) {
    // The process-wide map, cluster-wide in distributed mode; before the
    // server made it, the sets' own map serves the same purpose.
    std::shared_ptr<nsLockMap> locks = namespaceLocks();
    if (!locks) locks = sets.front()->nsMutex;
    auto lock = locks->NewNSLock(ctx, bucket, "");
    if (Error err = lock->GetLock(healLockTimeout)) return {{}, err};
    auto unlock = makeScopeGuard([&] { lock->Unlock(); });

    HealItemResult out;
    vadmin::HealResultItem& item = out.result;
    item.Type = "bucket";
    item.Bucket = bucket;
    item.DiskCount = setCount * drivesPerSet;
    item.SetCount = setCount;
    for (const auto& set : sets) {
        auto healed = set->HealBucket(ctx, bucket, dryRun, remove);
        // A failing set ends the heal with the drives of the sets before it.
        if (healed.err) {
            out.err = healed.err;
            return out;
        }
        auto& before = healed.result.Before.Drives;
        auto& after = healed.result.After.Drives;
        item.Before.Drives.insert(item.Before.Drives.end(), before.begin(), before.end());
        item.After.Drives.insert(item.After.Drives.end(), after.begin(), after.end());
    }
    addUnreportedEndpoints(item.Before.Drives, endpoints);
    addUnreportedEndpoints(item.After.Drives, endpoints);

    if (item.GetOnlineCounts().after < setCount * drivesPerSet / 2 + 1) {
        out.err = toObjectErr(errWriteQuorum, bucket);
    }
    return out;
}

Result<std::vector<BucketInfo>> xlSets::ListBucketsHeal(const Context& /*ctx*/) {
    std::map<std::string, BucketInfo> found;
    for (const auto& set : sets) {
        auto all = listAllBuckets(set->getDisks());
        if (all.err) return all.err;
        for (const auto& [name, vol] : all.buckets) found[name] = BucketInfo{vol.Name, vol.Created};
    }
    std::vector<BucketInfo> out;
    out.reserve(found.size());
    for (auto& [name, info] : found) out.push_back(std::move(info));
    return out;
}

Error xlSets::HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                          const HealObjectFn& fn) {
    auto endWalk = std::make_shared<Signal>();
    auto stopWalk = makeScopeGuard([&] { endWalk->Close(); });
    auto results = startTreeWalk(ctx, bucket, prefix, "", true, listDirSetsFactory(ctx, sets), endWalk);
    for (;;) {
        auto next = results->Recv();
        if (!next) return {};
        if (Error err = fn(bucket, next->entry)) return toObjectErr(err, bucket, next->entry);
        if (next->end) return {};
    }
}

}  // namespace vorex
