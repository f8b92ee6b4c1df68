/*
 * Converts between address text and the 16-byte array that IP holds. Parse tries the dotted form
 * first and builds it through V4, so both families share one layout. Is4 tells them apart by the
 * first 12 bytes alone, and String chooses dotted or hexadecimal output from that answer.
 */
#include "pkg/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace vorex::net {

namespace {

constexpr std::array<uint8_t, 12> v4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v4InV6Prefix.data(), v4InV6Prefix.size());
    bytes[12] = a;
    bytes[13] = b;
    bytes[14] = c;
    bytes[15] = d;
    return IP(bytes);
}

std::optional<IP> IP::Parse(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    in_addr v4{};
    // glibc's inet_pton refuses leading zeros and fewer than four parts, as we want.
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        // s_addr is in network byte order, so its bytes in memory are the four parts from left to
        // right on any host.
        const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
        return V4(b[0], b[1], b[2], b[3]);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
        return IP(bytes);
    }
    return std::nullopt;
}

bool IP::Is4() const {
    return std::memcmp(bytes_.data(), v4InV6Prefix.data(), v4InV6Prefix.size()) == 0;
}

std::string IP::String() const {
    if (Is4()) {
        return std::to_string(bytes_[12]) + "." + std::to_string(bytes_[13]) + "." +
               std::to_string(bytes_[14]) + "." + std::to_string(bytes_[15]);
    }
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);

    // The longest run of at least two zero groups becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 sets bestStart to 1
        // and prints as 1::2:0:0:3:4.
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }

    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment steps over the last group of the run.
            i += bestLen - 1;
            continue;
        }
        // No separator is due at the start or straight after "::".
        if (!out.empty() && out.back() != ':') out += ':';
        const uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (g >> shift) & 0xf;
            // Skips leading zeros but writes the last digit regardless, so 0x00a0 gives "a0" and 0
            // gives "0".
            if (d != 0 || started || shift == 0) {
                out += hex[d];
                started = true;
            }
        }
    }
    return out;
}

}  // namespace vorex::net
