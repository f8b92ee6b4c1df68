/*
 * Encodes names in one pass over their bytes, or copies them unchanged when the requested encoding
 * type is not url.
 */
#include "cmd/api/api_utils.h"

#include "base/strings.h"

namespace vorex {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '*';
}

}  // namespace

std::string s3URLEncode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // A literal plus is not in the unreserved set and becomes %2B, so it stays distinct
            // from a space.
            out += '+';
        } else {
            out += '%';
            // The high four bits come first: a tilde is 0x7E, giving 7 and then E.
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::string s3EncodeName(std::string_view name, std::string_view encodingType) {
    if (ToLower(encodingType) == "url") return s3URLEncode(name);
    return std::string(name);
}

}  // namespace vorex
