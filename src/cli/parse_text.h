// Reading the numbers of flag lookups.
//
// Lookups accept fewer forms than vorex::ParseInt and ParseFloat: base 0 means
// only "0x"/"0X" hexadecimal, a leading "0" octal, else decimal (no "0b",
// "0o" or digit separators), and floats only in decimal or exponent notation.
// Failures carry texts in the form `strconv.ParseInt: parsing "abc": invalid
// syntax`; `fn` names the function in that text.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vorex::cli {

// Base 10, or with base 0: "0x"/"0X" hexadecimal, a leading "0" octal, else
// decimal. An optional sign; the result must fit in `bits` bits.
Result<int64_t> parseIntText(std::string_view s, int base, int bits,
                             std::string_view fn = "strconv.ParseInt");
Result<uint64_t> parseUintText(std::string_view s, int base, int bits);
// Decimal or exponent notation.
Result<double> parseFloatText(std::string_view s);

}  // namespace vorex::cli
