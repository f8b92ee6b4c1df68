/*
 * Checks and expands the texts that name cache drives and exclusion patterns. A drive text with an
 * ellipsis pattern becomes several paths and another is taken as it is; then the whole list is
 * checked at once. The first bad element ends a check with a start-up error that names it.
 * CacheConfig::checkDecoded runs the same checks on a decoded record but drops the lists they
 * return.
 */
#include "cmd/config/cache_config.h"

#include "cmd/util/ui_errors.h"
#include "pkg/ellipses/ellipses.h"

namespace vorex {
namespace {

// The error maker is built on the first call and then shared. Hence the double call at its uses:
// the first gets the maker, the second makes an error, and Msg adds the detail.
const uiErrFn& uiErrInvalidCacheDrivesValue() {
    static const uiErrFn fn = newUIErrFn("Invalid cache drive value", "Please check the value in this ENV variable",
                                         "VOREX_CACHE_DRIVES: Mounted drives or directories are delimited by `;`");
    return fn;
}

const uiErrFn& uiErrInvalidCacheExcludesValue() {
    static const uiErrFn fn = newUIErrFn("Invalid cache excludes value", "Please check the passed value",
                                         "VOREX_CACHE_EXCLUDE: Cache exclusion patterns are delimited by `;`");
    return fn;
}

}  // namespace

Result<std::vector<std::string>> parseCacheDrivePaths(const std::string& drive) {
    auto patterns = ellipses::FindEllipsesPatterns(drive);
    if (!patterns.ok()) return uiErrInvalidCacheDrivesValue()().Msg(patterns.err().Message());
    std::vector<std::string> out;
    for (const auto& pieces : patterns->Expand()) {
        std::string path;
        // One expansion comes as pieces in text order: "/mnt/" and "1" join to "/mnt/1".
        for (const auto& p : pieces) path += p;
        out.push_back(std::move(path));
    }
    return out;
}

Result<std::vector<std::string>> parseCacheDrives(const std::vector<std::string>& drives) {
    if (drives.empty()) return drives;
    std::vector<std::string> out;
    for (const auto& d : drives) {
        if (ellipses::HasEllipses(d)) {
            auto paths = parseCacheDrivePaths(d);
            if (!paths.ok()) return paths.err();
            out.insert(out.end(), paths->begin(), paths->end());
        } else {
            out.push_back(d);
        }
    }
    // Checking after expansion covers plain and expanded paths alike. The empty test comes first
    // because front() on an empty string is undefined.
    for (const auto& p : out) {
        if (p.empty() || p.front() != '/') {
            return uiErrInvalidCacheDrivesValue()().Msg("cache dir should be absolute path: " + p);
        }
    }
    return out;
}

Result<std::vector<std::string>> parseCacheExcludes(const std::vector<std::string>& excludes) {
    for (const auto& e : excludes) {
        if (e.empty()) return uiErrInvalidCacheExcludesValue()().Msg("cache exclude path (" + e + ") cannot be empty");
        if (e.front() == '/') {
            return uiErrInvalidCacheExcludesValue()().Msg("cache exclude pattern (" + e +
                                                         ") cannot start with / as prefix");
        }
    }
    return excludes;
}

// The record's Drives keep their patterns, so whoever needs the real paths must expand them again.
Error CacheConfig::checkDecoded() const {
    if (Expiry < 0) return Error::New("config expiry value should not be negative");
    if (MaxUse < 0) return Error::New("config max use value should not be null or negative");
    if (auto d = parseCacheDrives(Drives); !d.ok()) return d.err();
    if (auto e = parseCacheExcludes(Exclude); !e.ok()) return e.err();
    return {};
}

}  // namespace vorex
