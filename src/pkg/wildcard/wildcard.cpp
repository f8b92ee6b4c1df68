#include "pkg/wildcard/wildcard.h"

#include "base/utf8.h"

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

}  // namespace

bool MatchSimple(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern == "*") return true;
    const std::vector<char32_t> p = decodeRunes(pattern);
    const std::vector<char32_t> s = decodeRunes(name);
    // Greedy matching that remembers only the last star: a later star makes
    // every earlier choice final, which keeps the work polynomial.
    size_t pi = 0, si = 0;
    size_t starP = SIZE_MAX, starS = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            starP = pi++;
            starS = si;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == s[si])) {
            pi++;
            si++;
        } else if (starP != SIZE_MAX) {
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') pi++;
    return pi == p.size();
}

}  // namespace vorex::wildcard
