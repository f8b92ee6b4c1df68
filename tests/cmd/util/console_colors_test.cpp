#include "cmd/util/console_colors.h"

#include <gtest/gtest.h>

namespace vorex {
namespace {

// Both forms of every function, on a terminal and elsewhere; the check is
// put back to "no terminal" afterwards.
TEST(ConsoleColors, FollowTheTerminalCheck) {
    struct restore {
        ~restore() { initConsoleColors([] { return false; }); }
    } r;
    struct Case {
        const colorFunc& fn;
        std::string sgr;
    } cases[] = {
        {colorBold, "1"},        {colorRed, "31"},     {colorBlue, "34"},  {colorCyanBold, "36;1"},
        {colorYellowBold, "33;1"}, {colorBgYellow, "43"}, {colorBlack, "30"},
    };
    initConsoleColors([] { return true; });
    for (const Case& c : cases) {
        EXPECT_EQ(c.fn("100% ready"), "\x1b[" + c.sgr + "m100% ready\x1b[0m");
        EXPECT_EQ(c.fn("%d Online, %s", 3, "ok"), "\x1b[" + c.sgr + "m3 Online, ok\x1b[0m");
    }
    initConsoleColors([] { return false; });
    for (const Case& c : cases) {
        EXPECT_EQ(c.fn("100% ready"), "100% ready");
        EXPECT_EQ(c.fn("%d Online, %s", 3, "ok"), "3 Online, ok");
    }
    // The check is asked once, when the functions are fixed.
    int asked = 0;
    initConsoleColors([&] {
        ++asked;
        return true;
    });
    (void)colorBold("a");
    (void)colorRed("b");
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace vorex
