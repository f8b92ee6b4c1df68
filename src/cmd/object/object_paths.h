// The smallest shared helpers of the object layer: slash-preserving path
// joining, random identifiers, MD5 and SHA-256 digests in binary and
// hexadecimal form, and the pattern that strips the quotes around an ETag.
//
// Thread safety: all functions are safe from any task; the ETag pattern is
// compiled once and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vorex {

// The elements joined with "/" and cleaned lexically (empty elements dropped,
// repeated "/" collapsed, "." and ".." resolved); the empty text when every
// element is empty or there is none. A "/" is appended when the last element
// ends in "/". Only "/" separates. Callers check outside input themselves.
std::string pathJoinElems(std::span<const std::string_view> elems);
std::string pathJoin(std::initializer_list<std::string_view> elems);
std::string pathJoin(const std::vector<std::string>& elems);
template <class... S>
std::string pathJoin(const S&... elems) {
    const std::string_view v[] = {std::string_view(elems)...};
    return pathJoinElems(v);
}
inline std::string pathJoin() {
    return std::string();
}

// The lexical clean of a slash path ("." for a path that cleans to nothing).
std::string cleanSlashPath(std::string_view p);

// A new random (version 4) UUID, 36 lower-case characters in the 8-4-4-4-12
// form. A failing random source throws CriticalError: the request is aborted.
std::string mustGetUUID();

std::array<uint8_t, 16> getMD5Sum(std::span<const uint8_t> data);
std::string getMD5Hash(std::span<const uint8_t> data);
std::array<uint8_t, 32> getSHA256Sum(std::span<const uint8_t> data);
std::string getSHA256Hash(std::span<const uint8_t> data);
inline std::string getMD5Hash(std::string_view s) {
    return getMD5Hash(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline std::string getSHA256Hash(std::string_view s) {
    return getSHA256Hash(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// As few double quotes as possible, the shortest run of other characters
// (captured), as few double quotes as possible, the end of the text.
const re2::RE2& etagQuotesPattern();
// Every match of etagQuotesPattern replaced by its capture: the double quotes
// around an ETag go, the text between them stays.
std::string trimETagQuotes(std::string_view etag);

}  // namespace vorex
