// The removal of a deleted bucket's stored configuration: its policy, its
// event-notification configuration and its listeners.
//
// Thread safety: safe from any task; the object layer does its own locking.
#pragma once

#include <string>

#include "base/context.h"

namespace vorex {

class ObjectLayer;

// Removes the bucket's stored policy, notification configuration and listener
// configuration, in this order; every error is ignored.
void deleteBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& obj);

}  // namespace vorex
