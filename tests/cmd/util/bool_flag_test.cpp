// The on/off setting: its strict parser and its stored JSON form.
#include "cmd/util/bool_flag.h"

#include <gtest/gtest.h>

#include "cmd/config/server_config.h"

namespace vorex {
namespace {

// The match is exact: case is not folded, blanks are not trimmed, and an empty string is refused
// here although the stored JSON form accepts it as on.
TEST(ParseBoolFlag, ExactOnAndOffOnly) {
    EXPECT_TRUE(ParseBoolFlag("on")->On);
    EXPECT_FALSE(ParseBoolFlag("off")->On);
    for (const char* bad : {"On", "OFF", "true", "1", "", " on"}) {
        auto r = ParseBoolFlag(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // The rejected text is quoted unchanged, so " on" keeps its leading blank in the message.
        EXPECT_EQ(r.err().Message(), "invalid value \u2018" + std::string(bad) + "\u2019 for BoolFlag");
    }
    EXPECT_EQ(BoolFlag{true}.String(), "on");
    EXPECT_EQ(BoolFlag{false}.String(), "off");
}

TEST(BoolFlagJSON, EmptyStringIsOnOtherWordsFail) {
    struct Case {
        const char* doc;
        bool on;
        const char* err;  // empty: accepted
    } cases[] = {
        {R"({"worm": "on"})", true, ""},
        {R"({"worm": "off"})", false, ""},
        {R"({"worm": ""})", true, ""},
        {R"({"worm": "yes"})", false, "invalid value \u2018yes\u2019 for BoolFlag"},
    };
    for (const auto& c : cases) {
        serverConfigV33 cfg;
        // A fresh config for each case keeps one document's result from leaking into the next.
        Error err = unmarshalServerConfig(c.doc, cfg);
        if (*c.err == 0) {
            ASSERT_FALSE(err) << c.doc << ": " << err.Message();
            EXPECT_EQ(cfg.Worm.On, c.on) << c.doc;
        } else {
            ASSERT_TRUE(err) << c.doc;
            // Only a fragment is looked for, so the decoder may put its own text around the
            // parser's message.
            EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
        }
    }
    // JSON that is not a string fails and leaves the value as it was.
    serverConfigV33 cfg;
    // Starting from true makes an overwrite visible, because a failed decode that reset the flag
    // would leave false.
    cfg.Worm.On = true;
    EXPECT_TRUE(unmarshalServerConfig(R"({"worm": 1})", cfg));
    EXPECT_TRUE(cfg.Worm.On);
}

}  // namespace
}  // namespace vorex
