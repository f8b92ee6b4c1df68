/*
 * Converts flag text to signed, unsigned and floating-point numbers; a failure carries an error
 * that quotes the whole input. The integer functions share parseMagnitude, which reads digits
 * without a sign; parseIntText strips the sign first, and both then check the value against the
 * bit width. parseFloatText checks the shape of the text itself and leaves the arithmetic to
 * std::from_chars.
 */
#include "cli/parse_text.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/strings.h"

namespace vorex::cli {

namespace {

Error syntaxError(std::string_view fn, std::string_view s) {
    return Error::New(std::string(fn) + ": parsing " + quote(s) + ": invalid syntax");
}

Error rangeError(std::string_view fn, std::string_view s) {
    return Error::New(std::string(fn) + ": parsing " + quote(s) + ": value out of range");
}

// Magnitude of an unsigned digit string; base 0 picks the base from the prefix.
// Returns false on a syntax error; `overflow` on a value past 2^64-1.
bool parseMagnitude(std::string_view s, int base, uint64_t& out, bool& overflow) {
    overflow = false;
    if (base == 0) {
        base = 10;
        // "0x1F" leaves "1F" for base 16 and "017" leaves "17" for base 8, giving 15. A lone "0"
        // stays decimal, and "0x" leaves nothing, which fails below.
        if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        } else if (s.size() > 1 && s[0] == '0') {
            base = 8;
            s.remove_prefix(1);
        }
    }
    if (s.empty()) return false;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
        // std::from_chars stops quietly at a foreign character; checking first makes such text a
        // syntax error even when its leading digits overflow.
        if (d >= base) return false;
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
    if (r.ec == std::errc::result_out_of_range) {
        overflow = true;
        return true;
    }
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Result<int64_t> parseIntText(std::string_view s, int base, int bits, std::string_view fn) {
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    uint64_t mag = 0;
    bool overflow = false;
    if (!parseMagnitude(digits, base, mag, overflow)) return syntaxError(fn, s);
    // With bits 8 the limit is 128: 127 and -128 pass, 128 and -129 fail. bits must lie in 1 to
    // 64.
    uint64_t limit = uint64_t(1) << (bits - 1);
    if (overflow || (!neg && mag >= limit) || (neg && mag > limit)) return rangeError(fn, s);
    // Negating in unsigned arithmetic wraps, so 2^63 becomes the lowest int64_t without signed
    // overflow.
    return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<uint64_t> parseUintText(std::string_view s, int base, int bits) {
    uint64_t mag = 0;
    bool overflow = false;
    if (!parseMagnitude(s, base, mag, overflow)) return syntaxError("strconv.ParseUint", s);
    // Shifting by 64 would be undefined, hence the width test first.
    if (overflow || (bits < 64 && mag >= (uint64_t(1) << bits))) return rangeError("strconv.ParseUint", s);
    return mag;
}

Result<double> parseFloatText(std::string_view s) {
    // Sign, digits with at most one point, then an optional exponent.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return syntaxError("strconv.ParseFloat", s);
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
        // "1e" must fail here: from_chars would accept the "1" and stop, and its end position is
        // not compared later.
        if (expDigits == 0) return syntaxError("strconv.ParseFloat", s);
    }
    if (i != s.size()) return syntaxError("strconv.ParseFloat", s);
    // std::from_chars takes a minus but no plus. s[0] exists because at least one digit was
    // counted.
    std::string text(s[0] == '+' ? s.substr(1) : s);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        if (std::abs(d) > 1) return rangeError("strconv.ParseFloat", s);
        return 0.0;  // underflow reads as zero
    }
    if (r.ec != std::errc()) return syntaxError("strconv.ParseFloat", s);
    return d;
}

}  // namespace vorex::cli
