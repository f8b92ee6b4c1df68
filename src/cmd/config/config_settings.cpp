#include "cmd/config/config_settings.h"

namespace vorex {

std::atomic<bool> credentialsFromEnv{false};
std::atomic<bool> wormFromEnv{false};
std::atomic<bool> storageClassFromEnv{false};
std::atomic<bool> cacheFromEnv{false};
std::atomic<bool> compressListsFromEnv{false};

Snapshot<std::vector<std::string>> cacheDrives;
Snapshot<std::vector<std::string>> cacheExcludes;
std::atomic<int> cacheExpiryDays{defaultCacheExpiryDays};
std::atomic<int> cacheMaxUsePercent{defaultCacheMaxUsePercent};

}  // namespace vorex
