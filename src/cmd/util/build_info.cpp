#include "cmd/util/build_info.h"

// The build passes the tag to this file only, so a new tag recompiles nothing else.
#ifndef VOREX_RELEASE_TAG
#define VOREX_RELEASE_TAG "DEVELOPMENT.0001-01-01T00-00-00Z"
#endif

namespace vorex {

const std::string_view releaseTag = VOREX_RELEASE_TAG;

}  // namespace vorex
