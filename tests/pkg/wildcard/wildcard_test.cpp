#include "pkg/wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace vorex::wildcard {
namespace {

TEST(WildcardMatchSimple, Table) {
    struct Case {
        std::string pattern;
        std::string name;
        bool want;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything/at all", true},
        {"text/plain", "text/plain", true},
        {"text/plain", "text/plainx", false},
        {"text/*", "text/csv", true},
        {"text/*", "text/", true},
        {"text/*", "text", false},
        {"video/*", "audio/mp4", false},
        {"*/json", "application/json", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"a*b*c", "acb", false},
        {"**", "", true},
        {"a**", "a", true},
        {"?", "", false},
        {"?", "a", true},
        {"?", "ab", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"?*", "", false},
        {"?*", "x", true},
        // "?" is one character, not one byte.
        {"?", "\xc3\xbc", true},
        {"??", "\xc3\xbc", false},
        {"caf?", "caf\xc3\xa9", true},
        // Invalid bytes count as one replacement character each.
        {"?", "\xff", true},
        {"??", "\xff\xfe", true},
        {"\xff", "\xfe", true},
        {"a\xffz", "a\xef\xbf\xbdz", true},
        // Case counts.
        {"Text/*", "text/csv", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchSimple(c.pattern, c.name), c.want) << "pattern " << c.pattern << " name " << c.name;
    }
}

TEST(WildcardMatchSimple, ManyStarsStayFast) {
    // A pattern shape that makes naive backtracking exponential.
    std::string pattern;
    for (int i = 0; i < 30; i++) pattern += "a*";
    pattern += "b";
    const std::string name(200, 'a');
    EXPECT_FALSE(MatchSimple(pattern, name));
    EXPECT_TRUE(MatchSimple(pattern, name + "b"));
}

}  // namespace
}  // namespace vorex::wildcard
