/*
 * Checks how host text is parsed, refused, written back and carried through JSON. Two tables drive
 * ParseHost over inputs it must take and inputs it must refuse, and the refusals are compared by
 * whole message, so rewording an error in the parser fails here. The later tests build their hosts
 * by dereferencing ParseHost results unchecked, so they lean on the accepted forms. Every accepted
 * host must also survive a trip through String() and back.
 */
#include "pkg/net/host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorex::net {
namespace {

std::string label(size_t n, char c = 'a') {
    return std::string(n, c);
}

// A name of exactly `n` characters made of valid labels.
std::string nameOfLength(size_t n) {
    // Fills up with labels of at most 63 characters, the DNS limit for one label, joined by dots.
    // For 253 that gives 63+1+63+1+63+1+61, and for 254 the last label is 62, so the two names
    // differ only in total length, not in the validity of a label. The dot counts towards `n`:
    // when `n` is a multiple of 64 it takes the last place and the name ends in an empty label, so
    // choose other lengths.
    std::string s;
    while (s.size() < n) {
        if (!s.empty()) s += '.';
        s += label(std::min<size_t>(63, n - s.size()));
    }
    return s;
}

TEST(ParseHost, Accepts) {
    struct Case {
        std::string in;
        std::string name;
        uint16_t port;
        // Tells "host:0" from "node1": both have port value 0, but only the first gave a port.
        bool portSet;
    } cases[] = {
        {"node1:9000", "node1", 9000, true},
        {"node1", "node1", 0, false},
        {"[::1]:9000", "::1", 9000, true},
        {"[::1]", "::1", 0, false},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, true},
        {"[fe80::1%eth0]", "fe80::1%eth0", 0, false},
        {"[fe80::1%wlan 0.1]:80", "fe80::1%wlan 0.1", 80, true},
        {"host:0", "host", 0, true},
        {"host:65535", "host", 65535, true},
        {"host:+80", "host", 80, true},
        {"10.0.0.1:443", "10.0.0.1", 443, true},
        {"a-b.example.com", "a-b.example.com", 0, false},
        {"A1.B2", "A1.B2", 0, false},
        {"[node1]", "node1", 0, false},  // brackets are dropped whatever they hold
        {label(63), label(63), 0, false},
        {nameOfLength(253), nameOfLength(253), 0, false},
    };
    for (const Case& c : cases) {
        Result<Host> h = ParseHost(c.in);
        // Must be an ASSERT: the lines below read through `h`, which holds no host after a
        // failure.
        ASSERT_TRUE(h.ok()) << c.in << ": " << h.err().Message();
        EXPECT_EQ(h->Name, c.name) << c.in;
        EXPECT_EQ(h->Port.Value, c.port) << c.in;
        EXPECT_EQ(h->IsPortSet, c.portSet) << c.in;
        // The text form parses back to the same host.
        Result<Host> back = ParseHost(h->String());
        ASSERT_TRUE(back.ok()) << h->String() << ": " << back.err().Message();
        EXPECT_EQ(back->Name, h->Name) << c.in;
        EXPECT_EQ(back->IsPortSet, h->IsPortSet) << c.in;
        // The round trip compares the port number only through this text; "host:+80" has to settle
        // on one spelling after the first parse.
        EXPECT_EQ(back->String(), h->String()) << c.in;
    }
}

TEST(ParseHost, Refuses) {
    // `err` is the whole message. The port rows split two failures: 65536 and -1 are numbers out
    // of range, while an empty port, a word or a twenty-digit number is no valid number at all.
    // The row with an embedded NUL passes its length, 16, because a plain literal would be cut at
    // the NUL.
    struct Case {
        std::string in;
        std::string err;
    } cases[] = {
        {"::1", "address ::1: too many colons in address"},
        {"fe80::1%eth0", "address fe80::1%eth0: too many colons in address"},
        {"[::1:80", "address [::1:80: missing ']' in address"},
        {"a]", "missing '[' in host"},
        {"host:65536", "port must be between 0 to 65535"},
        {"host:-1", "port must be between 0 to 65535"},
        {"host:", "invalid port number"},
        {"host:http", "invalid port number"},
        {"host:99999999999999999999", "invalid port number"},
        {"", "invalid hostname"},
        {":9000", "invalid hostname"},
        {"[]:80", "invalid hostname"},
        {label(64), "invalid hostname"},
        {"-abc", "invalid hostname"},
        {"abc-", "invalid hostname"},
        {"a_b", "invalid hostname"},
        {"a..b", "invalid hostname"},
        {"a.", "invalid hostname"},
        {"[%eth0]:80", "invalid hostname"},
        {nameOfLength(254), "invalid hostname"},
        // A zone belongs only to an IPv6 address and names an interface.
        {"node1%eth0", "invalid hostname"},
        {"node1%eth0:80", "invalid hostname"},
        {"10.0.0.1%eth0", "invalid hostname"},
        {"[node1%eth0]:80", "invalid hostname"},
        {"[fe80::1%]:80", "invalid hostname"},
        {"[fe80::1%a/b]:80", "invalid hostname"},
        {"[fe80::1%../../x]", "invalid hostname"},
        {std::string("[fe80::1%a\0b]:80", 16), "invalid hostname"},
        {"[fe80::1%a[b]:80", "address [fe80::1%a[b]:80: unexpected '[' in address"},
        {"[fe80::1%a]b]", "invalid hostname"},
        {"[fe80::1%a%b]:80", "invalid hostname"},
    };
    for (const Case& c : cases) {
        Result<Host> h = ParseHost(c.in);
        ASSERT_FALSE(h.ok()) << c.in;
        EXPECT_EQ(h.err().Message(), c.err) << c.in;
    }
}

TEST(Host, StringAndEqual) {
    // Brackets are not part of Name; String() puts them back around an IPv6 address, with or
    // without a port.
    EXPECT_EQ((Host{"::1", 9000, true}).String(), "[::1]:9000");
    EXPECT_EQ((Host{"::1", 0, false}).String(), "[::1]");
    EXPECT_EQ((Host{"node1", 0, true}).String(), "node1:0");
    // The port is kept as a number, so the leading zero of "080" is gone after parsing.
    EXPECT_TRUE(ParseHost("a:80")->Equal(*ParseHost("a:080")));
    EXPECT_FALSE(ParseHost("a:80")->Equal(*ParseHost("a")));
    EXPECT_TRUE(Host{}.IsEmpty());
    EXPECT_EQ(Host{}.String(), "");
}

TEST(Host, JSON) {
    Host h = *ParseHost("[::1]:9000");
    EXPECT_EQ(h.MarshalJSON(), "\"[::1]:9000\"");
    EXPECT_EQ(Host{}.MarshalJSON(), "\"\"");

    Host got;
    // UnmarshalJSON returns an Error that tests false on success, so ASSERT_FALSE here means the
    // call worked.
    ASSERT_FALSE(got.UnmarshalJSON("\"node1:9000\""));
    EXPECT_TRUE(got.Equal(*ParseHost("node1:9000")));

    // Both forms of "no host" clear the target; starting from "x:1" proves that the old name and
    // port flag are wiped.
    for (const char* empty : {"\"\"", "null"}) {
        Host v = *ParseHost("x:1");
        ASSERT_FALSE(v.UnmarshalJSON(empty)) << empty;
        EXPECT_TRUE(v.IsEmpty()) << empty;
        EXPECT_FALSE(v.IsPortSet) << empty;
    }
    // A failed read must leave the target as it was, hence the check for "x:1" afterwards.
    for (const char* bad : {"9000", "{}", "[\"a\"]", "not json"}) {
        Host v = *ParseHost("x:1");
        EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
        EXPECT_EQ(v.String(), "x:1") << bad;
    }
    Host v = *ParseHost("x:1");
    Error err = v.UnmarshalJSON("\"a_b\"");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid hostname");
    EXPECT_EQ(v.String(), "x:1");
}

TEST(Host, NlohmannConversions) {
    // nlohmann reads a braced list of pairs that start with a string as an object, so this is
    // {"host": ...} and not an array.
    nlohmann::json j = {{"host", *ParseHost("node1:9000")}};
    EXPECT_EQ(j.dump(), R"({"host":"node1:9000"})");
    EXPECT_TRUE(j.at("host").get<Host>().Equal(*ParseHost("node1:9000")));
    EXPECT_TRUE(nlohmann::json(nullptr).get<Host>().IsEmpty());
    // The library's callers see a type_error both for a wrong JSON type and for a string that is
    // no valid host.
    EXPECT_THROW(nlohmann::json(5).get<Host>(), nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json("a_b").get<Host>(), nlohmann::json::type_error);
    // ordered_json is a separate type from json, so the conversions have to work for both.
    nlohmann::ordered_json oj = *ParseHost("[::1]");
    EXPECT_EQ(oj.dump(), "\"[::1]\"");
    EXPECT_EQ(oj.get<Host>().Name, "::1");  // read back from its own JSON
}

}  // namespace
}  // namespace vorex::net
