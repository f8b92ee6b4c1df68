// Port: a TCP or UDP port number, 0 to 65535.
//
// Thread safety: a value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex::net {

struct Port {
    uint16_t Value = 0;

    constexpr Port() = default;
    constexpr Port(uint16_t v) : Value(v) {}               // NOLINT(google-explicit-constructor)
    constexpr operator uint16_t() const { return Value; }  // NOLINT(google-explicit-constructor)

    // The number in decimal.
    std::string String() const { return std::to_string(Value); }
};

// A decimal number with an optional sign. Errors: "invalid port number" when
// it is not a number, "port must be between 0 to 65535" when out of range.
Result<Port> ParsePort(std::string_view s);

}  // namespace vorex::net
