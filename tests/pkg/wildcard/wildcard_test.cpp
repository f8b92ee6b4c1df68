/*
 * Tests the two wildcard matchers in three ways: a fixed table of edge cases, random inputs judged
 * by a slow recursive reference, and a long pattern of many stars. The random test goes through
 * the code twice for each input: deepMatchRune gets the code points directly, then Match or
 * MatchSimple gets the same texts encoded as UTF-8. A fault in the encoding or in the choice of
 * path therefore shows up apart from one in the matching itself.
 */
#include "pkg/wildcard/wildcard.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorex::wildcard {
namespace {

// `match` is what Match must return and `simple` what MatchSimple must return. For "a?" against
// "a" they are false and true, because only MatchSimple lets a "?" stand for nothing once the name
// is used up. For "a?b" both are false, since the literal "b" still needs a character.
struct Case {
    std::string pattern;
    std::string name;
    bool match;
    bool simple;
};

// Both matchers over one table: they differ only where "?" meets the end of the name.
const Case kCases[] = {
    {"", "", true, true},
    {"", "a", false, false},
    {"*", "", true, true},
    {"**", "", true, true},
    {"*", "anything/at all", true, true},
    {"a*", "a", true, true},
    {"a*c", "abc", true, true},
    {"a*c", "ab/xc", true, true},
    {"a*b", "a/x/y/b", true, true},
    {"a*c", "abd", false, false},
    {"a?c", "abc", true, true},
    {"a?", "a", false, true},
    {"a??", "a", false, true},
    {"a?*", "a", false, true},
    {"a?b", "a", false, false},
    {"?", "", false, true},
    {"?*", "", false, true},
    {"*?", "", false, true},
    {"?", "\xc3\xa9", true, true},
    {"??", "\xc3\xa9", false, true},
    {"A*", "abc", false, false},
    {"arn:aws:s3:::bucket/*", "arn:aws:s3:::bucket/", true, true},
    {"arn:aws:s3:::bucket/*", "arn:aws:s3:::bucket", false, false},
    {"text/plain", "text/plain", true, true},
    {"text/plain", "text/plainx", false, false},
    {"text/*", "text/csv", true, true},
    {"text/*", "text", false, false},
    {"*/json", "application/json", true, true},
    {"a*b*c", "aXXbYYc", true, true},
    {"a*b*c", "aXXbYY", false, false},
    {"a*b*c", "acb", false, false},
    {"*a", "aa", true, true},
    {"*ab", "xa", false, false},
    {"a*?", "a", false, true},
    {"a*?", "ab", true, true},
    {"?", "ab", false, false},
    {"a?c", "ac", false, false},
    {"caf?", "caf\xc3\xa9", true, true},
    // Invalid bytes count as one replacement character each.
    {"?", "\xff", true, true},
    {"??", "\xff\xfe", true, true},
    {"\xff", "\xfe", true, true},
    {"a\xffz", "a\xef\xbf\xbdz", true, true},
};

TEST(Wildcard, EdgeTable) {
    for (const auto& c : kCases) {
        EXPECT_EQ(Match(c.pattern, c.name), c.match) << "Match pattern " << c.pattern << " name " << c.name;
        EXPECT_EQ(MatchSimple(c.pattern, c.name), c.simple)
            << "MatchSimple pattern " << c.pattern << " name " << c.name;
    }
}

// The rules as written: try the star as empty, then let it take one more
// code point. Exponential, so only for short inputs.
bool reference(std::span<const char32_t> str, std::span<const char32_t> pattern, bool simple) {
    // Both spans shrink from the front, so the loop compares the first code points only and a star
    // is the only place that recurses.
    while (!pattern.empty()) {
        const char32_t c = pattern[0];
        if (c == U'*') {
            if (reference(str, pattern.subspan(1), simple)) return true;
            // The pattern keeps its star here, so the next call can drop it or let it take another
            // character. With "a*c" and "abc", the empty star fails on "c" against "b"; the star
            // then takes "b" and "c" meets "c".
            return !str.empty() && reference(str.subspan(1), pattern, simple);
        }
        if (c == U'?') {
            if (str.empty()) {
                if (!simple) return false;
                pattern = pattern.subspan(1);
                continue;
            }
        } else if (str.empty() || str[0] != c) {
            return false;
        }
        str = str.subspan(1);
        pattern = pattern.subspan(1);
    }
    // A used-up pattern matches only if the name is used up too: "?" against "ab" leaves "b" and
    // fails.
    return str.empty();
}

std::string utf8(const std::vector<char32_t>& runes) {
    std::string out;
    for (char32_t r : runes) AppendUTF8(out, r);
    return out;
}

TEST(Wildcard, AgreesWithRecursiveRulesOnRandomInputs) {
    const uint64_t seed = std::random_device{}();
    // The seed differs from run to run, so each failure prints it; putting that number in place of
    // the random seed repeats the run.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const char32_t patAlphabet[] = {U'a', U'b', U'*', U'?'};
    const char32_t nameAlphabet[] = {U'a', U'b', U'\u00e9'};
    for (int iter = 0; iter < 20000; iter++) {
        // Patterns have 0 to 7 characters and names 0 to 8, which covers the empty ones and keeps
        // the exponential reference affordable.
        std::vector<char32_t> p(rng() % 8), s(rng() % 9);
        for (auto& c : p) c = patAlphabet[rng() % 4];
        // Mostly ASCII names, sometimes one with a two-byte character.
        const size_t letters = iter % 4 == 0 ? 3 : 2;
        // With `letters` at 2 the index stops at 1 and the two-byte character is out of reach.
        for (auto& c : s) c = nameAlphabet[rng() % letters];
        for (bool simple : {false, true}) {
            const bool want = reference(s, p, simple);
            ASSERT_EQ(deepMatchRune(s, p, simple), want)
                << "simple " << simple << " pattern " << utf8(p) << " name " << utf8(s);
            // The entry points take a byte path for ASCII texts.
            ASSERT_EQ(simple ? MatchSimple(utf8(p), utf8(s)) : Match(utf8(p), utf8(s)), want)
                << "simple " << simple << " pattern " << utf8(p) << " name " << utf8(s);
        }
    }
}

TEST(Wildcard, ManyStarsStayPolynomial) {
    // Exponential for a backtracking matcher; this finishes at once here.
    std::string pattern;
    for (int i = 0; i < 30; i++) pattern += "a*";
    pattern += "b";
    const std::string name(2000, 'a');
    // The final "b" is missing from the name, so a match can't be found early and every way of
    // spreading the stars would have to be ruled out.
    EXPECT_FALSE(Match(pattern, name));
    EXPECT_FALSE(MatchSimple(pattern, name));
    EXPECT_TRUE(Match(pattern, name + "b"));
    EXPECT_TRUE(MatchSimple(pattern, name + "b"));
}

}  // namespace
}  // namespace vorex::wildcard
