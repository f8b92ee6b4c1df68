/*
 * Publishes the active object layer through a pointer guarded by a reader-writer lock, and answers
 * version-2 listings from a backend's version-1 listing.
 */
#include "cmd/objectlayer/object_layer.h"

#include <mutex>

namespace vorex {

std::shared_mutex objectLayerMutex;
std::shared_ptr<ObjectLayer> currentObjectLayer;

std::shared_ptr<ObjectLayer> newObjectLayerFn() {
    std::shared_lock lock(objectLayerMutex);
    // The copy is made while the shared lock is held. The caller's own reference then keeps the
    // layer alive, even if setObjectLayer replaces it a moment later.
    return currentObjectLayer;
}

void setObjectLayer(std::shared_ptr<ObjectLayer> obj) {
    std::unique_lock lock(objectLayerMutex);
    currentObjectLayer = std::move(obj);
}

Result<ListObjectsV2Info> listObjectsV2ViaV1(ObjectLayer& obj, const Context& ctx, const std::string& bucket,
                                             const std::string& prefix, const std::string& continuationToken,
                                             const std::string& delimiter, int maxKeys,
                                             const std::string& startAfter) {
    // The token wins: with token "k5" and start-after "a", the listing goes on from "k5".
    const std::string& marker = continuationToken.empty() ? startAfter : continuationToken;
    auto v1 = obj.ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys);
    if (!v1.ok()) return v1.err();
    ListObjectsV2Info v2;
    v2.IsTruncated = v1->IsTruncated;
    v2.ContinuationToken = continuationToken;
    v2.NextContinuationToken = std::move(v1->NextMarker);
    v2.Objects = std::move(v1->Objects);
    v2.Prefixes = std::move(v1->Prefixes);
    return v2;
}

}  // namespace vorex
