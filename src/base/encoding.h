// Hexadecimal and base64 (RFC 4648) text forms of byte strings.
//
// Encoders never fail. Decoders are strict: any byte outside the alphabet
// (white space included), a wrong length or misplaced padding is an error
// naming the offset of the offending input byte; nothing is partially decoded.
// Unused low bits of the last base64 character are not checked, as most
// encoders' peers do not check them either.
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorex {

// Lower-case hexadecimal, two characters per byte.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
// Accepts 0-9, a-f and A-F; fails for an odd length or any other character.
Result<std::vector<uint8_t>> HexDecode(std::string_view s);

// Standard alphabet (+ /) with "=" padding.
std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);
Result<std::vector<uint8_t>> Base64Decode(std::string_view s);

// Standard alphabet without padding; "=" in the input is an error.
std::string Base64RawEncode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> Base64RawDecode(std::string_view s);

// URL- and file-name-safe alphabet (- _) with "=" padding.
std::string Base64URLEncode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view s);

// URL-safe alphabet without padding.
std::string Base64RawURLEncode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> Base64RawURLDecode(std::string_view s);

// Length of the base64 text for n bytes, with or without padding.
constexpr size_t Base64EncodedLen(size_t n, bool padded) {
    return padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

}  // namespace vorex
