// Where a bucket's event-notification configuration and its listeners are
// stored ("buckets/<bucket>/notification.xml" and ".../listener.json" in the
// meta bucket), and their removal when the bucket is deleted.
//
// Thread safety: safe from any task; the object layer does its own locking.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

class ObjectLayer;

inline constexpr std::string_view bucketNotificationConfig = "notification.xml";
inline constexpr std::string_view bucketListenerConfig = "listener.json";

// Deletes the stored notification configuration through obj.DeleteObject.
// An invalid bucket name gives BucketNameInvalid and deletes nothing; the
// delete's error is returned as it comes.
Error removeNotificationConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket);
// The same for the stored listener configuration, with the same bucket-name
// check (the name is part of the stored path).
Error removeListenerConfig(const Context& ctx, ObjectLayer& obj, const std::string& bucket);

}  // namespace vorex
