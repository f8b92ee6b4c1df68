#include "cmd/util/build_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/time.h"

namespace vorex {
namespace {

TEST(BuildInfo, Identity) {
    ASSERT_EQ(buildCommitID.size(), 40u);
    EXPECT_TRUE(std::all_of(buildCommitID.begin(), buildCommitID.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << buildCommitID;
    EXPECT_EQ(buildShortCommitID, buildCommitID.substr(0, 12));
    EXPECT_EQ(buildReleaseTag, releaseTag);
    // The build time is whole-second RFC 3339 in UTC; a development tag names
    // the same time with hyphens for its colons.
    auto t = ParseRFC3339(buildVersion);
    ASSERT_TRUE(t.ok()) << buildVersion;
    EXPECT_TRUE(buildVersion.ends_with("Z"));
    if (buildReleaseTag.starts_with("DEVELOPMENT.")) {
        std::string hyphens(buildVersion);
        std::replace(hyphens.begin(), hyphens.end(), ':', '-');
        EXPECT_EQ(buildReleaseTag, "DEVELOPMENT." + hyphens);
    }
}

}  // namespace
}  // namespace vorex
