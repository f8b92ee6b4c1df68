// The caching rules: whether an object may be kept in the cache at all (the
// HTTP caching directives a client stored with it under "cache-control" and
// "expires", its encryption state, the configured exclusion patterns), and
// whether a cached copy is still fresh.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {

// The parsed directives of one object.
struct cacheControl {
    bool exclude = false;  // an exclusion directive is present
    Time expiry;           // "expires"; zero when absent or unparsable
    int64_t maxAge = 0;    // "max-age", seconds
    int64_t sMaxAge = 0;   // "s-maxage", seconds
    int64_t minFresh = 0;  // "min-fresh", seconds; used as an age limit of the copy
    bool operator==(const cacheControl&) const = default;
};

struct cacheControlResult {
    cacheControl cc;
    Error err;  // a number that does not parse; cc holds what came before it
};

// Parses "cache-control" and "expires" (exact lower-case keys) of `meta`.
// A bad number stops the parse at once; the directives after it are not read.
cacheControlResult getCacheControlOpts(const std::map<std::string, std::string>& meta);

// "no-cache", "no-store" or "must-revalidate", exactly.
bool isCacheExcludeDirective(std::string_view directive);

// The object must not be cached: the directives parse and one excludes.
bool filterFromCache(const std::map<std::string, std::string>& meta);

// A cached copy of `oi` counts as stale at `now`: older than a positive
// s-maxage or max-age, past its "expires", or at least min-fresh old. A
// parse error makes it not stale.
bool isStaleCache(const ObjectInfo& oi, Time now);
inline bool isStaleCache(const ObjectInfo& oi) {
    return isStaleCache(oi, UTCNow());
}

// The object is excluded from caching by a pattern: the first of `exclude`
// that matches "<bucket>/<object>" as a MatchSimple pattern ("*" stands for
// any run of characters) answers true; no patterns exclude nothing.
bool isCacheExclude(const std::vector<std::string>& exclude, const std::string& bucket,
                    const std::string& object);

// The object is not encrypted: no internal encryption key in its metadata.
bool IsCacheable(const ObjectInfo& oi);

}  // namespace vorex
