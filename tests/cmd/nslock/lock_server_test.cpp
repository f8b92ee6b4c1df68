// The node lock table: grants, releases and their misuses, the report copy,
// and the collection and removal steps of maintenance, on an injected clock.
#include "cmd/nslock/lock_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorex {
namespace {

using lokra::LockArgs;
using namespace std::chrono_literals;

// Only the UID and resource vary; the address, endpoint and source stay fixed, so tests can
// compare whole grants against known values. The default resource matches the one in grants(), so
// a request without a resource and a lookup without one meet at the same entry.
LockArgs args(std::string uid, std::string resource = "bucket/object") {
    return LockArgs{std::move(uid), std::move(resource), "10.0.0.2:9000", "/vorex/lock", "[a.go:1:f()]"};
}

class LocalLockerTest : public ::testing::Test {
protected:
    ManualClock clock_;
    // Must stay declared after clock_: members are built in declaration order, and this
    // constructor takes the clock.
    localLocker ll_{"10.0.0.1:9000", "/vorex/lock", clock_};

    // Reads one resource's grants, in grant order, from a fresh DupLockMap copy. A resource with
    // no entry gives an empty vector, so callers can check sizes without a separate presence test.
    std::vector<lockRequesterInfo> grants(const std::string& resource = "bucket/object") {
        auto m = ll_.DupLockMap();
        auto it = m.find(resource);
        return it == m.end() ? std::vector<lockRequesterInfo>{} : it->second;
    }
};

TEST_F(LocalLockerTest, GrantRecordsTheRequest) {
    auto r = ll_.Lock(args("u1"));
    EXPECT_TRUE(r.reply);
    EXPECT_FALSE(r.err);
    auto g = grants();
    ASSERT_EQ(g.size(), 1u);
    // Both times equal clock_.Now() because the manual clock has not moved since the grant: a new
    // grant counts as last checked when it was made.
    EXPECT_EQ(g[0], (lockRequesterInfo{true, "10.0.0.2:9000", "/vorex/lock", "u1", clock_.Now(), clock_.Now(),
                                       "[a.go:1:f()]"}));
    // The table's own address ends in .1 and the requester's in .2, so recording the wrong one in
    // a grant would show.
    EXPECT_EQ(ll_.ServerAddr(), "10.0.0.1:9000");
    EXPECT_EQ(ll_.ServiceEndpoint(), "/vorex/lock");
}

// Each case starts from a table state, makes one call, and checks the reply,
// the error text and the grants left under the resource (their UIDs in order).
TEST_F(LocalLockerTest, OperationsByTableState) {
    enum class Op { Lock, RLock, Unlock, RUnlock, ForceUnlock };
    // Written holds one writer "w", ReadBy3 holds readers r1, r2 and r3 in that order, and
    // ReadTwiceByU1 holds two read grants under the same UID, one second apart.
    enum class State { Absent, Written, ReadBy3, ReadTwiceByU1 };
    struct Case {
        const char* name;
        State state;
        Op op;
        std::string uid;
        bool reply;
        std::string err;
        std::vector<std::string> left;
    };
    const std::string res = "bucket/object";
    // A refusal takes two forms here. A lock that is merely in the way gives a false reply with an
    // empty error, while a misuse, such as releasing with an unknown UID, gives a false reply with
    // a text. Force-unlock goes by resource alone and so needs an empty UID.
    const std::vector<Case> cases = {
        {"lock absent", State::Absent, Op::Lock, "n", true, "", {"n"}},
        {"lock written", State::Written, Op::Lock, "n", false, "", {"w"}},
        {"lock read-locked", State::ReadBy3, Op::Lock, "n", false, "", {"r1", "r2", "r3"}},
        {"rlock absent", State::Absent, Op::RLock, "n", true, "", {"n"}},
        {"rlock written", State::Written, Op::RLock, "n", false, "", {"w"}},
        {"rlock read-locked", State::ReadBy3, Op::RLock, "n", true, "", {"r1", "r2", "r3", "n"}},
        {"unlock absent", State::Absent, Op::Unlock, "w", false, "Unlock attempted on an unlocked entity: " + res,
         {}},
        {"unlock writer", State::Written, Op::Unlock, "w", true, "", {}},
        {"unlock other uid", State::Written, Op::Unlock, "x", false,
         "Unlock unable to find corresponding lock for uid: x", {"w"}},
        {"unlock read-locked", State::ReadBy3, Op::Unlock, "r1", false,
         "Unlock attempted on a read locked entity: " + res + " (3 read locks active)", {"r1", "r2", "r3"}},
        {"runlock absent", State::Absent, Op::RUnlock, "r1", false,
         "RUnlock attempted on an unlocked entity: " + res, {}},
        {"runlock written", State::Written, Op::RUnlock, "w", false,
         "RUnlock attempted on a write locked entity: " + res, {"w"}},
        {"runlock middle reader", State::ReadBy3, Op::RUnlock, "r2", true, "", {"r1", "r3"}},
        {"runlock other uid", State::ReadBy3, Op::RUnlock, "x", false,
         "RUnlock unable to find corresponding read lock for uid: x", {"r1", "r2", "r3"}},
        {"runlock same uid twice", State::ReadTwiceByU1, Op::RUnlock, "u1", true, "", {"u1"}},
        {"force absent", State::Absent, Op::ForceUnlock, "", true, "", {}},
        {"force written", State::Written, Op::ForceUnlock, "", true, "", {}},
        {"force read-locked", State::ReadBy3, Op::ForceUnlock, "", true, "", {}},
        {"force with uid", State::ReadBy3, Op::ForceUnlock, "r1", false,
         "ForceUnlock called with non-empty UID: r1", {"r1", "r2", "r3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case keeps grants from leaking between cases. The clock is shared
        // and runs on, which does no harm because no case expects an absolute time.
        localLocker ll("10.0.0.1:9000", "/vorex/lock", clock_);
        switch (c.state) {
            case State::Absent: break;
            case State::Written: ASSERT_TRUE(ll.Lock(args("w")).reply); break;
            case State::ReadBy3:
                for (const char* u : {"r1", "r2", "r3"}) ASSERT_TRUE(ll.RLock(args(u)).reply);
                break;
            case State::ReadTwiceByU1:
                ASSERT_TRUE(ll.RLock(args("u1")).reply);
                clock_.Advance(1s);  // tells the two grants apart
                ASSERT_TRUE(ll.RLock(args("u1")).reply);
                break;
        }
        // Taken after the setup and before the call, so the later comparison covers every field of
        // every grant, not just the UIDs.
        const auto before = ll.DupLockMap();
        lokra::LockReply r{};
        switch (c.op) {
            case Op::Lock: r = ll.Lock(args(c.uid)); break;
            case Op::RLock: r = ll.RLock(args(c.uid)); break;
            case Op::Unlock: r = ll.Unlock(args(c.uid)); break;
            case Op::RUnlock: r = ll.RUnlock(args(c.uid)); break;
            case Op::ForceUnlock: r = ll.ForceUnlock(args(c.uid)); break;
        }
        EXPECT_EQ(r.reply, c.reply);
        EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
        auto m = ll.DupLockMap();
        std::vector<std::string> left;
        // Uses find because operator[] would add the resource to the copy that is compared with
        // the earlier snapshot below.
        if (auto it = m.find(res); it != m.end()) {
            for (const auto& g : it->second) left.push_back(g.UID);
        }
        EXPECT_EQ(left, c.left);
        // Either sign of refusal counts: "unlock absent" qualifies by its error text, "lock
        // written" only by its false reply.
        if (!c.err.empty() || (!c.reply && c.op != Op::ForceUnlock)) {
            EXPECT_EQ(m, before) << "refusals change nothing";
        }
        if (c.state == State::ReadTwiceByU1) {
            // The first of the two grants went: the later timestamp is left.
            ASSERT_EQ(m[res].size(), 1u);
            // With the first grant at T and the second at T+1s, the clock still reads T+1s here,
            // so equality proves the T grant was removed. The UIDs alone could not tell, as both
            // are u1.
            EXPECT_EQ(m[res][0].Timestamp, clock_.Now());
        }
    }
}

TEST_F(LocalLockerTest, ResourcesAreIndependentAndWriteLockNeedsOneWriter) {
    EXPECT_TRUE(ll_.Lock(args("a", "r1")).reply);
    EXPECT_TRUE(ll_.RLock(args("b", "r2")).reply);
    EXPECT_TRUE(ll_.Lock(args("c", "r3")).reply);
    EXPECT_EQ(ll_.DupLockMap().size(), 3u);
    // The reader keeps its default Writer value, which has to be false for the second check below.
    lockRequesterInfo writer, reader;
    writer.Writer = true;
    EXPECT_TRUE(isWriteLock({writer}));
    EXPECT_FALSE(isWriteLock({reader}));
    EXPECT_FALSE(isWriteLock({}));
    // A write lock is exactly one grant with Writer set; two writers fail the test just as an
    // empty list does.
    EXPECT_FALSE(isWriteLock({writer, writer}));
}

TEST_F(LocalLockerTest, RefusalsNameTheNodesInTheirWay) {
    // Overrides the fixed node address from args, so that holders can be told apart by node.
    auto from = [](std::string uid, std::string node) {
        LockArgs a = args(std::move(uid));
        a.ServerAddr = std::move(node);
        return a;
    };
    ASSERT_TRUE(ll_.RLock(from("r1", "n1:9000")).reply);
    ASSERT_TRUE(ll_.RLock(from("r2", "n2:9000")).reply);
    ASSERT_TRUE(ll_.RLock(from("r3", "n1:9000")).reply);
    auto r = ll_.Lock(from("w", "n3:9000"));
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(r.err);
    // Three grants give two names: r1 and r3 both come from n1, which keeps the place of its first
    // grant.
    EXPECT_EQ(r.holders, (std::vector<std::string>{"n1:9000", "n2:9000"})) << "each node once, in grant order";
    EXPECT_TRUE(ll_.RLock(from("r4", "n3:9000")).holders.empty()) << "a grant names nobody";

    // Four readers hold the resource by now, r4 included, and all must go before a writer can be
    // granted.
    ASSERT_TRUE(ll_.ForceUnlock(args("")).reply);
    ASSERT_TRUE(ll_.Lock(from("w", "n2:9000")).reply);
    // A writer blocks readers and writers alike, and both refusals name its node, n2, not the node
    // that asks.
    EXPECT_EQ(ll_.RLock(from("r", "n1:9000")).holders, std::vector<std::string>{"n2:9000"});
    EXPECT_EQ(ll_.Lock(from("w2", "n1:9000")).holders, std::vector<std::string>{"n2:9000"});
}

TEST_F(LocalLockerTest, ReportCopyIsDetached) {
    ASSERT_TRUE(ll_.RLock(args("r1")).reply);
    auto copy = ll_.DupLockMap();
    // The copy is changed in both ways that could leak back: emptying an existing entry and adding
    // a new one.
    copy["bucket/object"].clear();
    copy["other"].push_back({});
    EXPECT_EQ(grants().size(), 1u);
    EXPECT_EQ(ll_.DupLockMap().size(), 1u);
}

TEST_F(LocalLockerTest, ExpiredAnswersFromTheTable) {
    ASSERT_TRUE(ll_.RLock(args("r1")).reply);
    ASSERT_TRUE(ll_.RLock(args("r2")).reply);
    // r2 is the second grant, so the lookup has to go past the first one.
    EXPECT_FALSE(ll_.Expired(args("r2")));
    EXPECT_TRUE(ll_.Expired(args("other")));
    // r1 is live, but under another resource; the UID and the resource must match together.
    EXPECT_TRUE(ll_.Expired(args("r1", "unlisted")));
}

TEST_F(LocalLockerTest, LongLivedLocksByLastCheck) {
    ASSERT_TRUE(ll_.RLock(args("old", "a")).reply);
    clock_.Advance(30s);
    ASSERT_TRUE(ll_.Lock(args("young", "b")).reply);
    clock_.Advance(90s);
    // "old" was examined 120 s ago, "young" 90 s ago.
    auto got = ll_.getLongLivedLocks(2min);
    // The bound is inclusive: "old" is returned at exactly 120 s.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[0].lri.UID, "old");
    EXPECT_EQ(got[0].lri.TimeLastCheck, got[0].lri.Timestamp) << "the pair holds the grant as it was";
    // The pass stamps the table's grant with the current time, while the returned pair keeps the
    // earlier one. That stamp is what keeps the next call from returning the same grant again.
    EXPECT_EQ(ll_.DupLockMap()["a"][0].TimeLastCheck, clock_.Now());
    // Right after a pass nothing is due again.
    EXPECT_TRUE(ll_.getLongLivedLocks(2min).empty());
    // At 150 s "young" reaches 120 s since its grant. "old" was granted 150 s ago but checked only
    // 30 s ago, so it stays out: age counts from the last check.
    clock_.Advance(30s);
    got = ll_.getLongLivedLocks(2min);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lri.UID, "young");
}

TEST_F(LocalLockerTest, RemoveEntryIfExists) {
    ASSERT_TRUE(ll_.RLock(args("r1")).reply);
    ASSERT_TRUE(ll_.RLock(args("r2")).reply);
    // Holds r1's grant as a copy, so the pair stays usable for the repeated call after the table
    // has dropped it.
    auto pair = nameLockRequesterInfoPair{"bucket/object", grants()[0]};
    ll_.removeEntryIfExists(pair);
    ASSERT_EQ(grants().size(), 1u);
    EXPECT_EQ(grants()[0].UID, "r2");
    ll_.removeEntryIfExists(pair);  // already gone: nothing changes
    EXPECT_EQ(grants().size(), 1u);
    // The grant is live but the name has no entry, so r2 must survive.
    ll_.removeEntryIfExists({"unlisted", grants()[0]});
    EXPECT_EQ(grants().size(), 1u);
    // Removing the last grant drops the resource's entry too; an empty list left behind would keep
    // the map from being empty.
    ll_.removeEntryIfExists({"bucket/object", grants()[0]});
    EXPECT_TRUE(ll_.DupLockMap().empty());
}

}  // namespace
}  // namespace vorex
