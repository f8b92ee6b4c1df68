// What becomes of a deleted bucket's stored configuration (its policy, its
// event-notification configuration and its listeners). Those records belong
// to the subsystems above the object layers, so the object layers only call
// the clean-up that start-up installed once the bucket itself is gone.
//
// Thread safety: the clean-up is installed by the process initialisation,
// before any bucket is deleted; installing and calling are safe from any task.
#pragma once

#include <string>

#include "base/context.h"

namespace vorex {

class ObjectLayer;

// Removes what is stored about `bucket` beside its objects; every error is
// the clean-up's own to handle (a deletion never fails for it).
using BucketMetadataCleanupFn = void (*)(const Context& ctx, const std::string& bucket, ObjectLayer& obj);

// Installs the clean-up; null installs none.
void setBucketMetadataCleanup(BucketMetadataCleanupFn fn);

// Runs the installed clean-up for the deleted `bucket` of `obj`; without one
// nothing happens.
void cleanUpBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& obj);

}  // namespace vorex
