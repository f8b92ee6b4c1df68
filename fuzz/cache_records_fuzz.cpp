// What a cache drive reads back from disk: its format.json (a record or an
// error; a record must encode to a document that decodes to the same record),
// a cached object's cache.json and the caching directives stored in it, and
// a "cache-control" value as a client sent it. Nothing may crash, and the
// rules must agree with the parsed directives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/io.h"
#include "cmd/cache/cache_control.h"
#include "cmd/cache/cache_format.h"
#include "cmd/fs/fs_meta.h"

namespace {

void checkRules(const std::map<std::string, std::string>& meta) {
    auto r = vorex::getCacheControlOpts(meta);
    if (vorex::filterFromCache(meta) != (!r.err && r.cc.exclude)) std::abort();
    vorex::ObjectInfo oi;
    oi.UserDefined = meta;
    oi.ModTime = vorex::Time::FromUnix(1600000000);
    const bool stale = vorex::isStaleCache(oi, vorex::Time::FromUnix(1600000100));
    if (r.err && stale) std::abort();
    (void)vorex::IsCacheable(oi);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);

    if (auto f = vorex::formatMetaCacheV1(in); f.ok()) {
        const std::string enc = vorex::encodeFormatCacheV1(*f);
        auto back = vorex::formatMetaCacheV1(vorex::io::AsBytes(enc));
        if (!back.ok() || vorex::encodeFormatCacheV1(*back) != enc) std::abort();
        vorex::cacheFormats formats{*f, *back};
        (void)vorex::checkFormatCacheValues(formats);
        (void)vorex::checkCacheDisksSliceConsistency(formats);
        (void)vorex::checkCacheDiskConsistency(formats);
    }

    checkRules(vorex::parseFSMetaMap(in));
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkRules({{"cache-control", text}, {"expires", text}});
    return 0;
}
