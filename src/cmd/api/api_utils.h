// The S3 name encoding that a client asks for with "encoding-type=url".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vorex {

// Byte by byte: letters, digits and "-._/*" unchanged, a space as "+",
// every other byte (the tilde and each byte of a multi-byte character too)
// as "%" and two upper-case hex digits. "a b~c/d*e" gives "a+b%7Ec/d*e".
std::string s3URLEncode(std::string_view s);

// s3URLEncode of `name` when `encodingType`, lower-cased, is "url"; the
// name unchanged otherwise.
std::string s3EncodeName(std::string_view name, std::string_view encodingType);

}  // namespace vorex
