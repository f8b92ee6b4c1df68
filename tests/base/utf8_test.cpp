/*
 * Checks UTF-8 decoding, validation and encoding for sequences of one to four bytes. A table feeds
 * DecodeRune good and malformed input, and a second test sends code points through AppendUTF8 and
 * back.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vorex {
namespace {

TEST(UTF8, DecodeStrictly) {
    struct Case {
        std::string in;
        char32_t r;
        size_t width;
    } cases[] = {
        {"a", 'a', 1},
        {"\xC3\xBC", 0xFC, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xC0\xAF", kRuneError, 1},          // overlong
        {"\xED\xA0\x80", kRuneError, 1},      // surrogate
        {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
        {"\xE2\x82", kRuneError, 1},          // cut short
        {"\xFF", kRuneError, 1},
    };
    for (const auto& c : cases) {
        Rune rn = DecodeRune(c.in);
        EXPECT_EQ(rn.r, c.r) << c.in;
        // A malformed sequence has width 1 however long it is, so a caller that advances by the
        // width resumes at the very next byte.
        EXPECT_EQ(rn.width, c.width) << c.in;
    }
    EXPECT_TRUE(ValidUTF8("photos/\xC3\xBC.jpg"));
    EXPECT_TRUE(ValidUTF8(""));
    EXPECT_FALSE(ValidUTF8("a\xFF"));
}

TEST(UTF8, AppendRoundTrips) {
    for (char32_t r : {char32_t('x'), char32_t(0xFC), char32_t(0x20AC), char32_t(0x1F600)}) {
        std::string s;
        AppendUTF8(s, r);
        Rune rn = DecodeRune(s);
        EXPECT_EQ(rn.r, r);
        EXPECT_EQ(rn.width, s.size());
    }
}

}  // namespace
}  // namespace vorex
