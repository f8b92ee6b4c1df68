#include "cmd/util/build_info.h"

// The build passes the identity to this file only, so a new tag recompiles nothing else.
#ifndef VOREX_RELEASE_TAG
#define VOREX_RELEASE_TAG "DEVELOPMENT.0001-01-01T00-00-00Z"
#endif
#ifndef VOREX_BUILD_TIME
#define VOREX_BUILD_TIME "0001-01-01T00:00:00Z"
#endif
#ifndef VOREX_COMMIT_ID
#define VOREX_COMMIT_ID "0000000000000000000000000000000000000000"
#endif

namespace vorex {

const std::string_view releaseTag = VOREX_RELEASE_TAG;
const std::string_view buildVersion = VOREX_BUILD_TIME;
const std::string_view buildReleaseTag = VOREX_RELEASE_TAG;
const std::string_view buildCommitID = VOREX_COMMIT_ID;
const std::string_view buildShortCommitID = std::string_view(VOREX_COMMIT_ID).substr(0, 12);

}  // namespace vorex
