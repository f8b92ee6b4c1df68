/*
 * Checks splitting "host:port" text into its parts and joining them again, with emphasis on IPv6
 * addresses, whose own colons make brackets necessary. Failures must carry an AddrError with a
 * fixed reason.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace vorex::net {
namespace {

TEST(SplitHostPort, Splits) {
    struct Case {
        // Host comes back without brackets but with its zone, as in fe80::1%eth0. Either part may
        // be empty, and the port is not checked for being a number: "x" passes.
        std::string in, host, port;
    } cases[] = {
        {"node1:9000", "node1", "9000"}, {":9000", "", "9000"},   {"host:", "host", ""},
        {"[::1]:9000", "::1", "9000"},   {"[::]:80", "::", "80"}, {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
        {"1.2.3.4:x", "1.2.3.4", "x"},
    };
    for (const Case& c : cases) {
        Result<HostPort> hp = SplitHostPort(c.in);
        ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.err().Message();
        EXPECT_EQ(hp->Host, c.host) << c.in;
        EXPECT_EQ(hp->Port, c.port) << c.in;
    }
}

TEST(SplitHostPort, Errors) {
    struct Case {
        std::string in;
        std::string_view reason;
    } cases[] = {
        {"9000", missingPort},
        {"", missingPort},
        {"[::1]", missingPort},
        {"[::1]x:80", missingPort},
        {"::1", tooManyColons},
        {"a:b:c", tooManyColons},
        {"[::1]:80:90", tooManyColons},
        {"[::1:80", missingCloseBracket},
        {"a[b:80", unexpectedOpenBracket},
        {"[a[b]:80", unexpectedOpenBracket},
        {"a]:80", unexpectedCloseBracket},
    };
    for (const Case& c : cases) {
        Result<HostPort> hp = SplitHostPort(c.in);
        ASSERT_FALSE(hp.ok()) << c.in;
        const auto* ae = hp.err().As<AddrError>();
        ASSERT_NE(ae, nullptr) << c.in;
        EXPECT_EQ(ae->Err, c.reason) << c.in;
        // The message quotes the whole input, not just the faulty part, followed by the reason.
        EXPECT_EQ(hp.err().Message(), "address " + c.in + ": " + std::string(c.reason));
    }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
    EXPECT_EQ(JoinHostPort("node1", "9000"), "node1:9000");
    EXPECT_EQ(JoinHostPort("", "9000"), ":9000");
    // Without brackets, "::1:9000" would not show where the address ends; SplitHostPort rejects
    // such text for too many colons.
    EXPECT_EQ(JoinHostPort("::1", "9000"), "[::1]:9000");
    EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
}

}  // namespace
}  // namespace vorex::net
