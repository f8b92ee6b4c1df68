/*
 * Runs the DNS record store against a real etcd server, which most tests start for themselves so
 * that keys never leak between them. Put writes records under a path made of the reversed domain
 * labels, the name and the address, and Get, List and Delete find them again by that path. Some
 * tests bypass the store and write raw keys through the client, to see how records from other
 * tools are treated. Errors convert to true when set, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include "pkg/dns/etcd_dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/etcd/etcd_server.h"

namespace vorex::dns {
namespace {

using etcd::testing::RunningEtcd;

// Bundles a store with the domains and addresses it was built from. Fatal assertions cannot be
// used in a constructor, so a failure is recorded and dns stays null; each test must check dns
// before using it.
struct Store {
    std::vector<std::string> domains;
    set::StringSet ips;
    std::shared_ptr<Config> dns;
    Store(std::shared_ptr<etcd::Client> clnt, std::vector<std::string> d, set::StringSet i, std::string port = "9000")
        : domains(std::move(d)), ips(std::move(i)) {
        auto r = NewCoreDNS(domains, ips, port, std::move(clnt));
        EXPECT_TRUE(r.ok()) << r.err().Message();
        if (r.ok()) dns = *r;
    }
};

// Reads everything below /skydns straight from etcd, bypassing the store. A failed read marks the
// test as failed and gives an empty map.
std::map<std::string, std::string> allKeys(etcd::Client& clnt) {
    auto got = clnt.GetPrefix(Context::Background(), "/skydns", false);
    EXPECT_TRUE(got.ok());
    std::map<std::string, std::string> out;
    if (got.ok()) {
        for (auto& kv : got->Kvs) out[kv.Key] = kv.Value;
    }
    return out;
}

TEST(CoreDNS, PutWritesOneKeyPerAddressAndDomainSharingTheDate) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Store s(etcd.client, {"alpha.beta", "gamma.delta"}, {"10.0.0.1", "10.0.0.2"});
    ASSERT_TRUE(s.dns);
    ASSERT_FALSE(s.dns->Put("photos"));
    auto keys = allKeys(*etcd.client);
    // Two addresses in two domains make four keys.
    ASSERT_EQ(keys.size(), 4u);
    for (const std::string ip : {"10.0.0.1", "10.0.0.2"}) {
        SCOPED_TRACE(ip);
        // Indexing the map inserts an empty value for a missing key, which the emptiness check
        // below turns into a failure. The references stay valid because std::map never moves its
        // nodes on insertion.
        const std::string& a = keys["/skydns/beta/alpha/photos/" + ip];
        const std::string& b = keys["/skydns/delta/gamma/photos/" + ip];
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b);  // one value per address: the same creation date in both domains
        EXPECT_TRUE(a.starts_with("{\"host\":\"" + ip + "\",\"port\":9000,\"ttl\":30,\"creationDate\":\"")) << a;
        auto rec = decodeSrvRecord(a);
        ASSERT_TRUE(rec.ok());
        EXPECT_FALSE(rec->CreationDate.IsZero());
    }

    auto got = s.dns->Get("photos");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    ASSERT_EQ(got->size(), 4u);
    for (const SrvRecord& r : *got) {
        EXPECT_TRUE(r.Key.empty());
        EXPECT_TRUE(s.ips.Contains(r.Host));
        EXPECT_EQ(r.Port, 9000);
    }
}

TEST(CoreDNS, GetOfANamePrefixFindsNothing) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Store s(etcd.client, {"alpha.beta"}, {"10.0.0.1"});
    ASSERT_TRUE(s.dns);
    ASSERT_FALSE(s.dns->Put("photos"));
    auto got = s.dns->Get("photo");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err(), errNoEntriesFound);
    // Deleting the shorter name succeeds and leaves the longer one in place.
    EXPECT_FALSE(s.dns->Delete("photo"));
    EXPECT_TRUE(s.dns->Get("photos").ok());
    EXPECT_FALSE(s.dns->Delete("photos"));
    EXPECT_EQ(s.dns->Get("photos").err(), errNoEntriesFound);
    // Nothing is left under the name, and deleting it again reports that instead of succeeding
    // quietly.
    EXPECT_EQ(s.dns->Delete("photos"), errNoEntriesFound);
    EXPECT_TRUE(allKeys(*etcd.client).empty());
}

TEST(CoreDNS, ListRestoresDottedNamesAndStaysInItsDomain) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Store s(etcd.client, {"alpha.beta"}, {"10.0.0.1"});
    ASSERT_TRUE(s.dns);
    EXPECT_EQ(s.dns->List().err(), errNoEntriesFound);
    ASSERT_FALSE(s.dns->Put("zeta"));
    ASSERT_FALSE(s.dns->Put("a.b"));
    // A domain whose name extends this one is not listed.
    Store other(etcd.client, {"alphax.beta"}, {"10.0.0.9"});
    ASSERT_TRUE(other.dns);
    ASSERT_FALSE(other.dns->Put("foreign"));
    // The labels of the dotted name are reversed as well, so a.b in alpha.beta is stored below
    // b/a.
    EXPECT_TRUE(allKeys(*etcd.client).count("/skydns/beta/alpha/b/a/10.0.0.1"));

    auto got = s.dns->List();
    ASSERT_TRUE(got.ok()) << got.err().Message();
    ASSERT_EQ(got->size(), 2u);
    // Results follow key order, not the order of the Puts: b/a sorts before zeta, and the path is
    // turned back into a.b.
    EXPECT_EQ((*got)[0].Key, "a.b");
    EXPECT_EQ((*got)[1].Key, "zeta");
    EXPECT_EQ((*got)[0].Host, "10.0.0.1");
    auto own = s.dns->Get("a.b");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->size(), 1u);
}

TEST(CoreDNS, GetStopsAtTheFirstDomainWithoutRecords) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Store second(etcd.client, {"gamma.delta"}, {"10.0.0.1"});
    ASSERT_TRUE(second.dns);
    ASSERT_FALSE(second.dns->Put("photos"));
    // The first domain, alpha.beta, holds nothing, so the whole Get fails even though gamma.delta
    // has a record for the name.
    Store both(etcd.client, {"alpha.beta", "gamma.delta"}, {"10.0.0.1"});
    ASSERT_TRUE(both.dns);
    EXPECT_EQ(both.dns->Get("photos").err(), errNoEntriesFound);
}

TEST(CoreDNS, RecordsFromOutsideAreCheckedBeforeUse) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Store s(etcd.client, {"alpha.beta"}, {"10.0.0.1"});
    ASSERT_TRUE(s.dns);
    Context ctx;
    // This is the path of photos.alpha.beta, to which each raw record adds its last key element.
    const std::string base = "/skydns/beta/alpha/photos/";
    struct Case {
        std::string host, value;
    };
    // Ports 0 and 70000 lie outside 1 to 65535, and the other hosts contain a space or a slash or
    // are empty. Such records are skipped one by one, so the Get below reports no entries and not
    // a decoding error.
    for (const Case& c : {Case{"bad", R"({"host":"bad","port":0})"}, Case{"big", R"({"host":"big","port":70000})"},
                          Case{"x y", R"({"host":"x y","port":80})"},
                          Case{"a:b", R"({"host":"a/b:c","port":80})"},
                          Case{"", R"({"host":"","port":80})"}}) {
        ASSERT_FALSE(etcd.client->Put(ctx, base + c.host, c.value));
    }
    EXPECT_EQ(s.dns->Get("photos").err(), errNoEntriesFound);
    // A usable record written by another tool: a name, extra fields.
    ASSERT_FALSE(etcd.client->Put(ctx, base + "node1.example.com",
                                  R"({"host":"node1.example.com","port":443,"priority":10,"mail":true,"x":1})"));
    // One whose last key element is not its host belongs to a nested name.
    ASSERT_FALSE(etcd.client->Put(ctx, base + "other", R"({"host":"10.0.0.5","port":443})"));
    auto got = s.dns->Get("photos");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Host, "node1.example.com");
    EXPECT_EQ((*got)[0].Port, 443);
    EXPECT_EQ((*got)[0].Priority, 10);
    // The raw record carries no creationDate, which leaves the time at its zero value.
    EXPECT_TRUE((*got)[0].CreationDate.IsZero());

    // A value that is not a record fails every listing of its prefix.
    ASSERT_FALSE(etcd.client->Put(ctx, base + "10.0.0.7", "not json"));
    EXPECT_FALSE(s.dns->Get("photos").ok());
    // Unlike an unusable host or port, a value that cannot be decoded is not skipped, and the
    // error must stay distinct from "no entries" so callers do not take damaged data for an absent
    // name.
    EXPECT_NE(s.dns->Get("photos").err(), errNoEntriesFound);
    EXPECT_FALSE(s.dns->List().ok());
}

TEST(CoreDNS, ConstructorRefusesMissingSettings) {
    // No server is started here: the client is created without one, and the constructor must judge
    // its settings without needing an answer from etcd.
    auto clnt = etcd::Client::New(etcd::Config{{"http://127.0.0.1:1"}, {}});
    ASSERT_TRUE(clnt.ok());
    std::vector<std::string> none, domains{"alpha.beta"};
    set::StringSet noIPs, ips{"10.0.0.1"};
    // Pointers let each case swap in an empty list for one argument while the others stay valid.
    // An empty want means the message is only searched for the port text, because 90x fails as a
    // number and not by its range.
    struct Case {
        const std::vector<std::string>* d;
        const set::StringSet* i;
        std::string port, want;
    };
    for (const Case& c : {Case{&none, &ips, "9000", "invalid argument"}, Case{&domains, &noIPs, "9000", "invalid argument"},
                          Case{&domains, &ips, "0", "invalid argument"},
                          Case{&domains, &ips, "65536", "invalid argument"}, Case{&domains, &ips, "90x", ""}}) {
        SCOPED_TRACE(c.port);
        auto r = NewCoreDNS(*c.d, *c.i, c.port, *clnt);
        ASSERT_FALSE(r.ok());
        if (!c.want.empty()) EXPECT_EQ(r.err().Message(), c.want);
        else EXPECT_NE(r.err().Message().find("90x"), std::string::npos) << r.err().Message();
    }
    EXPECT_TRUE(NewCoreDNS(domains, ips, "9000", *clnt).ok());
}

}  // namespace
}  // namespace vorex::dns
