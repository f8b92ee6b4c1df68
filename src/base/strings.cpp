/*
 * Text helpers in four groups: slash paths, quoting for messages, searching and splitting, and
 * parsing of numbers and booleans. Path functions send their input through a quick check and
 * rebuild it only when that fails. The trimming and cutting functions return views into their
 * argument, so the caller's text must outlive the result, while splitting, joining and case
 * mapping return new strings. The parsers report failures as a NumError that holds the function
 * name, the whole input and the cause, and its message runs the input through quote. Case and
 * space handling is ASCII only; other bytes pass through unchanged.
 */
#include "base/strings.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vorex {

namespace {

// Both ends are included.
bool inRange(char32_t r, char32_t lo, char32_t hi) {
    return r >= lo && r <= hi;
}

// Non-ASCII printability: letters, marks, numbers, punctuation and symbols
// are printable; controls, spaces other than U+0020, line and paragraph
// separators, format characters, private use and non-characters are not.
bool isPrintRune(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r < 0xA0) return false;  // C1 controls
    // The mask catches the last two code points of each plane, such as U+1FFFE and U+1FFFF.
    if ((r & 0xFFFE) == 0xFFFE || inRange(r, 0xFDD0, 0xFDEF)) return false;
    // Inclusive pairs, scanned one by one. The range from 0xD800 takes in both the surrogates and
    // the private use area that follows them.
    static constexpr char32_t kNotPrint[][2] = {
        {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
        {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& range : kNotPrint) {
        if (inRange(r, range[0], range[1])) return false;
    }
    return true;
}

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

bool isSpace(char c) {
    // Compares single bytes, so no part of a multi-byte UTF-8 character can match.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperASCII(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Splits after each UTF-8 character, at most n pieces (n < 0: no limit).
std::vector<std::string> explode(std::string_view s, int n) {
    std::vector<std::string> out;
    while (!s.empty()) {
        // The last allowed piece takes the rest unsplit: "abc" with n = 2 gives "a" and "bc".
        if (n > 0 && static_cast<int>(out.size()) == n - 1) {
            out.emplace_back(s);
            break;
        }
        // The loop advances by this width alone, so it relies on a width of at least 1 for
        // non-empty text.
        size_t w = DecodeRune(s).width;
        out.emplace_back(s.substr(0, w));
        s.remove_prefix(w);
    }
    return out;
}

Error numError(const char* func, std::string_view s, const Error& cause) {
    return NumError(func, std::string(s), cause);
}

// Underscores may only separate digits (or follow a base prefix), as in
// number literals of source code.
bool underscoreOK(std::string_view s) {
    // Remembers the kind of the previous character. "1_000" and "0x_1" pass; "_1", "1__0", "1_.5"
    // and "1_" fail.
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = lowerASCII(s[1]);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            // A base prefix counts as a digit, which is what lets an underscore follow it
            // directly.
            saw = '0';
            // Only after 0x are a to f digits; in a decimal number the exponent's 'e' falls under
            // "other", so no underscore may touch it.
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        char lc = lowerASCII(c);
        if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// ---- slash paths -------------------------------------------------------------

namespace {

// True when cleaning would give `p` back unchanged: no empty, "." or ".."
// element and no trailing slash. Most paths handed to the drives are.
bool isCleanPath(std::string_view p) {
    // A false answer costs only time: "." and "../a" are refused here, yet rebuildClean returns
    // them unchanged.
    if (p.empty()) return false;
    if (p == "/") return true;
    if (p.back() == '/') return false;
    size_t i = p[0] == '/' ? 1 : 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const size_t len = j - i;
        // An empty element means two slashes in a row.
        if (len == 0) return false;
        // Only whole elements count, so names such as ".a" and "..." pass.
        if (p[i] == '.' && (len == 1 || (len == 2 && p[i + 1] == '.'))) return false;
        i = j + 1;
    }
    return true;
}

// The lexical cleaning of a non-empty path that is not clean already.
std::string rebuildClean(std::string_view p) {
    // Copies the path element by element into `out`, which never ends in a slash except as the
    // bare root. Each ".." removes the element before it, if there is one that may be removed.
    const bool rooted = p[0] == '/';
    const size_t n = p.size();
    std::string out;
    out.reserve(n);
    size_t r = 0;
    size_t dotdot = 0;  // where ".." may no longer be backtracked over
    if (rooted) {
        out += '/';
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (p[r] == '/') {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
            // This branch also takes a final ".", so the test for ".." after it can read p[r + 1]
            // without running past the end.
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                // Walks back to the slash before the last element and cuts there, slash included.
                // For "a/b/../c", "a/b" shrinks to "a" and then grows to "a/c". With a root,
                // `dotdot` is 1, so "/a/.." stops at "/".
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                // A relative path may climb above its start, so the ".." is kept and `dotdot`
                // moves behind it; a second ".." then adds to it rather than removing it. In a
                // rooted path the ".." is dropped: "/../a" becomes "/a".
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            // The separator goes in front of an element, not behind it, so no trailing slash can
            // arise.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && p[r] != '/'; ++r) out += p[r];
        }
    }
    // Happens when the elements cancel out, as in "a/..".
    if (out.empty()) return ".";
    return out;
}

// A joined path, cleaned; "" when nothing was joined.
std::string cleanJoined(std::string joined) {
    // An empty string stays empty here, whereas PathClean would turn it into ".".
    if (joined.empty() || isCleanPath(joined)) return joined;
    return rebuildClean(joined);
}

}  // namespace

std::string PathClean(std::string_view p) {
    if (p.empty()) return ".";
    if (isCleanPath(p)) return std::string(p);
    return rebuildClean(p);
}

std::string PathJoin(std::initializer_list<std::string_view> elems) {
    // Cleaning comes after joining, so a ".." in one element can remove an earlier one: "a" and
    // "../b" give "b".
    std::string joined;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return cleanJoined(std::move(joined));
}

std::string PathJoin(const std::vector<std::string>& elems) {
    std::string joined;
    for (const std::string& e : elems) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return cleanJoined(std::move(joined));
}

// Unlike PathJoin, this restores a trailing slash that cleaning removed, so "a" and "b/" give
// "a/b/".
std::string pathJoinElems(std::span<const std::string_view> elems) {
    std::string joined;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    if (joined.empty()) return std::string();
    std::string out = PathClean(joined);
    // The last element alone decides: "a/" followed by an empty string gives "a".
    if (!elems.empty() && !elems.back().empty() && elems.back().back() == '/') out += '/';
    return out;
}

std::string pathJoin(std::initializer_list<std::string_view> elems) {
    return pathJoinElems(std::span(elems.begin(), elems.size()));
}

std::string pathJoin(const std::vector<std::string>& elems) {
    // The views borrow from `elems`, which outlives the call below.
    std::vector<std::string_view> v(elems.begin(), elems.end());
    return pathJoinElems(v);
}

std::string PathBase(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // Nothing is left when the path consisted of slashes alone.
    if (p.empty()) return "/";
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return std::string(p);
}

std::string PathDir(std::string_view p) {
    size_t slash = p.rfind('/');
    // The slash is kept in the cut so that "/a" yields "/" rather than an empty path. "a/b" gives
    // "a", "a/b/" gives "a/b", and a path without a slash gives ".".
    return PathClean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string PathExt(std::string_view p) {
    // Searches backwards and stops at a slash, so a dot in a directory name is ignored: "a.tar.gz"
    // gives ".gz" and "a.d/file" gives "".
    for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
        if (p[i - 1] == '.') return std::string(p.substr(i - 1));
    }
    return "";
}

// ---- message texts -----------------------------------------------------------

std::string quote(std::string_view s) {
    // Takes one character per round and picks the first form that fits: hex for a broken byte, a
    // backslash for quotes and backslashes, the raw bytes if printable, and an escape otherwise.
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Rune rn = DecodeRune(s);
        std::string_view raw = s.substr(0, rn.width);
        s.remove_prefix(rn.width);
        char32_t r = rn.r;
        // Width 1 marks a byte that is not valid UTF-8. A properly encoded U+FFFD is three bytes
        // wide and is copied as a printable character.
        if (rn.width == 1 && r == kRuneError) {
            appendHexEscape(out, 'x', static_cast<unsigned char>(raw[0]), 2);
            continue;
        }
        // Must precede the printable test, which would let both characters through unescaped.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
            continue;
        }
        if (isPrintRune(r)) {
            out += raw;
            continue;
        }
        switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < ' ' || r == 0x7F) {
                    appendHexEscape(out, 'x', r, 2);
                } else if (r < 0x10000) {
                    appendHexEscape(out, 'u', r, 4);
                } else {
                    appendHexEscape(out, 'U', r, 8);
                }
        }
    }
    out += '"';
    return out;
}

std::string listText(const std::vector<std::string>& items) {
    // Items are not quoted, so one containing a space looks like two. An empty list gives "[]".
    return "[" + Join(items, " ") + "]";
}

// ---- searching, trimming, splitting -------------------------------------------

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
    // Removes one occurrence at most: "aab" without "a" is "ab".
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return s;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
    // The cutset is a set of single bytes, not a prefix; text made up wholly of them yields an
    // empty view.
    size_t i = s.find_first_not_of(cutset);
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
    size_t i = s.find_last_not_of(cutset);
    return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
    return TrimRight(TrimLeft(s, cutset), cutset);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    // A negative limit means no limit.
    return SplitN(s, sep, -1);
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
    if (n == 0) return {};
    // An empty separator is found at position 0 without consuming anything, so the loop below
    // would not advance.
    if (sep.empty()) return explode(s, n);
    std::vector<std::string> out;
    // Stops one short of n, leaving the rest whole: "a,b,c" with n = 2 gives "a" and "b,c".
    while (n < 0 || static_cast<int>(out.size()) < n - 1) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) break;
        out.emplace_back(s.substr(0, i));
        s.remove_prefix(i + sep.size());
    }
    // Added even when empty: "a," gives "a" and "", and empty input gives one empty string.
    out.emplace_back(s);
    return out;
}

std::vector<std::string> Fields(std::string_view s) {
    // Unlike Split, a run of spaces counts as one separator and no empty pieces arise.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !isSpace(s[i])) ++i;
        // After trailing spaces there is no word left to add.
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
    size_t i = s.find(sep);
    // Without a match the first part is the whole input, and the flag tells this apart from a
    // separator at the very end.
    if (i == std::string_view::npos) return {s, {}, false};
    return {s.substr(0, i), s.substr(i + sep.size()), true};
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upperASCII(c);
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    // Folding works byte by byte and never changes the length, so unequal lengths can't match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    // An empty pattern matches around each character: "ab" with "-" gives "-a-b-".
    if (from.empty()) {
        out += to;
        while (!s.empty()) {
            size_t w = DecodeRune(s).width;
            out += s.substr(0, w);
            out += to;
            s.remove_prefix(w);
        }
        return out;
    }
    for (size_t i; (i = s.find(from)) != std::string_view::npos;) {
        out += s.substr(0, i);
        out += to;
        // The search resumes behind the match, so inserted text is not searched again and matches
        // don't overlap: "aaa" with "aa" replaced by "b" gives "ba".
        s.remove_prefix(i + from.size());
    }
    out += s;
    return out;
}

// ---- numbers and booleans ------------------------------------------------------

std::string NumError::Message() const {
    // Quoting escapes line breaks and control characters in the rejected input, so they can't
    // garble the message.
    return "strconv." + Func + ": parsing " + quote(Num) + ": " + Err.Message();
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
    constexpr const char* fn = "ParseUint";
    if (s.empty()) return numError(fn, s, ErrSyntax);
    const bool base0 = base == 0;
    // Errors name the input as given, and the underscore check needs the prefix that is stripped
    // below.
    const std::string_view s0 = s;
    if (base >= 2 && base <= 36) {
        // as given
    } else if (base == 0) {
        base = 10;
        if (s[0] == '0') {
            // A prefix counts only if something follows it. A bare "0x" is therefore read as octal
            // and fails at the 'x'.
            char p = s.size() >= 3 ? lowerASCII(s[1]) : 0;
            if (p == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (p == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (p == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                // A leading zero means octal: "017" is 15. For "0" alone no digits remain and the
                // result is 0.
                base = 8;
                s.remove_prefix(1);
            }
        }
    } else {
        return numError(fn, s0, Error::New("invalid base " + std::to_string(base)));
    }
    if (bits == 0) bits = 64;
    if (bits < 0 || bits > 64)
        return numError(fn, s0, Error::New("invalid bit size " + std::to_string(bits)));

    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    // The smallest n for which n * base no longer fits in 64 bits; for base 10 that is
    // 1844674407370955162.
    const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        // With an explicit base an underscore is not skipped and fails below as a syntax error.
        if (c == '_' && base0) {
            underscores = true;
            continue;
        }
        int d;
        char lc = lowerASCII(c);
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lc >= 'a' && lc <= 'z') {
            // Letters count from 10, so 'z' is 35, the highest digit of base 36.
            d = lc - 'a' + 10;
        } else {
            return numError(fn, s0, ErrSyntax);
        }
        if (d >= base) return numError(fn, s0, ErrSyntax);
        // Checked before multiplying, as the wrapped product could look valid.
        if (n >= cutoff) return numError(fn, s0, ErrRange);
        n *= static_cast<uint64_t>(base);
        uint64_t n1 = n + static_cast<uint64_t>(d);
        // The first test catches the addition wrapping past 64 bits, the second a narrower limit:
        // with 8 bits, "256" reaches 250 + 6 and exceeds 255.
        if (n1 < n || n1 > maxVal) return numError(fn, s0, ErrRange);
        n = n1;
    }
    // Positions were ignored in the loop and are judged here on the full text.
    if (underscores && !underscoreOK(s0)) return numError(fn, s0, ErrSyntax);
    return n;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
    constexpr const char* fn = "ParseInt";
    if (s.empty()) return numError(fn, s, ErrSyntax);
    const std::string_view s0 = s;
    bool neg = false;
    // One sign is removed. A second one, as in "+-5", reaches ParseUint and fails there, and so
    // does the empty rest of a lone "+".
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Resolved here as well as in ParseUint because the shift for `cutoff` needs the real width.
    if (bits == 0) bits = 64;
    // Also rejects widths outside 0 to 64, so the shift below stays in range.
    Result<uint64_t> un = ParseUint(s, base, bits);
    if (!un.ok()) {
        // Report the failure under this function's name and the full input.
        const NumError* ne = un.err().As<NumError>();
        // Takes the cause out of ParseUint's error so that the message doesn't nest two parse
        // errors.
        return numError(fn, s0, ne ? ne->Err : un.err());
    }
    // The negative side reaches one further: with 8 bits the cutoff is 128, so "127" and "-128"
    // pass while "128" and "-129" are out of range.
    const uint64_t cutoff = uint64_t{1} << (bits - 1);
    if (!neg && *un >= cutoff) return numError(fn, s0, ErrRange);
    if (neg && *un > cutoff) return numError(fn, s0, ErrRange);
    // Two's complement negation is defined on unsigned values; the cast of the
    // result back is exact because it lies within [-cutoff, cutoff).
    return neg ? static_cast<int64_t>(~*un + 1) : static_cast<int64_t>(*un);
}

namespace {

bool digitIn(char c, bool hex) {
    char lc = lowerASCII(c);
    return (c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f');
}

// Recognises "inf", "infinity" (signed) and "nan" (unsigned), any case.
bool specialFloat(std::string_view s, double& out) {
    double sign = 1;
    std::string_view rest = s;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        sign = rest[0] == '-' ? -1 : 1;
        rest.remove_prefix(1);
        // A sign is accepted only before an infinity. "-nan" is turned down here and later fails
        // in ParseFloat for want of digits.
        if (!EqualFold(rest, "inf") && !EqualFold(rest, "infinity")) return false;
    }
    if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
        out = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    if (EqualFold(rest, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bits) {
    constexpr const char* fn = "ParseFloat";
    if (bits != 32 && bits != 64)
        return numError(fn, s, Error::New("invalid bit size " + std::to_string(bits)));
    double special;
    // `special` is written only when the call returns true.
    if (specialFloat(s, special)) return special;

    // Check the syntax ourselves (from_chars is laxer: it accepts a bare
    // exponent marker, no hex prefix and so on) and collect the digits
    // without underscores for the conversion.
    std::string clean;
    clean.reserve(s.size());
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        // The sign stays out of `clean` and is applied at the end, since from_chars does not
        // accept a leading '+'.
        neg = s[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i + 2 < s.size() && s[i] == '0' && lowerASCII(s[i + 1]) == 'x') {
        hex = true;
        // from_chars expects hex digits without the 0x, so the prefix is not copied.
        i += 2;
    }
    bool underscores = false, sawDot = false, sawDigits = false;
    // Decimal (or hex) magnitude of the mantissa, in digits, to tell an
    // overflow from an underflow when the conversion is out of range.
    int64_t mag = 0;
    bool sawNonZero = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c == '.') {
            // A second dot ends the mantissa and is then rejected as trailing text.
            if (sawDot) break;
            sawDot = true;
            clean += c;
            continue;
        }
        if (!digitIn(c, hex)) break;
        sawDigits = true;
        clean += c;
        if (c != '0') sawNonZero = true;
        // Leading zeros don't count: "0012.5" gives 2. Zeros between the dot and the first other
        // digit count down, so "0.001" gives -2. The value is thus below 10 to the power of `mag`.
        if (!sawDot && sawNonZero) ++mag;
        if (sawDot && !sawNonZero) --mag;
    }
    if (!sawDigits) return numError(fn, s, ErrSyntax);
    int64_t exp = 0;
    if (i < s.size() && lowerASCII(s[i]) == (hex ? 'p' : 'e')) {
        clean += hex ? 'p' : 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
        bool expDigits = false;
        // Must be read before exponent digits are appended, while a sign would still be the last
        // character.
        const bool expNeg = !clean.empty() && clean.back() == '-';
        for (; i < s.size() && (digitIn(s[i], false) || s[i] == '_'); ++i) {
            if (s[i] == '_') {
                underscores = true;
                continue;
            }
            expDigits = true;
            clean += s[i];
            // Stops growing at nine digits, so a very long exponent can't overflow; the full
            // digits still go to from_chars through `clean`.
            if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
        }
        // Catches "1e" and "1e+".
        if (!expDigits) return numError(fn, s, ErrSyntax);
        if (expNeg) exp = -exp;
    } else if (hex) {
        return numError(fn, s, ErrSyntax);  // a hex mantissa needs a 'p' exponent
    }
    if (i != s.size()) return numError(fn, s, ErrSyntax);
    // Checked on the original text, since `clean` has lost both the underscores and the prefix.
    if (underscores && !underscoreOK(s.substr(0, i))) return numError(fn, s, ErrSyntax);

    const auto format = hex ? std::chars_format::hex : std::chars_format::general;
    const char* first = clean.data();
    const char* last = clean.data() + clean.size();
    double value = 0;
    std::from_chars_result res;
    // Parsed as a float directly so that it is rounded once; going through double would round
    // twice. Widening it afterwards is exact.
    if (bits == 32) {
        float f = 0;
        res = std::from_chars(first, last, f, format);
        value = f;
    } else {
        res = std::from_chars(first, last, value, format);
    }
    // Anything from_chars left unread makes the input malformed, even if the part before it
    // converted.
    std::errc ec = res.ptr == last ? res.ec : std::errc::invalid_argument;
    if (ec == std::errc::result_out_of_range) {
        // Hex digits count four bits each, against a binary exponent.
        int64_t scale = hex ? mag * 4 + exp : mag + exp;
        // from_chars reports too large and too small alike, and the scale separates them: "1e400"
        // gives 401 and is a range error, while "1e-400" gives -399 and becomes 0.
        if (sawNonZero && scale > 0) return numError(fn, s, ErrRange);
        value = 0;
    } else if (ec != std::errc()) {
        return numError(fn, s, ErrSyntax);
    }
    // Negating last also preserves the sign of zero, for "-0" as well as for a negative number too
    // small to represent.
    return neg ? -value : value;
}

Result<bool> ParseBool(std::string_view s) {
    // The spellings are matched exactly, so mixed forms such as "tRUE" are syntax errors.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return numError("ParseBool", s, ErrSyntax);
}

}  // namespace vorex
