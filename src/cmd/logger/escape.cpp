/*
 * Rewrites control bytes as visible text in one pass over the input.
 */
#include "cmd/logger/escape.h"

namespace vorex::logger {

std::string escapeControl(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                // 0x1b becomes "\x1b": high digit 1, low digit b.
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            }
        }
    }
    return out;
}

}  // namespace vorex::logger
