/*
 * Checks that address text parses to one canonical form and that near misses are refused. Mapped
 * IPv4 addresses come out as plain IPv4.
 */
#include "pkg/net/ip.h"

#include <gtest/gtest.h>

namespace vorex::net {
namespace {

TEST(IP, ParseAndCanonicalText) {
    // "::" replaces the longest run of zero groups: 1:0:0:2:0:0:0:3 gives 1:0:0:2::3. On a tie the
    // first run wins, and a single zero group is left written out.
    struct Case {
        std::string in, text;
        bool is4;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"255.255.255.255", "255.255.255.255", true},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::1", "::1", false},
        {"::", "::", false},
        {"FE80:0:0:0:0:0:0:1", "fe80::1", false},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false},
        {"::102:304", "::102:304", false},
        {"2001:0db8::0001", "2001:db8::1", false},
    };
    for (const Case& c : cases) {
        std::optional<IP> ip = IP::Parse(c.in);
        ASSERT_TRUE(ip.has_value()) << c.in;
        EXPECT_EQ(ip->String(), c.text) << c.in;
        EXPECT_EQ(ip->Is4(), c.is4) << c.in;
    }
}

TEST(IP, RejectsNonAddresses) {
    for (const char* in : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "fe80::1%eth0",
                           "[::1]", "::1:", "host", "1.2.3.4:80", "12345::"}) {
        EXPECT_FALSE(IP::Parse(in).has_value()) << in;
    }
    // The length 9 keeps the NUL and the x in the input; a parser that stopped at the NUL would
    // wrongly accept 1.2.3.4.
    EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0x", 9)).has_value());
}

}  // namespace
}  // namespace vorex::net
