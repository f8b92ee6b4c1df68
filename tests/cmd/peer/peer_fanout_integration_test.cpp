// The cluster fan-out over peer servers on loopback: retries and their pauses
// on a manual clock, per-peer results in peer-list order, the one-try calls,
// the background bucket calls and the profile archive.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/task.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/lock_rest_server.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_rest_test_util.h"
#include "cmd/peer/peer_services.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/rest/client.h"
#include "cmd/util/profiler.h"
#include "cmd/util/resync_queue.h"
#include "cmd/util/server_values.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"
#include "testutil/zip_entries.h"

namespace vorex::testing {
namespace {

using namespace std::chrono_literals;

// A client for an address where no peer answers. The check is an EXPECT because ASSERT macros
// cannot be used in a function that returns a value.
std::shared_ptr<peerRESTClient> deadClient() {
    auto c = newPeerRESTClient(deadPeerHost(), peerClientOptions());
    EXPECT_TRUE(c.ok());
    return *c;
}

// Gives each test the process-wide state that peer servers answer from: an object layer on a
// temporary directory and a set of peer services. Both are globals shared by every node in the
// process, so tests must not depend on nodes differing in them.
class PeerFanOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fs = NewFSObjectLayer(dir.path());
        ASSERT_TRUE(fs.ok()) << fs.err().Message();
        setObjectLayer(*fs);
        // The start time one hour back gives the uptime checks a known lower bound, and the empty
        // handler keeps a service signal from acting on the test process.
        peerRESTServices s;
        s.serverStartTime = UTCNow().Add(-1h);
        s.serviceSignal = [](const std::string&) {};
        scope = std::make_unique<PeerServicesScope>(s);
    }
    // Runs even when SetUp stopped at its ASSERT; resetting an empty scope is harmless. The object
    // layer is cleared here, before the member `dir` is destroyed.
    void TearDown() override {
        scope.reset();
        setObjectLayer(nullptr);
    }

    testutil::TempDir dir;
    std::unique_ptr<PeerServicesScope> scope;
};

// Steps through the retry schedule: the first try fails at 0 s, the second at 1 s and the third at
// 2 s, after which the call must return. The live peer in the same call must not be affected by
// the dead one.
TEST_F(PeerFanOutTest, GroupCallTriesADeadPeerThreeTimesWithTwoPauses) {
    PeerNode live;
    ManualClock clock;
    peerFanOut fan({live.client(), deadClient()}, &clock);

    Signal finished;
    std::vector<NotificationPeerErr> errs;
    // The call blocks on the manual clock, so it runs as a task while this thread moves the time.
    // `errs` may be read only after `finished` is closed.
    go([&] {
        errs = fan.SignalService("serviceStop");
        finished.Close();
    });
    // The first failure is followed by a 1 s pause, the second by another.
    clock.WaitForTimers(1);
    EXPECT_FALSE(finished.IsClosed());
    // WaitForTimers has to come before each Advance: time moved before the pause is registered
    // would not count towards it, and the call would hang.
    clock.Advance(1s);
    clock.WaitForTimers(1);
    EXPECT_FALSE(finished.IsClosed()) << "the call lasts at least 2 s on a dead peer";
    clock.Advance(1s);
    ASSERT_TRUE(finished.WaitFor(20s));
    EXPECT_EQ(clock.PendingTimers(), 0u) << "no pause after the third failure";

    ASSERT_EQ(errs.size(), 2u);
    // A slot names its host even when the call succeeded, so callers must test Err and not the
    // presence of an entry.
    EXPECT_EQ(errs[0].Host.String(), live.Addr());
    EXPECT_FALSE(errs[0].Err);
    EXPECT_EQ(errs[1].Host.String(), fan.peerClients[1]->String());
    ASSERT_TRUE(errs[1].Err);
    EXPECT_TRUE(rest::isNetworkError(errs[1].Err));
    EXPECT_FALSE(fan.peerClients[1]->IsOnline());
}

TEST_F(PeerFanOutTest, APeerThatFailsOnceIsReportedWithoutError) {
    PeerNode flaky;
    // One queued failure uses up the first try; the second, after the pause, succeeds, and only
    // that last outcome is reported.
    flaky.failNext(1);
    ManualClock clock;
    peerFanOut fan({flaky.client()}, &clock);
    Signal finished;
    std::vector<NotificationPeerErr> errs;
    go([&] {
        errs = fan.SignalService("serviceRestart");
        finished.Close();
    });
    clock.WaitForTimers(1);
    clock.Advance(1s);
    ASSERT_TRUE(finished.WaitFor(20s));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_FALSE(errs[0].Err) << errs[0].Err.Message();
}

// The dead peer sits between two live ones, so a result list that skipped failures or followed the
// order of completion would put a wrong address in some slot.
TEST_F(PeerFanOutTest, ServerInfoAndLocksKeepPeerOrder) {
    PeerNode a, b;
    ManualClock clock;
    auto dead = deadClient();
    peerFanOut fan({a.client(), dead, b.client()}, &clock);

    // Runs a blocking call as a task and carries it over the two pauses caused by the dead peer.
    // It is used twice, so a client already found dead must still go through both pauses, or the
    // second use would wait for a timer that never comes.
    auto run = [&](auto call) {
        Signal finished;
        go([&] {
            call();
            finished.Close();
        });
        clock.WaitForTimers(1);
        clock.Advance(1s);
        clock.WaitForTimers(1);
        clock.Advance(1s);
        EXPECT_TRUE(finished.WaitFor(20s));
    };

    std::vector<ServerInfo> infos;
    run([&] { infos = fan.ServerInfo(Context::Background()); });
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].Addr, a.Addr());
    EXPECT_TRUE(infos[0].Error.empty()) << infos[0].Error;
    ASSERT_TRUE(infos[0].Data);
    // The fixture set the start time one hour back, so this shows that the uptime came from the
    // peer services and survived the trip.
    EXPECT_GE(infos[0].Data->Properties.Uptime, 1h);
    EXPECT_EQ(infos[1].Addr, dead->String());
    EXPECT_FALSE(infos[1].Error.empty());
    EXPECT_EQ(infos[2].Addr, b.Addr());
    EXPECT_TRUE(infos[2].Error.empty());

    // Unlike ServerInfo, which puts an error text in the record, GetLocks marks a failed peer with
    // a null pointer, so callers must check each slot before using it.
    std::vector<std::shared_ptr<PeerLocks>> locks;
    run([&] { locks = fan.GetLocks(Context::Background()); });
    ASSERT_EQ(locks.size(), 3u);
    ASSERT_TRUE(locks[0]);
    EXPECT_EQ(locks[0]->Addr, a.Addr());
    EXPECT_FALSE(locks[1]) << "a failed peer leaves its slot absent";
    ASSERT_TRUE(locks[2]);
}

// The node answers from this process's lock server, so the test installs one around a table it
// holds itself and then compares the reply with that table directly.
TEST_F(PeerFanOutTest, LocksTravelWithEveryField) {
    PeerNode node;
    auto table = std::make_shared<localLocker>("127.0.0.1:1", "/vorex/lock");
    // The table must hold a granted lock first, or the final comparison would pass with two empty
    // maps.
    ASSERT_TRUE(table->Lock({"uid-1", "bucket/object", "127.0.0.1:1", "/vorex/lock", "[src:1]"}).reply);
    auto server = std::make_shared<lockRESTServer>(table, std::vector<std::shared_ptr<lockRESTClient>>{},
                                                   LockRESTServerOptions{});
    auto saved = localLockServer();
    setLocalLockServer(server);
    auto locks = node.client()->GetLocks();
    // Put back before the assertion, so that a failed call cannot leave the test's lock server in
    // place for later tests.
    setLocalLockServer(saved);
    ASSERT_TRUE(locks.ok()) << locks.err().Message();
    EXPECT_EQ(*locks, table->DupLockMap());
}

TEST_F(PeerFanOutTest, PerformanceCallsTryOnceAndNameTheFailedPeer) {
    PeerNode node;
    auto dead = deadClient();
    // No manual clock is passed, since these calls are expected to have no pause to step through.
    // The dead peer comes first, to show that its failure does not keep the next one from being
    // asked.
    peerFanOut fan({dead, node.client()});
    auto perf = fan.MemUsageInfo();
    ASSERT_EQ(perf.size(), 2u);
    EXPECT_EQ(perf[0].Addr, dead->String());
    EXPECT_FALSE(perf[0].Error.empty());
    EXPECT_TRUE(perf[1].Error.empty()) << perf[1].Error;

    auto drives = fan.DrivePerfInfo();
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].Addr, dead->String());
    EXPECT_FALSE(drives[0].Error.empty());
}

TEST_F(PeerFanOutTest, BackgroundHealStatusLeavesZeroForAFailedPeer) {
    PeerNode node;
    // Starts from a copy of the fixture's services, so the start time and signal handler stay set
    // while the heal callback is added.
    peerRESTServices s = *currentPeerRESTServices();
    s.backgroundHealStatus = []() -> Result<BgHealState> { return BgHealState{42, Time::FromUnix(1600000000)}; };
    PeerServicesScope heal(s);
    peerFanOut fan({deadClient(), node.client()});
    auto states = fan.BackgroundHealStatus();
    ASSERT_EQ(states.size(), 2u);
    // The failed peer's slot is a default record with no error beside it, so a caller cannot tell
    // it from a peer that has scanned nothing.
    EXPECT_EQ(states[0].ScannedItemsCount, 0);
    EXPECT_TRUE(states[0].LastHealActivity.IsZero());
    EXPECT_EQ(states[1].ScannedItemsCount, 42);
    EXPECT_EQ(states[1].LastHealActivity, Time::FromUnix(1600000000));
}

TEST_F(PeerFanOutTest, DeleteBucketReturnsBeforeThePeersAreTold) {
    PeerNode node;
    // Makes the live peer fail as well, so that both kinds of failure, a refused call and an
    // unreachable host, have to leave a tag.
    node.failNext(1);
    peerFanOut fan({node.client(), deadClient()});
    auto ctx = logger::SetReqInfo(Context::Background(), logger::NewReqInfo({.API = "DeleteBucket"}));
    auto done = fan.DeleteBucket(ctx, "b");
    // The tags are added by the background calls to the request info inside `ctx`, so they are
    // complete only after this wait.
    ASSERT_TRUE(done->WaitFor(20s));
    // Both failures are tagged with the peers' host names, without ports.
    auto tags = logger::GetReqInfo(ctx)->GetTags();
    // Both tags have the same key and value, as both peers are on loopback; two entries show that
    // tags are appended and not merged by key.
    ASSERT_EQ(tags.size(), 2u);
    for (const auto& t : tags) {
        EXPECT_EQ(t.Key, "remotePeer");
        EXPECT_EQ(t.Val, "127.0.0.1");
    }
}

// Whether the process's bucket-policy store lets anyone read `bucket`'s "o".
bool anonymousReadAllowed(const std::string& bucket) {
    // Loading once into a local pointer keeps the store alive during the check, even if a test
    // swaps the global meanwhile.
    auto store = bucketPolicyStore.load();
    policy::Args args;
    args.Action = policy::GetObjectAction;
    args.BucketName = bucket;
    args.ObjectName = "o";
    // Without a store the answer is no, so a "not allowed" result alone does not prove that a
    // policy was removed.
    return store && store->IsAllowed(args);
}

std::shared_ptr<const policy::Policy> publicReadPolicy(const std::string& bucket) {
    auto parsed = policy::ParseConfig(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                      R"("Principal":{"AWS":["*"]},"Action":["s3:GetObject"],)"
                                      R"("Resource":["arn:aws:s3:::)" + bucket + R"(/*"]}]})",
                                      bucket);
    EXPECT_FALSE(parsed.err);
    return std::make_shared<const policy::Policy>(*parsed.policy);
}

// The peer's store is this process's: what the peer applied shows here.
class BucketPolicyNotifierTest : public PeerFanOutTest {
protected:
    void SetUp() override {
        PeerFanOutTest::SetUp();
        // An empty store replaces the current one for the length of the test, so that policies
        // from elsewhere cannot make a read succeed; TearDown puts the old one back before the
        // base fixture is taken down.
        saved = bucketPolicyStore.load();
        bucketPolicyStore.store(std::make_shared<PolicySys>());
    }
    void TearDown() override {
        bucketPolicyStore.store(saved);
        PeerFanOutTest::TearDown();
    }
    std::shared_ptr<PolicySys> saved;
};

TEST_F(BucketPolicyNotifierTest, PolicyChangesAndBucketDeletionReachThePeer) {
    PeerNode node;
    auto notifier = newBucketPolicyNotifier(std::make_shared<peerFanOut>(
        std::vector<std::shared_ptr<peerRESTClient>>{node.client()}));
    const Context ctx = Context::Background();

    notifier->SetBucketPolicy(ctx, "pub", publicReadPolicy("pub"));
    // The notifier returns no completion signal here, so the effect is polled. Seeing the policy
    // arrive also matters for the next step: otherwise "not allowed" would hold before the removal
    // had done anything.
    EXPECT_TRUE(testutil::eventually([] { return anonymousReadAllowed("pub"); }));
    notifier->RemoveBucketPolicy(ctx, "pub");
    EXPECT_TRUE(testutil::eventually([] { return !anonymousReadAllowed("pub"); }));

    notifier->SetBucketPolicy(ctx, "gone", publicReadPolicy("gone"));
    EXPECT_TRUE(testutil::eventually([] { return anonymousReadAllowed("gone"); }));
    notifier->DeleteBucket(ctx, "gone");
    EXPECT_TRUE(testutil::eventually([] { return !anonymousReadAllowed("gone"); }));
}

// A peer out of reach when a policy changed is sent the bucket's stored
// policy again with back-off until it takes it: what it gets is what is
// stored when it is sent, so a later change, a removal or the bucket's
// deletion is never overtaken by an older policy.
TEST_F(BucketPolicyNotifierTest, APeerThatMissedAPolicyChangeIsSentTheStoredPolicyLater) {
    PeerNode node;
    const Context ctx = Context::Background();
    // One peer list, clock and stored policy per scenario. The fan-out keeps a pointer to `clock`
    // and a loader that captures `this`, so `fan` must stay the last member, built after and
    // destroyed before what it uses, and a Fixture must not be copied or moved.
    struct Fixture {
        ManualClock clock;
        std::mutex mu;
        std::shared_ptr<const policy::Policy> stored;  // guarded by mu
        std::shared_ptr<peerFanOut> fan;
        Fixture(const std::shared_ptr<peerRESTClient>& client)
            : fan(std::make_shared<peerFanOut>(
                  std::vector<std::shared_ptr<peerRESTClient>>{client}, &clock,
                  [this](const std::string&) -> Result<std::shared_ptr<const policy::Policy>> {
                      std::lock_guard lk(mu);
                      return stored;
                  })) {}
        void store(std::shared_ptr<const policy::Policy> p) {
            // The loader may run on a resend task while the test changes the policy, hence the
            // lock on both sides.
            std::lock_guard lk(mu);
            stored = std::move(p);
        }
    };

    {
        // The change and the first resend fail; the second resend, after a
        // doubled pause, carries the policy.
        Fixture f(node.client());
        // With a first pause of p, the change fails at 0, the first resend fails at p and the
        // second goes out at 3p, as the next pause is 2p.
        node.failNext(2);
        f.store(publicReadPolicy("pub"));
        ASSERT_TRUE(f.fan->SetBucketPolicy(ctx, "pub", publicReadPolicy("pub"))->WaitFor(20s));
        f.clock.WaitForTimers(1);
        f.clock.Advance(resyncFirstPause);
        // A new timer means that the first resend has already failed, so the check that follows
        // cannot race with it.
        f.clock.WaitForTimers(1);
        EXPECT_FALSE(anonymousReadAllowed("pub"));
        f.clock.Advance(2 * resyncFirstPause);
        EXPECT_TRUE(testutil::eventually([] { return anonymousReadAllowed("pub"); }));
    }
    {
        // Removed while the peer was away: it is sent the removal, not the
        // policy the failed call carried.
        Fixture f(node.client());
        node.failNext(1);
        ASSERT_TRUE(f.fan->SetBucketPolicy(ctx, "pub", publicReadPolicy("pub"))->WaitFor(20s));
        // Changed after the failed call but before the clock moves, so the resend must read the
        // store when it is sent. The peer still has "pub" from the previous block, which gives the
        // removal something to take away.
        f.store(nullptr);
        f.clock.WaitForTimers(1);
        f.clock.Advance(resyncFirstPause);
        EXPECT_TRUE(testutil::eventually([] { return !anonymousReadAllowed("pub"); }));
    }
    {
        // A missed bucket deletion takes the policy away as well.
        Fixture f(node.client());
        // The returned signal closes after the peer has been called, so the policy can be checked
        // at once without polling.
        ASSERT_TRUE(f.fan->SetBucketPolicy(ctx, "gone", publicReadPolicy("gone"))->WaitFor(20s));
        EXPECT_TRUE(anonymousReadAllowed("gone"));
        node.failNext(1);
        ASSERT_TRUE(f.fan->DeleteBucket(ctx, "gone")->WaitFor(20s));
        // Confirms that the deletion was really missed; otherwise the final check would say
        // nothing about the resend.
        EXPECT_TRUE(anonymousReadAllowed("gone"));
        f.clock.WaitForTimers(1);
        // The stored policy was never set in this block, so the resend finds none and turns into a
        // removal.
        f.clock.Advance(resyncFirstPause);
        EXPECT_TRUE(testutil::eventually([] { return !anonymousReadAllowed("gone"); }));
    }
}

TEST_F(BucketPolicyNotifierTest, DistributedStartUpPublishesTheNotifier) {
    PeerNode node;
    auto savedOwner = ownerCredential.load();
    auto savedNotifier = bucketPolicyNotifier.load();
    // Cleared first, so that a notifier found after start-up can only have been published by it.
    bucketPolicyNotifier.store(nullptr);
    // Set before start-up, so that the clients it creates find an owner credential in place.
    ownerCredential.store(std::make_shared<const auth::Credentials>(
        auth::Credentials{kPeerOwner.AccessKey, kPeerOwner.SecretKey, Time{}, "", "enabled"}));
    Endpoint peer;
    peer.URL = *ParseURL(node.URL() + "/drive1");
    peer.HostName = "127.0.0.1";
    initPeerRESTAtStartup(EndpointList{peer}, [](const std::string&) {});

    auto notifier = bucketPolicyNotifier.load();
    ASSERT_TRUE(notifier);
    notifier->SetBucketPolicy(Context::Background(), "pub", publicReadPolicy("pub"));
    EXPECT_TRUE(testutil::eventually([] { return anonymousReadAllowed("pub"); }));

    // `node` goes away with this test, so start-up is run again without peers. The saved notifier
    // is stored after that call, so that it is the one that remains.
    initPeerRESTAtStartup(EndpointList{}, [](const std::string&) {});
    bucketPolicyNotifier.store(savedNotifier);
    ownerCredential.store(savedOwner);
}

using testutil::zipEntries;

TEST_F(PeerFanOutTest, ProfileArchiveWithoutAnyProfiler) {
    // The profiler is process-wide, so one left active by another test would change the outcome.
    ASSERT_FALSE(activeProfiler());
    peerFanOut fan({});
    io::BytesBuffer out;
    EXPECT_FALSE(fan.DownloadProfilingData(Context::Background(), out, "127.0.0.1:9000"));
    // A zip archive without entries still has an end record, so this check alone would not show
    // that nothing was written; the next one does.
    EXPECT_TRUE(zipEntries(out.String()).empty());
    EXPECT_EQ(out.String(), "") << "no archive at all, so the caller can answer an error";
}

TEST_F(PeerFanOutTest, ProfileArchiveHoldsAnEntryPerNode) {
    PeerNode node;
    // The node runs in this process, so starting a profile on it also sets the local profiler.
    // That is why the archive later holds an entry for this node too.
    auto errs = peerFanOut({node.client()}).StartProfiling("cpu");
    ASSERT_EQ(errs.size(), 1u);
    ASSERT_FALSE(errs[0].Err) << errs[0].Err.Message();
    ASSERT_TRUE(activeProfiler());

    // A peer that cannot be reached is skipped.
    peerFanOut fan({node.client(), deadClient()});

    io::BytesBuffer out;
    EXPECT_TRUE(fan.DownloadProfilingData(Context::Background(), out, "127.0.0.1:9000"));
    auto entries = zipEntries(out.String());
    // Three nodes are asked for and two entries come back: peers first in list order, the dead one
    // left out, then the local node under the name passed in.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "profiling-" + node.Addr() + ".pprof");
    EXPECT_EQ(entries[1].first, "profiling-127.0.0.1:9000.pprof");
    EXPECT_EQ(entries[0].second, entries[1].second) << "one process: the same profile twice";
    // Clears the global under its lock, so that tests which need no active profiler can run
    // afterwards.
    std::lock_guard<std::mutex> l(activeProfilerLock());
    setActiveProfiler(nullptr);
}

TEST(PeerUptimes, SmallestAnsweringPeer) {
    // The services are built by a lambda called on the spot. Seven hours is longer than some of
    // the peer uptimes below, so the process's own uptime can be told apart from theirs.
    PeerServicesScope started([] {
        peerRESTServices s;
        s.serverStartTime = UTCNow().Add(-7h);
        return s;
    }());
    bool saved = isDistributedErasure.load();
    isDistributedErasure.store(true);
    auto info = [](Duration up, std::string err = "") {
        auto d = std::make_shared<ServerInfoData>();
        d->Properties.Uptime = up;
        return ServerInfo{std::move(err), "node", d};
    };
    // The peer with 1 h is the smallest but has an error, so it is left out, and the minimum of 5,
    // 2 and 9 is 2.
    EXPECT_EQ(getPeerUptimes({info(5h), info(2h), info(9h), info(1h, "offline")}), 2h);
    // With no peer left to ask, the process's own uptime is used; the one-hour window leaves room
    // for the time the test takes.
    Duration own = getPeerUptimes({info(1h, "offline")});
    EXPECT_GE(own, 7h);
    EXPECT_LT(own, 8h);
    isDistributedErasure.store(false);
    // Outside distributed mode the peers are ignored: the 5 h on offer would otherwise be the
    // result.
    EXPECT_GE(getPeerUptimes({info(5h)}), 7h);
    isDistributedErasure.store(saved);
}

}  // namespace
}  // namespace vorex::testing
