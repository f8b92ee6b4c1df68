// fsMetaV1: the per-object metadata record of the FS backend, `fs.json`
// under `.vorex.sys/buckets/<bucket>/<object>/` (and one per multipart
// upload), with its writing form and its lenient readers.
//
// Written whole on each change (truncate, seek to 0, compact JSON with map
// keys sorted, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as
// U+FFFD) by a holder of the file's exclusive lock; read by offset under a
// shared lock. The readers take bytes from the drive, which anyone may have
// written: they tolerate any member order, unknown and missing members, and
// never fail on a malformed document (it reads as empty).
//
// Thread safety: a record is a plain value owned by one task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/storage/fs_syscalls.h"
#include "cmd/storage/storage_datatypes.h"

namespace vorex {

class LockedFile;

inline constexpr std::string_view fsMetaJSONFile = "fs.json";
// The version every record is written with.
inline constexpr std::string_view fsMetaVersion = "1.0.2";
inline constexpr std::string_view fsMetaVersion100 = "1.0.0";
inline constexpr std::string_view fsMetaVersion101 = "1.0.1";

// The checksum block of a record: always written, never read back by ReadFrom.
struct FSChecksumInfoV1 {
    std::string Algorithm;
    int64_t Blocksize = 0;
    std::vector<std::vector<uint8_t>> Hashes;
};
// {"algorithm","blocksize","hashes"}: hashes as lower-case hex, null when none.
std::string encodeFSChecksumInfo(const FSChecksumInfoV1& c);
// Errors: the parse error; a hash text that is not hexadecimal.
Result<FSChecksumInfoV1> decodeFSChecksumInfo(std::span<const uint8_t> data);

struct fsMetaV1 {
    std::string Version;
    FSChecksumInfoV1 Checksum;
    std::map<std::string, std::string> Meta;  // "meta": left out when empty
    std::vector<ObjectPartInfo> Parts;        // "parts": left out when empty

    // The writing form.
    std::string Encode() const;
    // Truncates the file, writes Encode() at offset 0, returns the file's size.
    Result<int64_t> WriteTo(LockedFile& f) const;
    // Reads the whole file by offset (one read when it is below
    // quickReadSize) and fills Version, Parts and Meta (decodeFSMeta).
    // Errors (logged): the stat's or read's; io::ErrEOF for an empty file;
    // errCorruptedFormat (with the log tag "file") for a version not accepted.
    Result<int64_t> ReadFrom(const Context& ctx, LockedFile& f);
    // Version is "1.0.0", "1.0.1" or "1.0.2".
    bool IsValid() const;
    // The object's information; `fi` is the data file's, null when unknown.
    // Fills in a missing content type (and a directory object's ETag and
    // type) in the record's own Meta and drops a "STANDARD" storage class
    // from it.
    ObjectInfo ToObjectInfo(const std::string& bucket, const std::string& object, const FileStat* fi);
};

// The fields of an object's information that come from its data file's
// information `fi` (null: unknown), as ToObjectInfo sets them; the others
// stay as they are.
void setObjectFileInfo(ObjectInfo& oi, const FileStat* fi);

// One of the three accepted versions.
bool isFSMetaVersionValid(std::string_view version);

// A whole record from raw fs.json bytes: Version, Meta and Parts as the
// three lenient readers below give them. Documents in the writing form are
// read by a quick scanner of their own, anything else by the lenient readers.
fsMetaV1 decodeFSMeta(std::span<const uint8_t> data);
// The quick scanner alone: the record when it can read `data` exactly as the
// lenient readers would; nothing when it cannot tell (a "meta" value that is
// no text, an integer member given in another form, a member given twice, a
// deep nest, a surrogate escape, or no JSON at all).
std::optional<fsMetaV1> decodeFSMetaQuick(std::span<const uint8_t> data);
// The size of the one read ReadFrom tries first; a larger record costs a
// stat and a second read.
inline constexpr size_t quickReadSize = 8192;

// Lenient readers of raw fs.json bytes.
// "version" as text ("" when absent).
std::string parseFSVersion(std::span<const uint8_t> data);
// "meta": texts as they are, other values as their JSON text (null as "").
std::map<std::string, std::string> parseFSMetaMap(std::span<const uint8_t> data);
// "parts", each member read leniently (integers of any form, missing as 0/"").
std::vector<ObjectPartInfo> parseFSPartsArray(std::span<const uint8_t> data);

}  // namespace vorex
