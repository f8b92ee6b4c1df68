/*
 * Turns an object's stored HTTP caching metadata into decisions: keep the object out of the cache,
 * or treat a cached copy as stale. getCacheControlOpts does the parsing, and filterFromCache and
 * isStaleCache each run it afresh, so no parsed state is kept between calls. A parse error makes
 * both answer false. isCacheExclude and IsCacheable are separate tests, on the object's name and
 * on its encryption metadata.
 */
#include "cmd/cache/cache_control.h"

#include <array>

#include "base/strings.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex {

namespace {

constexpr std::array<std::string_view, 3> cacheExcludeDirectives = {"no-cache", "no-store",
                                                                    "must-revalidate"};

}  // namespace

bool isCacheExcludeDirective(std::string_view directive) {
    for (auto d : cacheExcludeDirectives) {
        if (d == directive) return true;
    }
    return false;
}

cacheControlResult getCacheControlOpts(const std::map<std::string, std::string>& meta) {
    cacheControlResult r;
    std::string header;
    for (const auto& [k, v] : meta) {
        if (k == "cache-control") header = v;
        if (k == "expires") {
            if (auto t = ParseHTTPDate(v); t.ok()) r.cc.expiry = *t;
        }
    }
    if (header.empty()) return r;
    // Lower-casing the whole header lets "Max-Age=60" match the names below, and trimming each
    // piece takes off the space after a comma, as in "max-age=60, no-cache".
    for (const auto& piece : Split(TrimSpace(ToLower(header)), ",")) {
        const auto parts = Split(TrimSpace(piece), "=");
        if (isCacheExcludeDirective(parts[0])) {
            r.cc.exclude = true;
            continue;
        }
        // A directive without exactly one value, such as "public", is skipped rather than treated
        // as an error, and so is an unknown name below.
        if (parts.size() != 2) continue;
        int64_t* field = parts[0] == "max-age"     ? &r.cc.maxAge
                         : parts[0] == "s-maxage"  ? &r.cc.sMaxAge
                         : parts[0] == "min-fresh" ? &r.cc.minFresh
                                                   : nullptr;
        if (!field) continue;
        auto n = ParseInt(parts[1], 10, 64);
        if (!n.ok()) {
            r.err = n.err();
            return r;
        }
        *field = *n;
    }
    return r;
}

bool filterFromCache(const std::map<std::string, std::string>& meta) {
    auto r = getCacheControlOpts(meta);
    return !r.err && r.cc.exclude;
}

bool isStaleCache(const ObjectInfo& oi, Time now) {
    auto r = getCacheControlOpts(oi.UserDefined);
    if (r.err) return false;
    const cacheControl& cc = r.cc;
    // Whole seconds, cut toward zero: a copy 60.9 s old has age 60, which max-age=60 still allows
    // but min-fresh=60 already calls stale.
    const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(oi.ModTime)).count();
    if (cc.sMaxAge > 0 && age > cc.sMaxAge) return true;
    if (cc.maxAge > 0 && age > cc.maxAge) return true;
    if (!cc.expiry.IsZero() && cc.expiry < now) return true;
    if (cc.minFresh > 0 && age >= cc.minFresh) return true;
    return false;
}

bool isCacheExclude(const std::vector<std::string>& exclude, const std::string& bucket,
                    const std::string& object) {
    const std::string name = bucket + "/" + object;
    for (const auto& pattern : exclude) {
        if (wildcard::MatchSimple(pattern, name)) return true;
    }
    return false;
}

// IsCacheable's shortcut rests on this: an encryption key outside the reserved prefix would be
// overlooked there, and an encrypted object reported as cacheable.
static_assert(crypto::MetaIV.starts_with(ReservedMetadataPrefix) &&
              crypto::MetaAlgorithm.starts_with(ReservedMetadataPrefix) &&
              crypto::MetaMultipart.starts_with(ReservedMetadataPrefix) &&
              crypto::MetaSealedKeyS3.starts_with(ReservedMetadataPrefix) &&
              crypto::MetaKeyID.starts_with(ReservedMetadataPrefix) &&
              crypto::MetaDataEncryptionKey.starts_with(ReservedMetadataPrefix) &&
              crypto::MetaSealedKeySSEC.starts_with(ReservedMetadataPrefix));

bool IsCacheable(const ObjectInfo& oi) {
    // Every encryption key is an internal one: metadata without any internal
    // key (the usual case, found by one ordered lookup) is not encrypted.
    static const std::string internalPrefix(ReservedMetadataPrefix);
    // This finds the first key not less than the prefix. Keys that begin with the prefix sort
    // together from there, so if this one does not, none does.
    auto it = oi.UserDefined.lower_bound(internalPrefix);
    if (it == oi.UserDefined.end() || !std::string_view(it->first).starts_with(internalPrefix)) return true;
    return !crypto::IsEncrypted(oi.UserDefined);
}

}  // namespace vorex
