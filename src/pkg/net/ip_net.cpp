/*
 * Reads CIDR text into a masked address and a prefix length, and tests membership by comparing
 * just the prefix bits. A prefix counts from its family's first bit while IP stores 16 bytes for
 * both, so ParseCIDR and Contains both start from familyOffset.
 */
#include "pkg/net/ip_net.h"

#include <array>
#include <cstdint>

namespace vorex::net {
namespace {

// Bit offset of the family's first address bit within the 16 stored bytes.
int familyOffset(bool v4) {
    return v4 ? 96 : 0;
}

bool bitsEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int from, int count) {
    for (int bit = from; bit < from + count; bit++) {
        const int byte = bit / 8, shift = 7 - bit % 8;
        if (((a[byte] >> shift) & 1) != ((b[byte] >> shift) & 1)) return false;
    }
    return true;
}

}  // namespace

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
    // Three digits at most keep prefix at 999 or below, so the sum cannot overflow.
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
    int prefix = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    std::optional<IP> ip = IP::Parse(addr);
    if (!ip) return std::nullopt;
    IPNet n;
    // The family is the written one: an IPv6 text that maps an IPv4 address
    // still names an IPv6 network.
    n.v4_ = addr.find(':') == std::string_view::npos;
    if (prefix > (n.v4_ ? 32 : 128)) return std::nullopt;
    n.prefix_ = prefix;
    std::array<uint8_t, 16> b = ip->Bytes();
    for (int bit = familyOffset(n.v4_) + prefix; bit < 128; bit++) {
        b[bit / 8] &= static_cast<uint8_t>(~(1u << (7 - bit % 8)));
    }
    n.ip_ = IP(b);
    return n;
}

bool IPNet::Contains(const IP& ip) const {
    // Without this test ::/0, which compares no bits, would also contain IPv4 addresses.
    if (ip.Is4() != v4_) return false;
    return bitsEqual(ip.Bytes(), ip_.Bytes(), familyOffset(v4_), prefix_);
}

std::string IPNet::String() const {
    std::string addr = ip_.String();
    // IP::String prints a mapped address dotted, which would read back as an IPv4 network.
    if (!v4_ && ip_.Is4()) addr = "::ffff:" + addr;
    return addr + "/" + std::to_string(prefix_);
}

}  // namespace vorex::net
