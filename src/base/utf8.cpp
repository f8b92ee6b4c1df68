/*
 * Converts between UTF-8 bytes and code points, and checks and trims text on top of that.
 * ValidUTF8 and TrimUnicodeSpace move through their input by the width DecodeRune reports, which
 * is at least 1, so their loops end. U+FFFD alone does not signal an error: width 1 marks a bad
 * byte, width 3 a real U+FFFD in the text.
 */
#include "base/utf8.h"

namespace vorex {

Rune DecodeRune(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test comes first, so a sequence cut off by the end of s fails here without
    // reading past it.
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    // Lead bytes C0 and C1 could only begin overlong forms of ASCII, so leaving them out replaces
    // a range check on the result. C3 A9 gives 3 << 6 | 0x29 = U+00E9.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        // A rejected value falls through to the one-byte error, so its continuation bytes are then
        // decoded as errors of their own.
        if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
                     (b(3) & 0x3F);
        if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
    return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
    while (!s.empty()) {
        Rune rn = DecodeRune(s);
        if (rn.r == kRuneError && rn.width == 1) return false;
        s.remove_prefix(rn.width);
    }
    return true;
}

void AppendUTF8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// White space as Unicode defines it: ASCII space and controls \t..\r, NEL,
// no-break space and the space separators.
bool IsUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
    while (!s.empty()) {
        Rune rn = DecodeRune(s);
        if (!IsUnicodeSpace(rn.r) || (rn.r == kRuneError && rn.width == 1)) break;
        s.remove_prefix(rn.width);
    }
    // From the end: step back over one UTF-8 character at a time.
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to find a possible lead byte.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) start--;
        Rune rn = DecodeRune(s.substr(start));
        // In "a\x80" the walk back reaches "a", whose width of 1 does not get to the end, so
        // trimming stops at the stray byte.
        if (start + rn.width != s.size()) break;  // not one whole character
        if (!IsUnicodeSpace(rn.r)) break;
        s.remove_suffix(rn.width);
    }
    return s;
}

}  // namespace vorex
