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
// The same tag under the name the metrics and the server information use.
extern const std::string_view buildReleaseTag;
// The build time, RFC 3339 in UTC ("2019-07-23T05:18:00Z").
extern const std::string_view buildVersion;
// The source revision: 40 hexadecimal digits (zeros outside a checkout).
extern const std::string_view buildCommitID;
// Its first 12 digits.
extern const std::string_view buildShortCommitID;

}  // namespace vorex
