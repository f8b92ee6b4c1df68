// LIKE: the condition and its matcher.
#include <vector>

#include "base/utf8.h"
#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/evaluate.h"

namespace vorex::sql {

namespace {

const char* const kMalformedEscape = "Malformed escape sequence in LIKE clause";

// The first occurrence of `needle` in `hay` (Knuth-Morris-Pratt: linear in
// both, so a long pattern against a long text stays linear); npos when none.
size_t findFirst(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    // fail[i] is the length of the longest proper prefix of needle that also ends at i: "abab"
    // gives 0, 0, 1, 2. After a mismatch the search falls back to that length instead of rereading
    // hay.
    std::vector<size_t> fail(needle.size(), 0);
    for (size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
        if (needle[i] == needle[k]) ++k;
        fail[i] = k;
    }
    for (size_t i = 0, k = 0; i < hay.size(); ++i) {
        while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
        if (hay[i] == needle[k]) ++k;
        // i is the last matched byte, so the match starts k - 1 bytes before it: "na" in "banana"
        // completes at i = 3 and yields 2.
        if (k == needle.size()) return i + 1 - k;
    }
    return std::string_view::npos;
}

// Matches `chunk` at the start of `rest` (or, floating, at its first
// occurrence) and leaves in `rest` what follows; false when it does not occur.
bool matcher(std::string_view& rest, std::string_view chunk, bool floating) {
    if (!floating) {
        if (rest.substr(0, chunk.size()) != chunk) return false;
        rest.remove_prefix(chunk.size());
        return true;
    }
    size_t at = findFirst(rest, chunk);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + chunk.size());
    return true;
}

// "_" takes one code point, not one byte, so a multi-byte character goes in a single step; with no
// text left it can't match.
bool dropCodePoint(std::string_view& rest) {
    if (rest.empty()) return false;
    rest.remove_prefix(DecodeRune(rest).width);
    return true;
}

}  // namespace

// Reads the pattern once, collecting literal text in chunk until a wildcard settles it against
// rest. floating records that a "%" came before the chunk, which may then start further on.
Result<bool> evalSQLLike(std::string_view text, std::string_view pattern, std::optional<char32_t> escape) {
    std::string_view rest = text;
    std::string chunk;
    bool floating = false;
    std::optional<char32_t> prev;
    bool first = true;
    while (!pattern.empty()) {
        Rune r = DecodeRune(pattern);
        std::string_view raw = pattern.substr(0, r.width);
        pattern.remove_prefix(r.width);
        bool last = pattern.empty();
        char32_t c = r.r;
        if (!first && escape && prev == escape) {
            if (c != '%' && c != '_' && c != *escape) return Error::New(kMalformedEscape);
            chunk += raw;
            // An escaped escape clears prev so that it doesn't escape again: with "!" as the
            // escape, "!!%" is a literal "!" followed by a wildcard.
            prev = c == *escape ? std::nullopt : std::optional<char32_t>(c);
            continue;
        }
        first = false;
        if (c == '%') {
            if (!chunk.empty()) {
                if (!matcher(rest, chunk, floating)) return false;
                chunk.clear();
                if (last) return true;
            }
            floating = true;
        } else if (c == '_') {
            // With no chunk pending, floating keeps its value, so "%_" still lets the next chunk
            // start further on.
            if (chunk.empty()) {
                if (!dropCodePoint(rest)) return false;
            } else {
                if (!matcher(rest, chunk, floating)) return false;
                if (!dropCodePoint(rest)) return false;
                chunk.clear();
                floating = false;
            }
        } else if (escape && c == *escape) {
            if (last) return Error::New(kMalformedEscape);
        } else {
            chunk += raw;
        }
        prev = c;
    }
    // After a "%" the last chunk is compared with the end of rest, not searched for: "%na" accepts
    // "banana", where the first "na" would leave text over. The size test comes first because the
    // subtraction would wrap.
    if (floating) return rest.size() >= chunk.size() && rest.substr(rest.size() - chunk.size()) == chunk;
    return rest == chunk;
}

Result<Value> evalLike(const Like& l, Record* rec, Value& left) {
    const Error notStrings = errLikeInvalidInputs(Error::New("LIKE clause requires string arguments"));
    if (!takeAsText(left)) return notStrings;
    auto pattern = evalOperand(*l.Pattern, rec);
    if (!pattern.ok()) return pattern;
    if (!takeAsText(*pattern)) return notStrings;
    std::optional<char32_t> escape;
    if (l.EscapeChar) {
        auto e = evalOperand(*l.EscapeChar, rec);
        if (!e.ok()) return e;
        if (!takeAsText(*e)) return notStrings;
        std::string_view es = *e->ToString();
        if (!es.empty()) {
            Rune r = DecodeRune(es);
            // Only a single code point is accepted: the first one must span the whole text, so
            // "ab" fails with width 1 against size 2.
            if (r.width != es.size()) {
                return errLikeInvalidInputs(Error::New("LIKE clause has invalid ESCAPE character"));
            }
            escape = r.r;
        }
    }
    auto m = evalSQLLike(*left.ToString(), *pattern->ToString(), escape);
    if (!m.ok()) return m.err();
    return Value::FromBool(l.Not ? !*m : *m);
}

}  // namespace vorex::sql
