/*
 * Pins down how arguments such as /d{1...4} are recognised, parsed and expanded.
 * FindEllipsesPatterns turns one argument into an ArgPattern holding a Pattern for each range, and
 * Expand turns that into combinations of text pieces, which expandArg joins into whole strings.
 * The parsing tests look at the Pattern fields and at exact error messages, while the expansion
 * tests compare joined results, where order matters. Two limits are tested as well, one on the
 * number of values and one on the total bytes they would take.
 */
#include "pkg/ellipses/ellipses.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorex::ellipses {
namespace {

using Texts = std::vector<std::string>;

// Every combination joined, in expansion order.
Texts expandArg(std::string_view arg) {
    Result<ArgPattern> p = FindEllipsesPatterns(arg);
    EXPECT_TRUE(p.ok()) << arg << ": " << p.err().Message();
    Texts out;
    // The failure is already recorded above, so the empty list only keeps the code from reading a
    // pattern that does not exist.
    if (!p.ok()) return out;
    for (const Texts& combo : p->Expand()) out.push_back(Join(combo, ""));
    return out;
}

// A text counts when it holds "..." or both braces, so /a...b and /d{1} pass while /d{1 does not.
// One plain text makes the whole list false, and an empty list is true because nothing in it
// fails.
TEST(HasEllipses, EveryTextMustHaveOne) {
    struct Case {
        Texts args;
        bool want;
    } cases[] = {
        {{}, true},
        {{"/d{1...4}"}, true},
        {{"/a...b"}, true},
        {{"/d{1}"}, true},
        {{"/d{1"}, false},
        {{"/d1"}, false},
        {{"/d{1...4}", "/e1"}, false},
        {{"/d{1...4}", "/e{1...4}"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(HasEllipses(c.args), c.want) << listText(c.args);
    // The texts can also be passed as separate arguments, mixing literals and std::string.
    EXPECT_TRUE(HasEllipses("/a{1...2}", std::string("/b{1...2}")));
}

// Bounds are decimal when they can be and hexadecimal otherwise: {1...010} gives ten values, so
// 010 is read as ten, while {8...b} runs 8, 9, a, b. The end bound's width sets the zero padding.
TEST(FindEllipsesPatterns, RangeValues) {
    struct Case {
        std::string range;
        Texts seq;
    } cases[] = {
        {"{1...4}", {"1", "2", "3", "4"}},
        {"{0...3}", {"0", "1", "2", "3"}},
        {"{1...010}", {"001", "002", "003", "004", "005", "006", "007", "008", "009", "010"}},
        {"{8...b}", {"8", "9", "a", "b"}},
        {"{0a...0f}", {"0a", "0b", "0c", "0d", "0e", "0f"}},
        {"{9...c}", {"9", "a", "b", "c"}},
        {"{5...5}", {"5"}},
        {"{001...4}", {"1", "2", "3", "4"}},  // padded to the end's width, which is 1
        {"{0...9}", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    };
    for (const Case& c : cases) {
        Result<ArgPattern> p = FindEllipsesPatterns("/d" + c.range);
        ASSERT_TRUE(p.ok()) << c.range << ": " << p.err().Message();
        // Must stop the test on failure, since the next lines index element 0.
        ASSERT_EQ(p->size(), 1u);
        EXPECT_EQ((*p)[0].Seq, c.seq) << c.range;
        EXPECT_EQ((*p)[0].Prefix, "/d");
        EXPECT_EQ((*p)[0].Suffix, "");
    }

    Result<ArgPattern> p = FindEllipsesPatterns("/d{01...16}");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ((*p)[0].Seq.size(), 16u);
    EXPECT_EQ((*p)[0].Seq.front(), "01");
    EXPECT_EQ((*p)[0].Seq.back(), "16");
}

TEST(FindEllipsesPatterns, LargestBoundTerminates) {
    // The end is the largest 64-bit unsigned value. A loop that counts up while the value is at
    // most the end would wrap to 0 and run on.
    Result<ArgPattern> p = FindEllipsesPatterns("/d{18446744073709551614...18446744073709551615}");
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ((*p)[0].Seq, (Texts{"18446744073709551614", "18446744073709551615"}));
}

// Element 0 is the last range in the text and holds what follows it as Suffix. Text between two
// ranges is the Suffix of the left one, so the right one has an empty Prefix.
TEST(FindEllipsesPatterns, PatternsRightMostFirst) {
    Result<ArgPattern> p = FindEllipsesPatterns("http://node{1...2}.example/export{1...4}/x");
    ASSERT_TRUE(p.ok()) << p.err().Message();
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ((*p)[0], (Pattern{"", "/x", {"1", "2", "3", "4"}}));
    EXPECT_EQ((*p)[1], (Pattern{"http://node", ".example/export", {"1", "2"}}));
}

TEST(FindEllipsesPatterns, Errors) {
    // Begins with the closing parenthesis because each expected message puts the argument itself
    // in front of it.
    const std::string formatTail =
        "), Ellipsis range must be provided in format {N...M} where N and M are positive integers, M must be "
        "greater than N,  with an allowed minimum range of 4";
    // Bounds are reported in decimal even when written in hexadecimal, so {f...a} complains about
    // 15 and 10. Upper-case A...B is refused as a format error, not as a bad number.
    struct Case {
        std::string arg;
        std::string want;
    } cases[] = {
        {"/d{4...1}", "Incorrect range start 4 cannot be bigger than end 1"},
        {"/d{f...a}", "Incorrect range start 15 cannot be bigger than end 10"},
        {"/d{1...z}", "strconv.ParseUint: parsing \"z\": invalid syntax"},
        {"/d{...4}", "strconv.ParseUint: parsing \"\": invalid syntax"},
        {"/d{1...99999999999999999999}",
         "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
        {"/d{1..4}", "Invalid ellipsis format in (/d{1..4}" + formatTail},
        {"/d{1,4}", "Invalid ellipsis format in (/d{1,4}" + formatTail},
        {"/x{a}/d{1...4}", "Invalid ellipsis format in (/x{a}/d{1...4}" + formatTail},
        {"/d{1...4}}", "Invalid ellipsis format in (/d{1...4}}" + formatTail},
        {"/d{1...4}/e{1...4", "Invalid ellipsis format in (/d{1...4}/e{1...4" + formatTail},
        {"/d{1...2...3}", "Invalid ellipsis format in (/d{1...2...3}" + formatTail},
        {"/d{1...4}/e{A...B}", "Invalid ellipsis format in (/d{1...4}/e{A...B}" + formatTail},
        // A range error is reported before the braces check.
        {"/x{a}/d{4...1}", "Incorrect range start 4 cannot be bigger than end 1"},
        {"/d{4...1}/e{1...4}", "Incorrect range start 4 cannot be bigger than end 1"},
        // A typo must not expand into billions of endpoints.
        {"/d{1...99999999999}", "Ellipsis range ({1...99999999999}) expands to more than 65536 values"},
        {"/a{1...300}/b{1...300}", "Ellipsis range (/a{1...300}/b{1...300}) expands to more than 65536 values"},
    };
    for (const Case& c : cases) {
        Result<ArgPattern> p = FindEllipsesPatterns(c.arg);
        ASSERT_FALSE(p.ok()) << c.arg;
        EXPECT_EQ(p.err().Message(), c.want) << c.arg;
    }
}

// Both arguments have exactly 65536 combinations, which the count limit allows, so only the byte
// limit can refuse them. The padded range has values 5005 characters wide, about 328 million bytes
// in all; the literal one repeats 303 fixed characters 65536 times, about 19.9 million.
TEST(FindEllipsesPatterns, ExpandedTextIsBounded) {
    // Few values but very wide ones: a zero-padded bound sets every value's width.
    const std::string padded = "{0..." + std::string(5000, '0') + "65535}";
    // Few bytes per value but long literal text repeated in every combination.
    const std::string literal = "/" + std::string(300, 'x') + "{1...256}/y{1...256}";
    struct Case {
        std::string arg;
        std::string want;
    } cases[] = {
        {"/d" + padded, "Ellipsis range (" + padded + ") expands to more than 16777216 bytes"},
        {literal, "Ellipsis range (" + literal + ") expands to more than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        Result<ArgPattern> p = FindEllipsesPatterns(c.arg);
        // The argument is cut to 40 characters to keep a failure readable, as it can be thousands
        // long.
        ASSERT_FALSE(p.ok()) << c.arg.substr(0, 40);
        EXPECT_EQ(p.err().Message(), c.want) << c.arg.substr(0, 40);
    }
    // Wide values are fine while the whole stays small.
    Result<ArgPattern> ok = FindEllipsesPatterns("/d{0..." + std::string(1000, '0') + "4}");
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    // Five values of 1001 characters, each behind "/d", come to 5015 bytes, far below the limit.
    ASSERT_EQ((*ok)[0].Seq.size(), 5u);
    EXPECT_EQ((*ok)[0].Seq[4], std::string(1000, '0') + "4");
}

TEST(ArgPatternExpand, LeftMostRangeVariesFastest) {
    EXPECT_EQ(expandArg("/mnt/disk{1...4}"), (Texts{"/mnt/disk1", "/mnt/disk2", "/mnt/disk3", "/mnt/disk4"}));
    EXPECT_EQ(
        expandArg("http://node{1...2}/disk{1...2}"),
        (Texts{"http://node1/disk1", "http://node2/disk1", "http://node1/disk2", "http://node2/disk2"}));

    // The innermost loop drives the left-most range, which gives the expected order: /r1/s1/t1,
    // /r2/s1/t1, /r1/s2/t1 and so on, 16 in all.
    Texts want;
    for (int t = 1; t <= 4; ++t) {
        for (int s = 1; s <= 2; ++s) {
            for (int r = 1; r <= 2; ++r) {
                want.push_back("/r" + std::to_string(r) + "/s" + std::to_string(s) + "/t" +
                               std::to_string(t));
            }
        }
    }
    EXPECT_EQ(expandArg("/r{1...2}/s{1...2}/t{1...4}"), want);
}

// Dots outside braces are plain text and come through unchanged, as long as the argument also has
// a proper range.
TEST(ArgPatternExpand, LiteralEllipsisKept) {
    EXPECT_EQ(expandArg("/a...b/d{1...4}"), (Texts{"/a...b/d1", "/a...b/d2", "/a...b/d3", "/a...b/d4"}));
    // A "..." in the prefix between two ranges must not lose the prefix.
    EXPECT_EQ(expandArg("/a...b{1...2}/c{1...2}"),
              (Texts{"/a...b1/c1", "/a...b2/c1", "/a...b1/c2", "/a...b2/c2"}));
}

// An ArgPattern without patterns expands to no combinations at all, not to a single empty one.
TEST(PatternExpand, PrefixValueSuffix) {
    Pattern p{"/a", "/b", {"1", "2"}};
    EXPECT_EQ(p.Expand(), (Texts{"/a1/b", "/a2/b"}));
    EXPECT_TRUE(ArgPattern{}.Expand().empty());
}

}  // namespace
}  // namespace vorex::ellipses
