// The bucket handlers (create, head, location, list of all buckets, delete)
// are operations of objectAPIHandlers (object_api_handlers.h); this header
// adds the start-up step of bucket federation that belongs with them.
//
// Thread safety: initFederatorBackend runs once, from the start-up task; its
// per-bucket tasks share only the DNS store, which guards itself.
#pragma once

#include <memory>

namespace vorex {

class ObjectLayer;

// Publishes every local bucket in the bucket DNS store (`bucketDNSStore`):
// a bucket without records gets them; a bucket whose records name only
// other clusters' addresses is left unpublished. Does nothing without a
// store or a layer. Failures (the bucket listing, the first failing bucket
// in name order) are logged, never returned: start-up goes on.
void initFederatorBackend(const std::shared_ptr<ObjectLayer>& objLayer);

}  // namespace vorex
