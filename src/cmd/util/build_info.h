// The build's identity, fixed when the program is built.
//
// Thread safety: constants.
#pragma once

#include <string_view>

namespace vorex {

// The release tag of this build: the build setting VOREX_RELEASE_TAG; a
// development build is "DEVELOPMENT." followed by its configure time with
// hyphens for the colons. The "Server" header of every answer names it.
extern const std::string_view releaseTag;

}  // namespace vorex
