#include "cmd/util/bool_flag.h"

namespace vorex {

Result<BoolFlag> ParseBoolFlag(std::string_view s) {
    if (s == "on") return BoolFlag{true};
    if (s == "off") return BoolFlag{false};
    return Error::New("invalid value \u2018" + std::string(s) + "\u2019 for BoolFlag");
}

}  // namespace vorex

namespace vorex::quick {

Error Codec<BoolFlag>::Decode(const Value& v, BoolFlag& out, Naming n, std::string_view where) {
    if (v.kind == Value::Kind::Null) return {};
    std::string text;
    if (Error err = decodeString(v, text, n, where)) return err;
    // A stored empty string reads as on; the parser itself is strict.
    if (text.empty()) {
        out = BoolFlag{true};
        return {};
    }
    auto f = ParseBoolFlag(text);
    if (!f.ok()) return f.err();
    out = *f;
    return {};
}

}  // namespace vorex::quick
