// The meta bucket's temporary and multipart volumes as strings, for the drive
// calls of the erasure set that take `const std::string&`.
//
// Thread safety: constants.
#pragma once

#include <string>

#include "cmd/storage/meta_buckets.h"

namespace vorex {

inline const std::string tmpVolume{systemTmpVolume};
inline const std::string multipartVolume{systemMultipartVolume};

}  // namespace vorex
