/*
 * Checks that a gateway mode list recognises only the exact words S3 and C, alone or together, and
 * counts as unset with other words.
 */
#include "cmd/util/gateway_sse.h"

#include <gtest/gtest.h>

namespace vorex {
namespace {

TEST(GatewaySSE, ModeWords) {
    EXPECT_FALSE(gatewaySSEModes.IsSet()) << "the server sets no gateway mode";
    gatewaySSE s3{"S3"}, c{"C"}, both{"C", "S3"}, other{"s3", "KMS"};
    EXPECT_TRUE(s3.SSES3());
    EXPECT_FALSE(s3.SSEC());
    EXPECT_TRUE(c.SSEC());
    EXPECT_TRUE(c.IsSet());
    EXPECT_TRUE(both.SSES3() && both.SSEC());
    EXPECT_FALSE(other.IsSet()) << "the words are exact";
}

}  // namespace
}  // namespace vorex
