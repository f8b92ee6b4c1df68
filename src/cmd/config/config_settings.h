// The process-wide settings that applying a configuration writes, beside
// those kept by their own areas (owner credential, region, WORM, storage
// classes, compression, key management, policy agent), and the flags that
// say a setting came from the environment.
//
// Start-up sets them from the environment before the configuration is
// loaded; applying the configuration fills in what the environment left.
//
// Thread safety: every value may be read from any task without a lock; the
// lists are snapshots swapped whole.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cmd/util/server_values.h"

namespace vorex {

// VOREX_ACCESS_KEY and VOREX_SECRET_KEY, VOREX_WORM, VOREX_STORAGE_CLASS_*,
// a non-empty VOREX_CACHE_DRIVES, a non-empty VOREX_COMPRESS_EXTENSIONS or
// VOREX_COMPRESS_MIMETYPES. (`regionFromEnv` is in util/server_values.h.)
extern std::atomic<bool> credentialsFromEnv;
extern std::atomic<bool> wormFromEnv;
extern std::atomic<bool> storageClassFromEnv;
extern std::atomic<bool> cacheFromEnv;
extern std::atomic<bool> compressListsFromEnv;

// The disk cache's settings.
inline constexpr int defaultCacheExpiryDays = 90;
inline constexpr int defaultCacheMaxUsePercent = 80;
extern Snapshot<std::vector<std::string>> cacheDrives;
extern Snapshot<std::vector<std::string>> cacheExcludes;
extern std::atomic<int> cacheExpiryDays;
extern std::atomic<int> cacheMaxUsePercent;

}  // namespace vorex
