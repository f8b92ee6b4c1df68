/*
 * Expands arguments such as "d{1...4}" into the texts they stand for, within limits on the number
 * of values and on total bytes. FindEllipsesPatterns splits an argument into patterns from right
 * to left, and parseEllipsesRange turns each range into its formatted values. ArgPattern::Expand
 * then builds the combinations, with the pieces of each in left-to-right order again. The limits
 * are checked while the patterns are built, so expanding a pattern made in another way is not
 * bounded.
 */
#include "pkg/ellipses/ellipses.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace vorex::ellipses {

namespace {

constexpr std::string_view openBraces = "{";
constexpr std::string_view closeBraces = "}";
constexpr std::string_view ellipsis = "...";

// Group 1 is greedy, so a match always finds the right-most complete range.
const RE2& ellipsisRangeRegexp() {
    // Compiled once, on first use. Bounds may hold digits and lower-case letters only, so
    // "{A...F}" is not seen as a range.
    static const RE2 re(R"((.*)({[0-9a-z]*\.\.\.[0-9a-z]*})(.*))");
    return re;
}

struct rangeMatch {
    std::string prefix;
    std::string range;
    std::string suffix;
};

// Splits text around its right-most range: "a{1...4}b{1...2}c" gives "a{1...4}b", "{1...2}" and
// "c". The pieces are copied into m.
bool matchRange(std::string_view text, rangeMatch& m) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ellipsisRangeRegexp(), &m.prefix,
                             &m.range, &m.suffix);
}

Error errInvalidArgument() {
    return Error::New("Invalid argument");
}

// A bound in decimal or, failing that, hexadecimal.
struct bound {
    uint64_t value = 0;
    bool hex = false;
};

Result<bound> parseBound(std::string_view s) {
    // Decimal is tried first, so "10" is ten, while "1f" fails as decimal and is read as 31 with
    // hex set. If both fail, the caller gets the error of the hexadecimal attempt.
    if (Result<uint64_t> d = ParseUint(s, 10, 64); d.ok()) return bound{*d, false};
    Result<uint64_t> h = ParseUint(s, 16, 64);
    if (!h.ok()) return h.err();
    return bound{*h, true};
}

std::string formatValue(uint64_t v, bool hex, size_t width) {
    static constexpr char digits[] = "0123456789abcdef";
    const uint64_t base = hex ? 16 : 10;
    std::string out;
    // A do loop, so that 0 still gives one digit. Digits are put in front as they are split off,
    // then zeros fill up to width: 7 with width 2 is "07". A value longer than width is not cut.
    do {
        out.insert(out.begin(), digits[v % base]);
        v /= base;
    } while (v != 0);
    if (out.size() < width) out.insert(0, width - out.size(), '0');
    return out;
}

Error errTooManyValues(std::string_view pattern) {
    return Error::New("Ellipsis range (" + std::string(pattern) + ") expands to more than " +
                      std::to_string(kMaxExpandedArgs) + " values");
}

Error errTooMuchText(std::string_view pattern) {
    return Error::New("Ellipsis range (" + std::string(pattern) + ") expands to more than " +
                      std::to_string(kMaxExpandedBytes) + " bytes");
}

// Digits of v in the given base.
size_t digitCount(uint64_t v, uint64_t base) {
    size_t n = 1;
    while (v >= base) {
        v /= base;
        ++n;
    }
    return n;
}

// The values of "{N...M}", formatted.
Result<std::vector<std::string>> parseEllipsesRange(std::string_view pattern) {
    if (!Contains(pattern, openBraces) || !Contains(pattern, closeBraces)) return errInvalidArgument();
    const std::string_view original = pattern;
    pattern = TrimPrefix(pattern, openBraces);
    pattern = TrimSuffix(pattern, closeBraces);

    std::vector<std::string> parts = Split(pattern, ellipsis);
    if (parts.size() != 2) return errInvalidArgument();

    Result<bound> start = parseBound(parts[0]);
    if (!start.ok()) return start.err();
    Result<bound> end = parseBound(parts[1]);
    if (!end.ok()) return end.err();
    const bool hex = start->hex || end->hex;

    // Must come before the subtraction below, which would wrap round for a start above the end.
    if (start->value > end->value) {
        return Error::New("Incorrect range start " + std::to_string(start->value) +
                          " cannot be bigger than end " + std::to_string(end->value));
    }

    // A typo such as {1...99999999999} must fail, not exhaust memory.
    if (end->value - start->value >= kMaxExpandedArgs) return errTooManyValues(original);

    // "{01...10}" is padded to the length of its end, giving 01 to 10, while "{1...10}" and
    // "{0...5}" are not padded. A lone "0" as start does not ask for padding.
    const bool padded = (parts[0].size() > 1 && parts[0][0] == '0') || parts[1][0] == '0';
    const size_t width = padded ? parts[1].size() : 0;
    // Checked before formatting: a padded bound of thousands of digits makes
    // every value that wide.
    const uint64_t count = end->value - start->value + 1;
    // The end is the largest value, so no other has more digits. The limit is divided by count,
    // which is at least 1, because multiplying could overflow.
    const uint64_t widest = std::max<uint64_t>(width, digitCount(end->value, hex ? 16 : 10));
    if (widest > kMaxExpandedBytes / count) return errTooMuchText(original);
    std::vector<std::string> seq;
    // Written so that an end of 2^64-1 still terminates.
    for (uint64_t i = start->value;; ++i) {
        seq.push_back(formatValue(i, hex, width));
        if (i == end->value) break;
    }
    return seq;
}

// Combinations of the lists, the first list varying slowest; each
// combination holds the later lists' texts first and the first list's last.
std::vector<std::vector<std::string>> argExpander(const std::vector<std::vector<std::string>>& labels,
                                                  size_t from) {
    std::vector<std::vector<std::string>> out;
    if (from >= labels.size()) return out;
    if (from + 1 == labels.size()) {
        for (const std::string& v : labels[from]) out.push_back({v});
        return out;
    }
    // For the lists {1,2} and {a,b}, rest is [a],[b] and the result is [a,1],[b,1],[a,2],[b,2].
    // The recursion goes one level deeper for each list.
    const std::vector<std::vector<std::string>> rest = argExpander(labels, from + 1);
    for (const std::string& lbl : labels[from]) {
        for (const std::vector<std::string>& r : rest) {
            std::vector<std::string> combo = r;
            combo.push_back(lbl);
            out.push_back(std::move(combo));
        }
    }
    return out;
}

bool hasBraces(std::string_view s) {
    return Contains(s, openBraces) || Contains(s, closeBraces);
}

}  // namespace

std::vector<std::string> Pattern::Expand() const {
    std::vector<std::string> out;
    out.reserve(Seq.size());
    for (const std::string& v : Seq) out.push_back(Prefix + v + Suffix);
    return out;
}

// The patterns are stored right-most first and argExpander reverses the pieces, so joining a
// combination gives the argument in reading order. "d{1...2}/e{1...2}" yields d1/e1, d2/e1, d1/e2,
// d2/e2: the right-most range varies slowest.
std::vector<std::vector<std::string>> ArgPattern::Expand() const {
    std::vector<std::vector<std::string>> labels;
    labels.reserve(size());
    for (const Pattern& p : *this) labels.push_back(p.Expand());
    return argExpander(labels, 0);
}

// A looser test than the regular expression: "{1..4}" passes here and is refused by
// FindEllipsesPatterns. One argument without such marks makes the answer false, and an empty list
// gives true.
bool HasEllipses(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        const bool ok = Contains(arg, ellipsis) || (Contains(arg, openBraces) && Contains(arg, closeBraces));
        if (!ok) return false;
    }
    return true;
}

Error ErrInvalidEllipsesFormatFn(std::string_view arg) {
    return Error::New("Invalid ellipsis format in (" + std::string(arg) +
                      "), Ellipsis range must be provided in format {N...M} where N and M are positive "
                      "integers, M must be greater than N,  with an allowed minimum range of 4");
}

Result<ArgPattern> FindEllipsesPatterns(std::string_view arg) {
    rangeMatch m;
    if (!matchRange(arg, m)) return ErrInvalidEllipsesFormatFn(arg);

    ArgPattern patterns;
    // Peel ranges off the right while the prefix still holds a complete one.
    for (rangeMatch next; matchRange(m.prefix, next); m = std::move(next)) {
        Result<std::vector<std::string>> seq = parseEllipsesRange(m.range);
        if (!seq.ok()) return seq.err();
        // The prefix is empty because the text to the left belongs to the next pattern, as its
        // suffix or inside its range. Only the last pattern, added after the loop, has a prefix of
        // its own.
        patterns.push_back(Pattern{"", m.suffix, std::move(*seq)});
    }
    Result<std::vector<std::string>> seq = parseEllipsesRange(m.range);
    if (!seq.ok()) return seq.err();
    patterns.push_back(Pattern{m.prefix, m.suffix, std::move(*seq)});

    uint64_t combinations = 1;
    uint64_t widest = 0;  // the longest expanded argument
    for (const Pattern& p : patterns) {
        // Checked after each factor, so the product stops growing as soon as it passes the limit.
        // No Seq is empty, so combinations stays at least 1 and can be divided by below.
        combinations *= p.Seq.size();
        if (combinations > kMaxExpandedArgs) return errTooManyValues(arg);
        size_t value = 0;
        for (const std::string& v : p.Seq) value = std::max(value, v.size());
        // Adds the longest value of each pattern, which gives the length of the longest full
        // argument. Times the number of combinations, this is an upper bound for all the text.
        widest += p.Prefix.size() + value + p.Suffix.size();
    }
    if (widest > kMaxExpandedBytes / combinations) return errTooMuchText(arg);

    // Braces left in literal text are most likely a typo in a range.
    for (const Pattern& p : patterns) {
        // In "{A...F}{1...2}" the first group does not match as a range and stays in the prefix,
        // so the argument is refused here instead of being expanded with literal braces.
        if (hasBraces(p.Prefix) || hasBraces(p.Suffix)) return ErrInvalidEllipsesFormatFn(arg);
    }
    return patterns;
}

}  // namespace vorex::ellipses
