/*
 * Checks that CIDR text is parsed into a masked network, written back in canonical form, and
 * matched against addresses by family. One table covers parsing and refusal, the other pairs a
 * network with an address. Both depend on host bits being cleared at parse time, since networks
 * are given with and without them.
 */
#include "pkg/net/ip_net.h"

#include <gtest/gtest.h>

namespace vorex::net {
namespace {

TEST(IPNet, ParseMasksAndWritesBack) {
    struct Case {
        std::string in;
        const char* text;  // null: refused
        bool is4;
    } cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8", true},
        {"10.1.2.3/32", "10.1.2.3/32", true},
        {"192.168.255.1/23", "192.168.254.0/23", true},
        {"0.0.0.0/0", "0.0.0.0/0", true},
        {"10.1.2.3/0", "0.0.0.0/0", true},
        {"2001:db8::1/32", "2001:db8::/32", false},
        {"::/0", "::/0", false},
        {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", false},
        {"10.1.2.3", nullptr, false},
        {"10.1.2.3/33", nullptr, false},
        {"10.1.2.3/", nullptr, false},
        {"10.1.2.3/08", nullptr, false},
        {"10.1.2.3/-1", nullptr, false},
        {"10.1.2.3/+8", nullptr, false},
        {"10.1.2/8", nullptr, false},
        {"::1/129", nullptr, false},
        {"/8", nullptr, false},
        {"", nullptr, false},
        {"10.1.2.3/8/8", nullptr, false},
        {"10.1.2.3/1000", nullptr, false},
    };
    for (const Case& c : cases) {
        std::optional<IPNet> n = IPNet::ParseCIDR(c.in);
        if (!c.text) {
            EXPECT_FALSE(n.has_value()) << c.in;
            // A refused row has no network to read, and its `is4` is not looked at.
            continue;
        }
        ASSERT_TRUE(n.has_value()) << c.in;
        EXPECT_EQ(n->String(), c.text) << c.in;
        EXPECT_EQ(n->Is4(), c.is4) << c.in;
        // Canonical text must parse to an equal network, so masking a second time changes nothing.
        std::optional<IPNet> again = IPNet::ParseCIDR(n->String());
        ASSERT_TRUE(again.has_value()) << c.in;
        EXPECT_EQ(*again, *n) << c.in;
    }
}

TEST(IPNet, ContainsByFamily) {
    struct Case {
        std::string net, ip;
        bool in;
    } cases[] = {
        {"10.1.2.3/8", "10.200.0.1", true},
        {"10.1.2.3/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", true},
        {"0.0.0.0/0", "1.2.3.4", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "::1", true},
        {"::/0", "10.0.0.1", false},
        {"::ffff:10.0.0.0/104", "10.0.0.1", false},
        {"2001:db8::/32", "2001:db8:1::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"192.168.254.0/23", "192.168.255.255", true},
        {"192.168.254.0/23", "192.168.253.255", false},
    };
    for (const Case& c : cases) {
        std::optional<IPNet> n = IPNet::ParseCIDR(c.net);
        std::optional<IP> ip = IP::Parse(c.ip);
        ASSERT_TRUE(n && ip) << c.net << " " << c.ip;
        EXPECT_EQ(n->Contains(*ip), c.in) << c.net << " " << c.ip;
    }
}

}  // namespace
}  // namespace vorex::net
