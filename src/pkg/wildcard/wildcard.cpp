#include "pkg/wildcard/wildcard.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorex::wildcard {
namespace {

// An invalid byte stands alone as U+FFFD.
std::vector<char32_t> decodeRunes(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    while (!s.empty()) {
        Rune rn = DecodeRune(s);
        out.push_back(rn.r);
        s.remove_prefix(rn.width);
    }
    return out;
}

// Backtracking to the last star only: once a later star has matched, any
// other choice for an earlier star leads to a state the later star already
// covers, so the result equals full recursive backtracking while each name
// position is revisited at most once per pattern position.
template <class C>
bool matchCore(std::span<const C> str, std::span<const C> pattern, bool simple) {
    size_t si = 0, pi = 0;
    size_t starP = SIZE_MAX, starS = 0;
    while (si < str.size()) {
        if (pi < pattern.size() && pattern[pi] == C('*')) {
            starP = pi++;
            starS = si;
        } else if (pi < pattern.size() && (pattern[pi] == C('?') || pattern[pi] == str[si])) {
            pi++;
            si++;
        } else if (starP != SIZE_MAX) {
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    // The name is used up; a star that took more would leave a longer
    // pattern rest to fit the empty name, which cannot fit if this one does not.
    for (C c : pattern.subspan(pi)) {
        if (c != C('*') && !(simple && c == C('?'))) return false;
    }
    return true;
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool matchEntry(std::string_view pattern, std::string_view name, bool simple) {
    if (pattern.empty()) return name.empty();
    if (pattern == "*") return true;
    // ASCII texts are their own code points: no decoding needed.
    if (isASCII(pattern) && isASCII(name)) {
        return matchCore<char>(std::span<const char>(name), std::span<const char>(pattern), simple);
    }
    const std::vector<char32_t> s = decodeRunes(name);
    const std::vector<char32_t> p = decodeRunes(pattern);
    return deepMatchRune(s, p, simple);
}

}  // namespace

bool deepMatchRune(std::span<const char32_t> str, std::span<const char32_t> pattern, bool simple) {
    return matchCore<char32_t>(str, pattern, simple);
}

bool MatchSimple(std::string_view pattern, std::string_view name) {
    return matchEntry(pattern, name, true);
}

bool Match(std::string_view pattern, std::string_view name) {
    return matchEntry(pattern, name, false);
}

}  // namespace vorex::wildcard
