/*
 * Converts bytes to and from hexadecimal and base64 text. The public base64 functions are thin
 * wrappers that choose an alphabet and a padding flag for one shared encoder and one shared
 * decoder. The decoder strips padding, checks the length, then turns characters into 6-bit values
 * through a reverse table. A failure returns an error in place of the bytes gathered so far.
 */
#include "base/encoding.h"

#include <array>

namespace vorex {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kBad = 0xFF;

// Returns -1 for a non-digit; valid results are 0 to 15, so callers need only test for a negative
// value.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Alphabet {
    const char* enc;  // 64 characters
    std::array<uint8_t, 256> dec;
};

// Inverts the 64 characters into a 256-entry table, so decoding takes one lookup per byte. Entries
// outside the alphabet keep kBad, which cannot be mistaken for a value from 0 to 63.
constexpr Alphabet makeAlphabet(const char* enc) {
    Alphabet a{enc, {}};
    for (auto& d : a.dec) d = kBad;
    for (int i = 0; i < 64; ++i) a.dec[static_cast<uint8_t>(enc[i])] = static_cast<uint8_t>(i);
    return a;
}

constexpr Alphabet kStd = makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet kURL = makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

Error base64Error(size_t offset) {
    return Error::New("base64: illegal data at input byte " + std::to_string(offset));
}

std::string encodeBase64(std::span<const uint8_t> src, const Alphabet& a, bool padded) {
    std::string out(Base64EncodedLen(src.size(), padded), '\0');
    size_t i = 0, o = 0;
    const size_t whole = src.size() / 3 * 3;
    for (; i < whole; i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, or "TWFu".
        uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        out[o++] = a.enc[v >> 18 & 63];
        out[o++] = a.enc[v >> 12 & 63];
        out[o++] = a.enc[v >> 6 & 63];
        out[o++] = a.enc[v & 63];
    }
    size_t rest = src.size() - whole;
    if (rest == 0) return out;
    // One or two bytes are left, and the missing low bits count as zero. "M" gives 0x4D0000,
    // indexes 19 and 16, so "TQ==" padded or "TQ" raw.
    uint32_t v = uint32_t(src[i]) << 16;
    if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
    out[o++] = a.enc[v >> 18 & 63];
    out[o++] = a.enc[v >> 12 & 63];
    if (rest == 2) {
        out[o++] = a.enc[v >> 6 & 63];
    } else if (padded) {
        out[o++] = '=';
    }
    if (padded) out[o++] = '=';
    return out;
}

Result<std::vector<uint8_t>> decodeBase64(std::string_view s, const Alphabet& a, bool padded) {
    size_t n = s.size();
    if (padded) {
        // The offset is the start of the incomplete group: 4 for a text of 6 characters.
        if (n % 4 != 0) return base64Error(n / 4 * 4);
        // Up to two "=" end the last quantum; any other "=" fails as a bad character below.
        if (n >= 4 && s[n - 1] == '=') --n;
        // The length was a multiple of 4, so a remainder of 3 means one "=" was just removed.
        // "A===" is cut to "A=" and then fails at offset 1.
        if (n >= 3 && n % 4 == 3 && s[n - 1] == '=') --n;
    }
    const std::string_view data = s.substr(0, n);
    const size_t rest = n % 4;
    // A single leftover character holds 6 bits, too few for a byte.
    if (rest == 1) return base64Error(n - 1);
    std::vector<uint8_t> out(n / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    size_t i = 0, o = 0;
    auto at = [&](size_t k, uint32_t& v) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        uint8_t d = a.dec[static_cast<uint8_t>(data[k])];
        if (d == kBad) return false;
        v = v << 6 | d;
        return true;
    };
    for (; i + 4 <= n; i += 4) {
        uint32_t v = 0;
        for (size_t k = i; k < i + 4; ++k) {
            if (!at(k, v)) return base64Error(k);
        }
        out[o++] = static_cast<uint8_t>(v >> 16);
        out[o++] = static_cast<uint8_t>(v >> 8);
        out[o++] = static_cast<uint8_t>(v);
    }
    if (rest != 0) {
        uint32_t v = 0;
        for (size_t k = i; k < n; ++k) {
            if (!at(k, v)) return base64Error(k);
        }
        // Moves the 12 or 18 bits read to the top of the 24-bit group. "TQ" gives 0x4D0, shifted
        // by 12 to 0x4D0000, whose top byte is "M".
        v <<= 6 * (4 - rest);
        out[o++] = static_cast<uint8_t>(v >> 16);
        if (rest == 3) out[o++] = static_cast<uint8_t>(v >> 8);
    }
    return out;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
    std::string out(data.size() * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 15];
    }
    return out;
}

std::string HexEncode(std::string_view data) {
    return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> HexDecode(std::string_view s) {
    if (s.size() % 2 != 0) return Error::New("hex: odd length text");
    std::vector<uint8_t> out(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hexValue(s[i]);
        int lo = hexValue(s[i + 1]);
        if (hi < 0 || lo < 0) {
            // When both digits of a pair are bad, the first one is reported.
            return Error::New("hex: invalid character at offset " + std::to_string(hi < 0 ? i : i + 1));
        }
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
    return encodeBase64(data, kStd, true);
}
std::string Base64Encode(std::string_view data) {
    return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
Result<std::vector<uint8_t>> Base64Decode(std::string_view s) {
    return decodeBase64(s, kStd, true);
}

std::string Base64RawEncode(std::span<const uint8_t> data) {
    return encodeBase64(data, kStd, false);
}
Result<std::vector<uint8_t>> Base64RawDecode(std::string_view s) {
    return decodeBase64(s, kStd, false);
}

std::string Base64URLEncode(std::span<const uint8_t> data) {
    return encodeBase64(data, kURL, true);
}
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view s) {
    return decodeBase64(s, kURL, true);
}

std::string Base64RawURLEncode(std::span<const uint8_t> data) {
    return encodeBase64(data, kURL, false);
}
Result<std::vector<uint8_t>> Base64RawURLDecode(std::string_view s) {
    return decodeBase64(s, kURL, false);
}

}  // namespace vorex
