#include "cmd/objectlayer/cache_object_layer.h"

#include <atomic>

namespace vorex {

namespace {
// Written once at start-up and read by every request without a lock.
std::atomic<std::shared_ptr<CacheObjectLayer>> currentCacheObjectLayer;
}  // namespace

std::shared_ptr<CacheObjectLayer> newCacheObjectsFn() {
    return currentCacheObjectLayer.load();
}

void setCacheObjectLayer(std::shared_ptr<CacheObjectLayer> cache) {
    currentCacheObjectLayer.store(std::move(cache));
}

}  // namespace vorex
