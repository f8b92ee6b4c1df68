/*
 * Checks path cleaning and joining, quoting, splitting, trimming, case mapping, replacing and the
 * parsing of numbers and booleans. The larger tests walk a table of inputs and wanted results, and
 * stream the row's text into the failure message so that a failing row can be told from the
 * others. PathClean is also compared with cleanByElements, a plain second implementation, over all
 * short paths from a three-character alphabet. In the number tables an empty error text marks a
 * row that must succeed, and any other text must match the error message exactly. PathJoin and
 * pathJoin are separate functions that differ in how they treat a trailing slash.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorex {
namespace {

using Strings = std::vector<std::string>;

// Cleaning works on the text alone. A ".." removes the element before it; with none left it is
// kept in a relative path and dropped at the root, so "abc/def/../../.." gives ".." but
// "/abc/def/../../.." gives "/".
TEST(PathClean, LexicalCleaning) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {"abc", "abc"},
        {"a/b/c", "a/b/c"},
        {".", "."},
        {"..", ".."},
        {"../..", "../.."},
        {"../../abc", "../../abc"},
        {"/abc", "/abc"},
        {"/", "/"},
        // trailing slashes
        {"abc/", "abc"},
        {"./", "."},
        {"../", ".."},
        {"/abc/", "/abc"},
        // repeated slashes
        {"abc//def//ghi", "abc/def/ghi"},
        {"//abc", "/abc"},
        {"///abc", "/abc"},
        {"//abc//", "/abc"},
        // "." elements
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/.", "abc"},
        // ".." elements
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/..", "abc"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"abc/./../def", "def"},
        {"abc//./../def", "def"},
        {"abc/../../././../def", "../../def"},
        // names that merely start with dots are ordinary
        {"...", "..."},
        {"a/.b/..c", "a/.b/..c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathClean(c.in), c.want) << c.in;
        EXPECT_EQ(PathClean(PathClean(c.in)), c.want) << "cleaning is idempotent: " << c.in;
    }
}

// Cleaning by the element rules, written plainly, for comparison.
std::string cleanByElements(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    // Elements that have survived so far. In a relative path, any ".." among them stand at the
    // front, since one is added only when nothing else is left to remove.
    std::vector<std::string> kept;
    for (const auto& e : Split(p, "/")) {
        // Leading, doubled and trailing slashes come out of Split as empty elements, so this one
        // test drops them all.
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A kept ".." must not be cancelled by the next one, or "../.." would clean to "."
            // instead of staying as it is.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                // A rooted path skips this, because nothing lies above "/": "/../a" becomes "/a".
                kept.push_back("..");
            }
            continue;
        }
        kept.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    // The slash goes before the second and later elements only; the root already supplied the
    // first one, so "/a/b" does not become "//a/b".
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
    // A relative path whose elements all cancel, such as "a/..", leaves nothing and is written as
    // ".".
    return out.empty() ? "." : out;
}

TEST(PathClean, EveryShortPathCleansByTheElementRules) {
    // Every text of up to seven bytes from "a", "." and "/": paths that are
    // already clean come back as they are, the others cleaned.
    std::vector<std::string> texts{""};
    // Each pass extends the texts of the previous length, which start at `from`, by one character.
    // Seven passes give 1 + 3 + 9 + ... + 2187 = 3280 texts, the empty one included.
    for (size_t len = 1, from = 0; len <= 7; ++len) {
        // The end is fixed before the loop because push_back grows the same vector; reading size()
        // in the condition would make the loop chase its own output.
        const size_t to = texts.size();
        for (size_t i = from; i < to; ++i) {
            // The sum is a new string, complete before push_back runs, so a reallocation of the
            // vector cannot disturb it.
            for (char c : {'a', '.', '/'}) texts.push_back(texts[i] + c);
        }
        from = to;
    }
    for (const std::string& t : texts) {
        EXPECT_EQ(PathClean(t), cleanByElements(t)) << t;
        // An empty first element is skipped, so the result is "b". Gluing the parts together as ""
        // + "/b" would wrongly make the path rooted, hence the separate case.
        EXPECT_EQ(PathJoin(t, "b"), t.empty() ? "b" : cleanByElements(t + "/b")) << t;
    }
}

TEST(PathJoin, JoinsNonEmptyElementsAndCleans) {
    // With no non-empty element the result is "", unlike PathClean, which turns "" into ".".
    EXPECT_EQ(PathJoin(), "");
    EXPECT_EQ(PathJoin(""), "");
    EXPECT_EQ(PathJoin("", ""), "");
    EXPECT_EQ(PathJoin("a"), "a");
    EXPECT_EQ(PathJoin("a", "b"), "a/b");
    EXPECT_EQ(PathJoin("a", ""), "a");
    EXPECT_EQ(PathJoin("", "b"), "b");
    EXPECT_EQ(PathJoin("/", "a"), "/a");
    // The only non-empty element is the root, and its slash must survive although other trailing
    // slashes are dropped.
    EXPECT_EQ(PathJoin("/", ""), "/");
    EXPECT_EQ(PathJoin("a/", "b/"), "a/b");
    EXPECT_EQ(PathJoin("a//b/"), "a/b");
    // Cleaning runs over the joined text "a/../b/./c", so a ".." in one element can remove the
    // element before it.
    EXPECT_EQ(PathJoin("a", "../b", "./c"), "b/c");
    EXPECT_EQ(PathJoin({"x", "y", "z"}), "x/y/z");

    std::string owned = "bucket";
    std::string_view view = "object";
    // One call may mix a std::string, a string_view and a literal.
    EXPECT_EQ(PathJoin(owned, view, "part.1"), "bucket/object/part.1");
    EXPECT_EQ(PathJoin(Strings{"a", "", "b"}), "a/b");
    EXPECT_EQ(PathJoin(Strings{}), "");
}

// The three functions treat a trailing slash differently. For "a/b/" the base ignores it and is
// "b", while the directory is what stands before the last slash, "a/b". The extension starts at
// the last dot of the last element, so "a.d/b" has none and "b.tar.gz" has ".gz".
TEST(PathBaseDirExt, Table) {
    struct Case {
        const char* in;
        const char* base;
        const char* dir;
        const char* ext;
    } cases[] = {
        {"", ".", ".", ""},        {".", ".", ".", "."},
        {"/", "/", "/", ""},       {"////", "/", "/", ""},
        {"a", "a", ".", ""},       {"a/b", "b", "a", ""},
        {"a/b/", "b", "a/b", ""},  {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz"},
        {"a.d/b", "b", "a.d", ""}, {"x//y.txt", "y.txt", "x", ".txt"},
        {"/a", "a", "/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathBase(c.in), c.base) << c.in;
        EXPECT_EQ(PathDir(c.in), c.dir) << c.in;
        EXPECT_EQ(PathExt(c.in), c.ext) << c.in;
    }
}

TEST(Quote, EscapesLikeTheUsualQuotedForm) {
    struct Case {
        // A std::string rather than a char pointer, so that a row can hold a zero byte; a pointer
        // would end the text there.
        std::string in;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a b", R"("a b")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0", 1), R"("\x00")"},
        {"\x04\x1f\x7f", R"("\x04\x1f\x7f")"},
        // invalid UTF-8: stray bytes, overlong form, surrogate, truncated sequence
        {"\xff", R"("\xff")"},
        {"\xc0\x80", R"("\xc0\x80")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"a\xe6\x97", R"("a\xe6\x97")"},
        // printable UTF-8 kept
        {"日本語", "\"日本語\""},
        {"\u263a", "\"\u263a\""},
        {"\U0001F600", "\"\U0001F600\""},
        {"\u00b5s", "\"\u00b5s\""},
        // non-printable characters
        {"\u0085", R"("\u0085")"},
        {"\u00a0", R"("\u00a0")"},
        {"\u00ad", R"("\u00ad")"},
        {"\u200b", R"("\u200b")"},
        {"\u2028", R"("\u2028")"},
        {"\ufeff", R"("\ufeff")"},
        {"\uffff", R"("\uffff")"},
        {"\U000F0000", R"("\U000f0000")"},
        {"\U0010ffff", R"("\U0010ffff")"},
    };
    // Rows are named by the wanted text, because the input may hold bytes that do not print.
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(ListText, BracketsAndBlanks) {
    EXPECT_EQ(listText({}), "[]");
    EXPECT_EQ(listText({"a"}), "[a]");
    EXPECT_EQ(listText({"a", "b", "c"}), "[a b c]");
    // Elements are neither quoted nor skipped, so two empty ones leave just the blank between
    // them.
    EXPECT_EQ(listText({"", ""}), "[ ]");
}

// An empty separator splits between UTF-8 characters, not bytes, so "a日b" gives three pieces. An
// empty text gives one empty piece with a real separator but no pieces at all with an empty one.
TEST(Split, SeparatorSemantics) {
    struct Case {
        const char* s;
        const char* sep;
        // The largest number of pieces; negative means no limit and 0 gives none. The last piece
        // keeps the rest unsplit, so "a,b,c" with 2 gives "a" and "b,c".
        int n;
        Strings want;
    } cases[] = {
        {"a,b,c", ",", -1, {"a", "b", "c"}},
        {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
        {"", ",", -1, {""}},
        {",", ",", -1, {"", ""}},
        {"abc", "abc", -1, {"", ""}},
        {"a,b", "x", -1, {"a,b"}},
        {"a--b--c", "--", -1, {"a", "b", "c"}},
        {"abc", "", -1, {"a", "b", "c"}},
        {"a日b", "", -1, {"a", "日", "b"}},
        {"", "", -1, {}},
        {"a,b,c", ",", 0, {}},
        {"a,b,c", ",", 1, {"a,b,c"}},
        {"a,b,c", ",", 2, {"a", "b,c"}},
        {"a,b,c", ",", 5, {"a", "b", "c"}},
        {"abc", "", 2, {"a", "bc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want) << c.s << " / " << c.sep << " / " << c.n;
        // Split takes no limit, so it can be held against the unlimited rows only.
        if (c.n < 0) {
            EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
        }
    }
    // Invalid UTF-8 bytes stand alone when splitting into characters.
    EXPECT_EQ(Split("a\xff\xfe", ""), (Strings{"a", "\xff", "\xfe"}));
}

TEST(Split, JoinInvertsSplit) {
    // This holds for "" and ",," too because Split keeps empty pieces: ",," gives three, and
    // joining them puts both commas back.
    for (const char* s : {"", "a", "a,b,,c", ",,", "x,"}) EXPECT_EQ(Join(Split(s, ","), ","), s);
    EXPECT_EQ(Join({}, ","), "");
    EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(Trim, PrefixSuffixSpaceAndCutset) {
    EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
    // A text without the prefix comes back unchanged, and so does one shorter than the suffix, as
    // "a" with "ab" below.
    EXPECT_EQ(TrimPrefix("x", "prefix-"), "x");
    EXPECT_EQ(TrimSuffix("a.tar.gz", ".gz"), "a.tar");
    EXPECT_EQ(TrimSuffix("a", "ab"), "a");
    EXPECT_EQ(TrimSpace(" \t\n\v\f\r a b \r\n"), "a b");
    EXPECT_EQ(TrimSpace("   "), "");
    EXPECT_EQ(TrimSpace(""), "");
    // The whole run at the one end goes, up to the first character outside the set; the run at the
    // other end stays.
    EXPECT_EQ(TrimLeft("xxaxx", "x"), "axx");
    EXPECT_EQ(TrimRight("xxaxx", "x"), "xxa");
    EXPECT_EQ(Trim("\"etag\"", "\""), "etag");
    EXPECT_EQ(Trim("////", "/"), "");
    // An empty prefix matches, as does an empty text in Contains below.
    EXPECT_TRUE(HasPrefix("abc", ""));
    EXPECT_TRUE(HasPrefix("abc", "ab"));
    // The prefix is longer than the text, which must give false without a read past the end.
    EXPECT_FALSE(HasPrefix("ab", "abc"));
    EXPECT_TRUE(HasSuffix("abc", "bc"));
    EXPECT_FALSE(HasSuffix("abc", "ab"));
    EXPECT_TRUE(Contains("abc", "b"));
    EXPECT_TRUE(Contains("abc", ""));
    EXPECT_FALSE(Contains("abc", "d"));
}

TEST(Fields, SplitsAroundWhiteSpaceRuns) {
    // Unlike Split, a run of blanks counts as one separator, and blanks at the ends give no empty
    // pieces.
    EXPECT_EQ(Fields("  a  b\tc\n"), (Strings{"a", "b", "c"}));
    EXPECT_EQ(Fields(" \t "), Strings{});
    EXPECT_EQ(Fields("one"), Strings{"one"});
}

TEST(Cut, AroundFirstSeparator) {
    CutResult r = Cut("k=v=w", "=");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.before, "k");
    EXPECT_EQ(r.after, "v=w");
    // Without a separator the whole text lands in `before`. Since `after` is also empty for "kv=",
    // `found` is what tells the two apart.
    r = Cut("kv", "=");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.before, "kv");
    EXPECT_EQ(r.after, "");
}

TEST(AsciiCase, MappingAndFolding) {
    // Only ASCII letters are mapped. The bytes of "Ä" pass through unchanged, so the UTF-8 text
    // stays valid.
    EXPECT_EQ(ToLower("Hello, WORLD 123 Ä"), "hello, world 123 Ä");
    EXPECT_EQ(ToUpper("Hello, world 123 ä"), "HELLO, WORLD 123 ä");
    EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
    EXPECT_TRUE(EqualFold("", ""));
    EXPECT_FALSE(EqualFold("abc", "abd"));
    EXPECT_FALSE(EqualFold("abc", "ab"));
    EXPECT_FALSE(EqualFold("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
}

// Matches are taken from the left and do not overlap, so "aaa" with "aa" becomes "b" plus the
// leftover "a". An empty `from` matches before each character and at the end: "日b" gives "-日-b-",
// with no dash inside the three bytes of "日".
TEST(ReplaceAll, Table) {
    struct Case {
        const char* s;
        const char* from;
        const char* to;
        const char* want;
    } cases[] = {
        {"hello", "l", "L", "heLLo"}, {"hello", "x", "y", "hello"}, {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},     {"abc", "", "-", "-a-b-c-"},  {"日b", "", "-", "-日-b-"},
        {"", "", "-", "-"},           {"a/b/c", "/", "", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s;
}

// "" as the wanted error means success with `value`.
struct IntCase {
    const char* in;
    // 0 takes the base from the prefix: 0x, 0b, 0o, or a bare leading 0 for octal. So "010" is 8
    // and "08" is a syntax error, since 8 is no octal digit.
    int base;
    // The width the value must fit: 8 allows -128 to 127. 0 is accepted, while 65 is refused with
    // an error of its own.
    int bits;
    // Not looked at in rows that want an error; they hold 0.
    int64_t value;
    const char* err;
};

TEST(ParseInt, Table) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The magnitude of kMin is one more than kMax, so 9223372036854775808 fits with a minus sign
    // and is out of range without it.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    IntCase cases[] = {
        {"0", 10, 64, 0, ""},
        {"-0", 10, 64, 0, ""},
        {"+5", 10, 64, 5, ""},
        {"12345", 10, 64, 12345, ""},
        {"-12345", 10, 64, -12345, ""},
        {"9223372036854775807", 10, 64, kMax, ""},
        {"-9223372036854775808", 10, 64, kMin, ""},
        {"9223372036854775808", 10, 64, 0,
         R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
        {"-9223372036854775809", 10, 64, 0,
         R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
        {"99999999999999999999999", 10, 64, 0,
         R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
        {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
        {"abc", 10, 64, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
        {"-", 10, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
        {" 1", 10, 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
        {"1 ", 10, 64, 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
        {"--1", 10, 64, 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
        // base from the prefix
        {"0x10", 0, 64, 16, ""},
        {"0X1f", 0, 64, 31, ""},
        {"-0x10", 0, 64, -16, ""},
        {"010", 0, 64, 8, ""},
        {"0o17", 0, 64, 15, ""},
        {"0b101", 0, 64, 5, ""},
        {"0", 0, 64, 0, ""},
        {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
        {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
        {"0x10", 10, 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
        // underscores only with base 0, and only between digits
        {"1_000", 0, 64, 1000, ""},
        {"0x_1f", 0, 64, 31, ""},
        {"0_7", 0, 64, 7, ""},
        {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
        {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
        {"1_", 0, 64, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
        {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
        // explicit bases
        {"ff", 16, 64, 255, ""},
        {"FF", 16, 64, 255, ""},
        {"z", 36, 64, 35, ""},
        {"777", 8, 64, 511, ""},
        {"8", 8, 64, 0, R"(strconv.ParseInt: parsing "8": invalid syntax)"},
        {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
        {"1", 37, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
        // bit sizes
        {"127", 10, 8, 127, ""},
        {"-128", 10, 8, -128, ""},
        {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
        {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
        {"2147483647", 10, 32, 2147483647, ""},
        {"2147483648", 10, 32, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
        {"5", 10, 0, 5, ""},
        {"5", 10, 65, 0, R"(strconv.ParseInt: parsing "5": invalid bit size 65)"},
    };
    for (const auto& c : cases) {
        Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
        // Tests the first character of the wanted text; comparing the pointer with "" would
        // compare addresses.
        if (*c.err == '\0') {
            // An ASSERT, since *r below may be read only when the parse succeeded.
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
            EXPECT_EQ(*r, c.value) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.err().Message(), c.err);
            // Syntax, range, base and bit size errors must all be found as a NumError; the pointer
            // is checked before it is used on the next line.
            ASSERT_NE(r.err().As<NumError>(), nullptr);
            EXPECT_EQ(r.err().As<NumError>()->Func, "ParseInt");
        }
    }
}

TEST(ParseInt, ErrorsCarryTheirCause) {
    // Is matches on the cause behind the message, so callers can tell a number that is too large
    // from text that is no number. Both calls rely on the default base and bit size.
    EXPECT_TRUE(Is(ParseInt("99999999999999999999").err(), ErrRange));
    EXPECT_TRUE(Is(ParseInt("x").err(), ErrSyntax));
    // The unsigned parser takes no sign at all, so "-1" is bad syntax and not a value out of
    // range.
    EXPECT_TRUE(Is(ParseUint("-1").err(), ErrSyntax));
    EXPECT_FALSE(Is(ParseInt("x").err(), ErrRange));
}

// The largest value is 18446744073709551615, and one more fails in decimal and in hex alike. "+1"
// is refused here, although ParseInt accepts "+5".
TEST(ParseUint, Table) {
    struct Case {
        const char* in;
        int base;
        int bits;
        uint64_t value;
        const char* err;
    } cases[] = {
        {"0", 10, 64, 0, ""},
        {"18446744073709551615", 10, 64, std::numeric_limits<uint64_t>::max(), ""},
        {"18446744073709551616", 10, 64, 0,
         R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
        {"0xffffffffffffffff", 0, 64, std::numeric_limits<uint64_t>::max(), ""},
        {"0x10000000000000000", 0, 64, 0,
         R"(strconv.ParseUint: parsing "0x10000000000000000": value out of range)"},
        {"255", 10, 8, 255, ""},
        {"256", 10, 8, 0, R"(strconv.ParseUint: parsing "256": value out of range)"},
        {"-1", 10, 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
        {"+1", 10, 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
        {"", 10, 64, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
        {"010", 0, 64, 8, ""},
    };
    for (const auto& c : cases) {
        Result<uint64_t> r = ParseUint(c.in, c.base, c.bits);
        if (*c.err == '\0') {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
            EXPECT_EQ(*r, c.value) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.err().Message(), c.err);
        }
    }
}

// Hex texts need a binary exponent: "0X1.8P1" is 1.5 * 2 = 3, while "0x1" alone is a syntax error.
// Too large a value is an error, but one too small reads as zero.
TEST(ParseFloat, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* in;
        // With 32 the value is rounded to float before it is widened, so "0.1" must equal 0.1f and
        // not 0.1. 3.5e38 is above the largest float, about 3.4028e38, and is out of range.
        int bits;
        double value;
        const char* err;
    } cases[] = {
        {"0", 64, 0, ""},
        {"1.5", 64, 1.5, ""},
        {"-0.25", 64, -0.25, ""},
        {"+3", 64, 3, ""},
        {"1e3", 64, 1000, ""},
        {"1E-2", 64, 0.01, ""},
        {"1e+2", 64, 100, ""},
        {".5", 64, 0.5, ""},
        {"5.", 64, 5, ""},
        {"1_000.5", 64, 1000.5, ""},
        {"0x1p-2", 64, 0.25, ""},
        {"0X1.8P1", 64, 3, ""},
        {"-0x10p0", 64, -16, ""},
        {"inf", 64, inf, ""},
        {"+Inf", 64, inf, ""},
        {"-Infinity", 64, -inf, ""},
        {"1e-400", 64, 0, ""},  // underflow reads as zero
        {"4.9e-324", 64, 4.9e-324, ""},
        {"3.4e38", 32, static_cast<double>(3.4e38f), ""},
        {"0.1", 32, static_cast<double>(0.1f), ""},
        {"1e400", 64, 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
        {"-1e400", 64, 0, R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
        {"0x1p2000", 64, 0, R"(strconv.ParseFloat: parsing "0x1p2000": value out of range)"},
        {"3.5e38", 32, 0, R"(strconv.ParseFloat: parsing "3.5e38": value out of range)"},
        {"", 64, 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        {"abc", 64, 0, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
        {".", 64, 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
        {"-", 64, 0, R"(strconv.ParseFloat: parsing "-": invalid syntax)"},
        {"1e", 64, 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
        {"1e+", 64, 0, R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
        {"e1", 64, 0, R"(strconv.ParseFloat: parsing "e1": invalid syntax)"},
        {"1.2.3", 64, 0, R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
        {"1x", 64, 0, R"(strconv.ParseFloat: parsing "1x": invalid syntax)"},
        {"0x1", 64, 0, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
        {"1__0", 64, 0, R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
        {"+nan", 64, 0, R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
        {"infinit", 64, 0, R"(strconv.ParseFloat: parsing "infinit": invalid syntax)"},
        {" 1", 64, 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
        {"1", 16, 0, R"(strconv.ParseFloat: parsing "1": invalid bit size 16)"},
    };
    for (const auto& c : cases) {
        Result<double> r = ParseFloat(c.in, c.bits);
        if (*c.err == '\0') {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
            // Exact equality is meant: parsing must give the very double that the literal stands
            // for, with no tolerance.
            EXPECT_EQ(*r, c.value) << c.in;
        } else {
            // The message is built only if the assertion fails, which is just when r holds a value
            // to print.
            ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
            EXPECT_EQ(r.err().Message(), c.err);
        }
    }
    // NaN is unequal to itself, so it cannot be a row compared with EXPECT_EQ and is tested by
    // isnan.
    Result<double> nan = ParseFloat("NaN");
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_TRUE(Is(ParseFloat("1e999").err(), ErrRange));
}

TEST(ParseBool, ExactlyTheTwelveForms) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        ASSERT_TRUE(ParseBool(t).ok()) << t;
        EXPECT_TRUE(*ParseBool(t)) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        ASSERT_TRUE(ParseBool(f).ok()) << f;
        EXPECT_FALSE(*ParseBool(f)) << f;
    }
    // Near misses: case may not be mixed freely, blanks are not trimmed, and numbers other than 0
    // and 1 are refused.
    for (const char* bad : {"", "x", "yes", "tRUE", "fALSE", " true", "2", "on"}) {
        Result<bool> r = ParseBool(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.err().Message(),
                  std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
    }
}

// Joins and cleans like PathJoin, then keeps one trailing slash if the last element ends in one.
// So "a/" and "b/" give "a/b/", where PathJoin gives "a/b".
TEST(PathJoin, ObjectLayerJoinKeepsTrailingSlash) {
    struct Case {
        std::vector<std::string> in;
        std::string want;
    } cases[] = {
        {{"a/", "b/"}, "a/b/"},
        {{"a", "b"}, "a/b"},
        {{"a", "b/"}, "a/b/"},
        {{"a//b/"}, "a/b/"},
        {{}, ""},
        {{"", ""}, ""},
        {{"", "a"}, "a"},
        {{"/a", "b"}, "/a/b"},
        {{"a", "./b", "../c"}, "a/c"},
        {{"a", "..", ".."}, ".."},
        {{"/", "..", "x"}, "/x"},
        {{"a", ".."}, "."},
        {{"bucket", "dir/", ""}, "bucket/dir"},  // only the last element's slash counts
        {{"a\\b", "c"}, "a\\b/c"},               // only "/" separates
    };
    for (const auto& c : cases) {
        // PrintToString is needed because a vector has no stream operator of its own.
        EXPECT_EQ(pathJoin(c.in), c.want) << testing::PrintToString(c.in);
    }
    // The same join must also be reachable with separate arguments, a braced list and no
    // arguments.
    EXPECT_EQ(pathJoin("a", "b/"), "a/b/");
    EXPECT_EQ(pathJoin({"x", "y"}), "x/y");
    EXPECT_EQ(pathJoin(), "");
}

}  // namespace
}  // namespace vorex
