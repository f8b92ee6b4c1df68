#include "pkg/wildcard/wildcard.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorex::wildcard {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF); an
// invalid byte stands alone as U+FFFD.
std::vector<char32_t> decodeRunes(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<uint8_t>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            i++;
            continue;
        }
        size_t need = 0;
        char32_t r = 0;
        char32_t min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1, r = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2, r = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3, r = b0 & 0x07, min = 0x10000;
        }
        bool ok = need > 0 && i + need < s.size();
        for (size_t k = 1; ok && k <= need; k++) {
            const auto b = static_cast<uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            r = (r << 6) | (b & 0x3F);
        }
        if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(kRuneError);
            i++;
            continue;
        }
        out.push_back(r);
        i += need + 1;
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
