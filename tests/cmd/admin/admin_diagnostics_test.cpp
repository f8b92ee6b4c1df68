// The lock report's merge over the nodes' tables, the trace filter, and the
// documents of the diagnostic routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/admin/admin_diagnostics.h"

namespace vorex {
namespace {

// Builds one lock table record. The defaults describe a write lock held by n1:9000, so a test
// spells out just the fields it varies.
lockRequesterInfo grant(std::string uid, int64_t unixSec, bool writer = true, std::string node = "n1:9000") {
    lockRequesterInfo l;
    l.Writer = writer;
    l.Node = std::move(node);
    l.UID = std::move(uid);
    l.Timestamp = Time::FromUnix(unixSec);
    l.Source = "[src]";
    return l;
}

// Pairs an address with its lock table behind a shared pointer, the form topLockEntries takes,
// where a null pointer is a legal list element.
std::shared_ptr<PeerLocks> node(std::string addr, GetLocksResp locks) {
    return std::make_shared<PeerLocks>(PeerLocks{std::move(addr), std::move(locks)});
}

TEST(TopLockEntries, MergesByUIDAndKeepsTheTenOldest) {
    // A distributed grant held on two nodes is one entry naming both, in list
    // order; a peer without a table adds nothing.
    auto shared = topLockEntries({node("a:1", {{"b/o", {grant("u1", 100)}}}), nullptr,
                                  node("c:3", {{"b/o", {grant("u1", 999, false, "other")}}})});
    // The second grant for u1 differs in time (999), kind (reader) and node ("other"), so the
    // field checks below would fail if a later grant overwrote the first.
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].ServerList, (std::vector<std::string>{"a:1", "c:3"}));
    EXPECT_EQ(shared[0].Timestamp, Time::FromUnix(100)) << "the first grant seen fixes the fields";
    EXPECT_EQ(shared[0].Type, "Write");
    EXPECT_EQ(shared[0].Owner, "n1:9000");
    EXPECT_EQ(shared[0].Resource, "b/o");

    // Two holders of one resource are two entries, oldest first.
    auto readers = topLockEntries({node("a:1", {{"b/o", {grant("r2", 20, false), grant("r1", 10, false)}}})});
    // The input lists r2 (time 20) before r1 (time 10), so the expected order has to come from
    // sorting by time and not from the table.
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].ID, "r1");
    EXPECT_EQ(readers[1].ID, "r2");
    EXPECT_EQ(readers[0].Type, "Read");

    // 25 locks: the ten oldest.
    GetLocksResp many;
    // Lock i gets time 1000 - i: u24 at 976 is the oldest and u0 at 1000 the newest. The result
    // must therefore run from u24 down to u15.
    for (int i = 0; i < 25; ++i) many["obj" + std::to_string(i)] = {grant("u" + std::to_string(i), 1000 - i)};
    auto top = topLockEntries({node("a:1", many)});
    ASSERT_EQ(top.size(), topLocksMax);
    for (size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].ID, "u" + std::to_string(24 - i));

    EXPECT_TRUE(topLockEntries({}).empty());
    EXPECT_TRUE(topLockEntries({node("a:1", {})}).empty());
}

TEST(LockEntryJSON, KeysInOrder) {
    LockEntry e{Time::FromUnix(1, 500), "b/o", "Write", "[src]", {"a:1", "b:2"}, "a:1", "u1"};
    // Comparing the dumped text pins the key order as well as the values. The 500 nanoseconds
    // print as .0000005, with trailing zeros dropped.
    EXPECT_EQ(lockEntryJSON(e).dump(),
              R"({"time":"1970-01-01T00:00:01.0000005Z","resource":"b/o","type":"Write","source":"[src]",)"
              R"("serverlist":["a:1","b:2"],"owner":"a:1","id":"u1"})");
}

TEST(AdminTraceFilter, LeavesOutTheServersOwnRoutesUnlessAll) {
    struct tc {
        std::string path;
        bool shown;
    };
    // The match is a plain, case-sensitive prefix and not a path segment: /vorexbucket is left out
    // too, while /VOREX and the shorter /vore are shown.
    for (const tc& c : std::vector<tc>{
             {"/mybucket/object", true},
             {"/", true},
             {"", true},
             {"/vore", true},
             {"/vorex", false},  // six bytes: longer than five
             {"/vorex/admin/v1/info", false},
             {"/vorex/peer/v2/serverinfo", false},
             {"/vorexbucket/object", false},
             {"/VOREX/admin", true},
         }) {
        trace::Info info;
        info.ReqInfo.Path = c.path;
        EXPECT_EQ(adminTraceFilter(info, false), c.shown) << c.path;
        EXPECT_TRUE(adminTraceFilter(info, true)) << c.path;
    }
}

TEST(ServerInfoJSON, ADownPeerHasItsErrorAndZeroData) {
    // The data pointer is null here, yet the document must still carry a complete data object
    // filled with zeros.
    auto j = serverInfoJSON({"connection refused", "10.0.0.2:9000", nullptr});
    EXPECT_EQ(j["error"], "connection refused");
    EXPECT_EQ(j["addr"], "10.0.0.2:9000");
    EXPECT_EQ(j["data"]["storage"]["Total"], 0);
    EXPECT_EQ(j["data"]["storage"]["Backend"]["Type"], 0);
    EXPECT_EQ(j["data"]["server"]["uptime"], 0);
    EXPECT_EQ(j["data"]["server"]["version"], "");
    // An object with sorted keys would start with "addr", so this holds only while insertion order
    // is kept.
    EXPECT_EQ(j.begin().key(), "error");
    // On success the error is written too, empty.
    auto ok = serverInfoJSON({"", "10.0.0.1:9000", std::make_shared<ServerInfoData>()});
    EXPECT_EQ(ok["error"], "");
}

}  // namespace
}  // namespace vorex
