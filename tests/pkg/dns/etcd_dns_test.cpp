/*
 * Covers the parts of the DNS store that need no server: turning names into etcd paths and back,
 * encoding and decoding records as JSON, and deciding whether a record may be used. Decoding
 * checks only form and types, so a record can decode well and still be refused by the usability
 * check, as with port 0.
 */
#include "pkg/dns/etcd_dns.h"

#include <gtest/gtest.h>

namespace vorex::dns {
namespace {

TEST(DNSKeys, PathAndUnPath) {
    EXPECT_EQ(msgPath("alpha.beta"), "/skydns/beta/alpha");
    EXPECT_EQ(msgPath("photos.alpha.beta"), "/skydns/beta/alpha/photos");
    EXPECT_EQ(msgPath("a.b.alpha.beta."), "/skydns/beta/alpha/b/a");
    // Empty labels vanish, which is also why the trailing dot above leaves no trace.
    EXPECT_EQ(msgPath("a..b"), "/skydns/b/a");
    // The string holds a backslash before its first dot; that dot does not split the label, and
    // the backslash stays in the path.
    EXPECT_EQ(msgPath("a\\.b.c"), "/skydns/c/a\\.b");
    EXPECT_EQ(msgUnPath("/"), "");
    EXPECT_EQ(msgUnPath("/photos/"), "photos");
    EXPECT_EQ(msgUnPath("/b/a/"), "a.b");
    EXPECT_EQ(msgUnPath("s/"), "s");
}

TEST(DNSRecord, EncodeDecode) {
    SrvRecord rec;
    rec.Host = "10.0.0.1";
    rec.Port = 9000;
    rec.TTL = 30;
    auto t = ParseRFC3339("2024-05-06T07:08:09.120Z");
    ASSERT_TRUE(t.ok());
    rec.CreationDate = *t;
    // Trailing zeros of the fraction are dropped, so .120 becomes .12.
    EXPECT_EQ(encodeSrvRecord(rec), R"({"host":"10.0.0.1","port":9000,"ttl":30,"creationDate":"2024-05-06T07:08:09.12Z"})");
    auto back = decodeSrvRecord(encodeSrvRecord(rec));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Host, rec.Host);
    EXPECT_EQ(back->Port, 9000);
    EXPECT_EQ(back->TTL, 30u);
    EXPECT_EQ(back->CreationDate, rec.CreationDate);

    // 4294967296 is 2^32, one more than an unsigned 32-bit TTL can hold.
    for (const char* bad : {"", "[]", "1", R"({"port":"80"})", R"({"ttl":-1})", R"({"ttl":4294967296})",
                            R"({"mail":1})", R"({"creationDate":"yesterday"})", R"({"host":5})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodeSrvRecord(bad).ok());
    }
    // A null field counts as absent, and unknown fields are ignored.
    EXPECT_TRUE(decodeSrvRecord(R"({"host":null,"other":[1]})").ok());
}

TEST(DNSRecord, Usable) {
    struct Case {
        std::string host;
        int64_t port;
        bool want;
    };
    for (const Case& c : {Case{"10.0.0.1", 9000, true}, Case{"::1", 1, true}, Case{"node.example.com", 65535, true},
                          Case{"10.0.0.1", 0, false}, Case{"10.0.0.1", 65536, false}, Case{"10.0.0.1", -1, false},
                          Case{"", 80, false}, Case{" node", 80, false}, Case{"a/b", 80, false},
                          Case{"a@b", 80, false}, Case{std::string(300, 'a'), 80, false}}) {
        SCOPED_TRACE(c.host);
        SrvRecord r;
        r.Host = c.host;
        r.Port = c.port;
        EXPECT_EQ(usableSrvRecord(r), c.want);
    }
}

}  // namespace
}  // namespace vorex::dns
