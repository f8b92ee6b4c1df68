// The names of the meta bucket and its areas, where the server keeps its own
// data (format, configuration, bucket metadata, uploads in progress, writes in
// progress) on every drive.
//
// Thread safety: constants.
#pragma once

#include <string_view>

namespace vorex {

inline constexpr std::string_view systemMetaBucket = ".vorex.sys";
inline constexpr std::string_view systemMultipartVolume = ".vorex.sys/multipart";
inline constexpr std::string_view systemTmpVolume = ".vorex.sys/tmp";
// Inside the temporary area: the objects that overwrites moved aside, each
// as "<id>/<bucket>/<object>/", so that start-up can put one back whose
// overwrite a crash interrupted.
inline constexpr std::string_view setAsideDir = "set-aside";
// The drive's format record in the meta bucket; a drive without it is unformatted.
inline constexpr std::string_view formatJSONFileName = "format.json";
// Per-bucket configuration lives under "buckets/<bucket>/" in the meta bucket.
inline constexpr std::string_view bucketConfigPrefix = "buckets";

}  // namespace vorex
