// IP addresses: reading the text forms of IPv4 and IPv6 and writing the
// canonical one.
//
// An `IP` always holds 16 bytes; IPv4 addresses are kept in their
// IPv4-mapped IPv6 form (::ffff:a.b.c.d) and print in dotted form, so
// "::ffff:10.0.0.1" and "10.0.0.1" are the same address. IPv6 text follows
// RFC 5952: lower-case hexadecimal, the longest run of two or more zero
// groups (the first of equal runs) written "::".
//
// Thread safety: a value type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorex::net {

class IP {
public:
    IP() = default;
    explicit IP(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
    static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

    // Dotted IPv4 (four decimal parts, no leading zeros) or IPv6 text
    // (embedded dotted IPv4 allowed); no zone, no brackets, no port.
    static std::optional<IP> Parse(std::string_view text);

    // An IPv4 address, or an IPv6 address that maps one.
    bool Is4() const;
    // The canonical text form.
    std::string String() const;
    const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

    friend bool operator==(const IP&, const IP&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

// Whether `text` reads as an IP address (see IP::Parse).
inline bool IsIP(std::string_view text) {
    return IP::Parse(text).has_value();
}

}  // namespace vorex::net
