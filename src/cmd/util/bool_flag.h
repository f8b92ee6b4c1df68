// BoolFlag: an on/off setting of the configuration, written "on" or "off".
//
// Thread safety: a value type.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/quick/record.h"

namespace vorex {

struct BoolFlag {
    bool On = false;
    // "on" or "off".
    std::string String() const { return On ? "on" : "off"; }
    friend bool operator==(const BoolFlag&, const BoolFlag&) = default;
};

// "on" gives on, "off" off (exact, case-sensitive); anything else, the empty
// text too, fails with "invalid value ‘<text>’ for BoolFlag". (A stored empty
// string reads as on: that is the record codec's rule, not the parser's.)
Result<BoolFlag> ParseBoolFlag(std::string_view s);

}  // namespace vorex

namespace vorex::quick {

template <>
struct Codec<BoolFlag> {
    static void Encode(const BoolFlag& f, Value& out, Naming) { out = Value::String(f.String()); }
    static Error Decode(const Value& v, BoolFlag& out, Naming n, std::string_view where);
    static bool Equal(const BoolFlag& a, const BoolFlag& b) { return a == b; }
    static std::string TypeName() { return "BoolFlag"; }
};

}  // namespace vorex::quick
