// The format file of a cache drive, `<drive>/.vorex.sys/format.json`: it
// ties the cache drives of one server together. Every drive knows its own
// UUID ("this") and the UUIDs of all cache drives in their configured order
// ("disks"). At start-up either every drive is formatted at once (none has a
// format file yet) or the existing files are loaded and checked against each
// other and against the configured drive list.
//
// Thread safety: start-up calls these from one task; the records are values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/sets/format_xl.h"  // formatMetaV1, the envelope of every format kind

namespace vorex {

inline constexpr std::string_view formatMetaVersionCacheV1 = "1";
inline constexpr std::string_view formatCache = "cache";
inline constexpr std::string_view formatCacheVersionV1 = "1";
inline constexpr std::string_view formatCacheDistributionAlgo = "CRCMOD";

// {"version","format","id","cache":{"version","this","disks","distributionAlgo"}}.
struct formatCacheV1 : formatMetaV1 {
    struct CachePart {
        std::string Version;             // "version"
        std::string This;                // "this": this drive's UUID
        std::vector<std::string> Disks;  // "disks": every drive's UUID, in drive order
        std::string DistributionAlgo;    // "distributionAlgo"
        bool operator==(const CachePart&) const = default;
    } Cache;
};

// One record per drive position; absent where the drive has no usable file.
using cacheFormats = std::vector<std::optional<formatCacheV1>>;

// Compact JSON, members in the order above.
std::string encodeFormatCacheV1(const formatCacheV1& f);
// The record from the first JSON value of `data` (anything after it is not
// read); unknown members are ignored, missing ones stay empty. Errors: the
// parse error, a member of the wrong type.
Result<formatCacheV1> formatMetaCacheV1(std::span<const uint8_t> data);

// Fresh records for `drives`: each its own "this", all the same "disks".
std::vector<formatCacheV1> newFormatCacheV1(const std::vector<std::string>& drives);

// `<drive>/.vorex.sys/format.json`.
std::string cacheFormatPath(const std::string& drive);

// True when no drive has a format file: asking for its status fails with
// "does not exist" on every drive (a missing drive folder too).
bool cacheDrivesUnformatted(const std::vector<std::string>& drives);

// Writes `f` into the file at `formatPath` (0600) unless it already has
// content, which is then left as it is.
Error createFormatCache(const std::string& formatPath, const formatCacheV1& f);

// Makes each drive folder when missing (one level), its `.vorex.sys` and its
// format file. A failure is logged with the tag "drive" and returned; the
// drives before it keep their files.
Result<std::vector<formatCacheV1>> initFormatCache(const Context& ctx,
                                                   const std::vector<std::string>& drives);

// Reads every drive's format file. A missing or undecodable file leaves its
// record absent; any other open failure fails the whole load.
Result<cacheFormats> loadFormatCache(const Context& ctx, const std::vector<std::string>& drives);

// The position of `uuid` in `disks`, or -1.
int findCacheDiskIndex(const std::string& uuid, const std::vector<std::string>& disks);

// The checks of every present record, in order: values, the same "disks" on
// every drive, each drive's "this" at its own position. The number of
// configured drives is formats.size(). Absent records are skipped.
Error checkFormatCacheValues(const cacheFormats& formats);
Error checkCacheDisksSliceConsistency(const cacheFormats& formats);
Error checkCacheDiskConsistency(const cacheFormats& formats);
// All of them, after "Cache format files missing on all drives" for a list
// without any record; every failure but that one is logged.
Error validateCacheFormats(const Context& ctx, const cacheFormats& formats);

// Formats all drives when none has a format file, else loads them; then
// validates. One record per drive path, in the same order.
Result<cacheFormats> loadAndValidateCacheFormat(const Context& ctx, const std::vector<std::string>& drives);

}  // namespace vorex
