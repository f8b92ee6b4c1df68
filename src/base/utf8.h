// UTF-8 decoding and encoding, strict: no overlong forms, no surrogates,
// nothing above U+10FFFF. An invalid byte decodes alone as U+FFFD.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorex {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
    char32_t r;
    size_t width;  // bytes consumed; 1 with kRuneError for an invalid byte
};

// The first character of s (which must not be empty).
Rune DecodeRune(std::string_view s);
// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of r (a valid code point).
void AppendUTF8(std::string& out, char32_t r);
// White space as Unicode defines it: ASCII space and \t..\r, NEL, no-break
// space and the space separators.
bool IsUnicodeSpace(char32_t r);
// Without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace vorex
