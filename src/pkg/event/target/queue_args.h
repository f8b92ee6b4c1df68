// The checks that every target kind with a persistent event queue makes of
// its queue settings, with their texts.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/event/target/queue_store.h"

namespace vorex::target {

// Most events a queue may be set to hold.
inline constexpr uint64_t maxQueueLimit = 10000;

// "queueDir path should be absolute" for a directory set but not absolute.
Error checkQueueDir(const std::string& queueDir);
// "queueLimit should not exceed 10000".
Error checkQueueLimit(uint64_t queueLimit);
// A format that is set must be "namespace" or "access" in any letter case;
// otherwise `unrecognized` is the error text.
Error checkFormat(const std::string& format, const char* unrecognized);

// The opened store "<queueDir>/vorex-<kind>-<id>" of a target. The
// identity becomes one element of the path, so one holding "/" or NUL is
// refused; the store's Open error (errStoreLimitReached among them) is
// returned as it came.
Result<std::shared_ptr<QueueStore>> openQueue(const std::string& kind, const std::string& id,
                                              const std::string& queueDir, uint64_t queueLimit);

}  // namespace vorex::target
