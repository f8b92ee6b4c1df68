// The "cache" section of the configuration record (drives, expiry, maximum
// use, exclusion patterns) and the checks shared with the environment's cache
// settings: drive patterns expand to absolute paths, exclusion patterns are
// neither empty nor rooted.
//
// Thread safety: pure functions and a plain record.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/quick/record.h"

namespace vorex {

struct CacheConfig {
    std::vector<std::string> Drives;  // kept as written, patterns unexpanded
    int Expiry = 0;                   // days
    int MaxUse = 0;                   // percent
    std::vector<std::string> Exclude;

    // Run after decoding: "config expiry value should not be negative", "config
    // max use value should not be null or negative", then the drive and
    // exclusion checks below.
    Error checkDecoded() const;

    static constexpr auto quickRecord() {
        return quick::Record<CacheConfig>(
            "CacheConfig", quick::Field("Drives", "drives", &CacheConfig::Drives),
            quick::Field("Expiry", "expiry", &CacheConfig::Expiry), quick::Field("MaxUse", "maxuse", &CacheConfig::MaxUse),
            quick::Field("Exclude", "exclude", &CacheConfig::Exclude));
    }
};

// Every drive text with its ellipsis patterns expanded, in order; each path
// must begin with "/" ("cache dir should be absolute path: <path>"). Errors
// are start-up errors ("Invalid cache drive value").
Result<std::vector<std::string>> parseCacheDrives(const std::vector<std::string>& drives);
// The expansion of one drive text holding ellipsis patterns.
Result<std::vector<std::string>> parseCacheDrivePaths(const std::string& drive);
// The list unchanged when no pattern is empty or begins with "/"; start-up
// errors ("Invalid cache excludes value") otherwise.
Result<std::vector<std::string>> parseCacheExcludes(const std::vector<std::string>& excludes);

// The cache's use limit takes effect only from 1 to 100 percent.
inline bool validCacheMaxUse(int percent) { return percent >= 1 && percent <= 100; }

}  // namespace vorex
