// The lock REST protocol on loopback: lock servers on their own ports beside
// one in-process table, the node check and the body rules of the server, the
// host-down state of the client, maintenance over the network on an injected
// clock, and the building of the cluster's lock servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/test_util.h"
#include "base/task.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/nslock/lock_rest_test_util.h"
#include "cmd/util/server_values.h"
#include "lokra/drwmutex.h"
#include "lokra/lokra.h"

namespace vorex::testing {
namespace {

using lokra::LockArgs;
using namespace std::chrono_literals;

LockArgs args(std::string uid, std::string resource, std::string serverAddr = "127.0.0.1:1") {
    return LockArgs{std::move(uid), std::move(resource), std::move(serverAddr), "/vorex/lock", ""};
}

// Waits (real time, at most 20 s) until `cond` holds; for effects of a task
// that the test cannot join.
template <class F>
bool eventually(F cond) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A reader that hides its length, so the body goes chunked.
class OpaqueReader final : public io::Reader {
public:
    explicit OpaqueReader(std::vector<uint8_t> b) : r_(std::move(b)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }

private:
    io::BytesReader r_;
};

std::unique_ptr<rest::Client> rawClient(const LockNode& node, OwnerCredentials cred = kLockOwner) {
    auto u = ParseURL(node.URL() + std::string(lockRESTPrefix));
    EXPECT_TRUE(u.ok());
    rest::ClientOptions o;
    o.proxyFromEnvironment = false;
    auto rc = rest::Client::NewClient(
        *u, std::nullopt, 5s, [cred] { return newAuthToken(cred, UTCNow()); }, o);
    return std::move(*rc);
}

// The text of a failed raw call.
std::string callError(rest::Client& c, std::string_view method, io::Reader* body, int64_t length) {
    auto r = c.Call(method, nullptr, body, length);
    if (r.ok()) {
        http::DrainBody(r->get());
        return "";
    }
    return r.err().Message();
}

TEST(LockREST, DistributedMutexAcrossThreeServers) {
    LockNode n1, n2;
    auto own = std::make_shared<localLocker>("127.0.0.1:1", std::string(lockServicePath));
    lokra::LokraOptions lo;
    lo.retryUnit = lo.retryCap = 1ms;
    auto coord = lokra::Lokra::New({own, n1.client(), n2.client()}, 0, lo);
    ASSERT_TRUE(coord.ok()) << coord.err().Message();
    auto tables = [&] { return std::vector<lockMapType>{own->DupLockMap(), n1.ll->DupLockMap(), n2.ll->DupLockMap()}; };

    auto writer = lokra::NewDRWMutex(Context::Background(), "bucket/object", *coord);
    auto other = lokra::NewDRWMutex(Context::Background(), "bucket/object", *coord);
    ASSERT_TRUE(writer->GetLock("w-1", "[t.go:1:w()]", 0ns));
    for (const auto& t : tables()) {
        ASSERT_EQ(t.count("bucket/object"), 1u);
        const auto& g = t.at("bucket/object");
        ASSERT_EQ(g.size(), 1u);
        EXPECT_TRUE(g[0].Writer);
        EXPECT_EQ(g[0].UID, "w-1");
        EXPECT_EQ(g[0].Node, "127.0.0.1:1") << "the requester's own server address travels";
        EXPECT_EQ(g[0].ServiceEndpoint, "/vorex/lock");
        EXPECT_EQ(g[0].Source, "[t.go:1:w()]");
    }
    EXPECT_FALSE(other->GetLock("w-2", "", 0ns));
    EXPECT_FALSE(other->GetRLock("r-2", "", 0ns));
    writer->Unlock();
    for (const auto& t : tables()) EXPECT_TRUE(t.empty());

    auto reader = lokra::NewDRWMutex(Context::Background(), "bucket/object", *coord);
    ASSERT_TRUE(reader->GetRLock("r-1", "", 0ns));
    ASSERT_TRUE(other->GetRLock("r-2", "", 0ns));
    EXPECT_FALSE(writer->GetLock("w-3", "", 0ns));
    for (const auto& t : tables()) EXPECT_EQ(t.at("bucket/object").size(), 2u);
    reader->RUnlock();
    other->RUnlock();
    for (const auto& t : tables()) EXPECT_TRUE(t.empty());

    // With one REST server down, the other two still make a write quorum.
    n2.stop();
    ASSERT_TRUE(writer->GetLock("w-4", "", 0ns));
    writer->Unlock();
    EXPECT_TRUE(own->DupLockMap().empty());
    EXPECT_TRUE(n1.ll->DupLockMap().empty());
}

// Answers that come after the collection window are no part of the try: with
// only the own grant in hand when the window closes there is no quorum, the
// own grant goes back at once, and the late grants of the held servers are
// released as they arrive.
TEST(LockREST, GrantsAfterTheWindowAreReleased) {
    LockNode n1, n2;
    auto own = std::make_shared<localLocker>("127.0.0.1:1", std::string(lockServicePath));
    lokra::LokraOptions lo;
    lo.retryUnit = lo.retryCap = 1ms;
    lo.collectWindow = 0ns;
    auto coord = lokra::Lokra::New({own, n1.client(), n2.client()}, 0, lo);
    ASSERT_TRUE(coord.ok()) << coord.err().Message();
    auto gate = std::make_shared<Signal>();
    n1.holdLockCalls(gate);
    n2.holdLockCalls(gate);

    auto m = lokra::NewDRWMutex(Context::Background(), "bucket/late", *coord);
    Signal done;
    std::atomic<bool> got{true};
    go([&] {
        got = m->GetLock("w-late", "", 0ns);
        done.Close();
    });
    // The own grant was made before the two calls went out.
    ASSERT_TRUE(eventually([&] { return n1.heldCalls() == 1 && n2.heldCalls() == 1; }));
    ASSERT_TRUE(eventually([&] { return own->DupLockMap().empty(); })) << "the own grant goes back at the window";
    gate->Close();
    ASSERT_TRUE(done.WaitFor(20s));
    EXPECT_FALSE(got);
    EXPECT_TRUE(own->DupLockMap().empty());
    EXPECT_TRUE(n1.ll->DupLockMap().empty());
    EXPECT_TRUE(n2.ll->DupLockMap().empty());
}

// A read lock over REST servers only: the side-by-side try and release reach
// every server, and a node known to be down answers without a request.
TEST(LockREST, ReadLockSideBySideWithANodeDown) {
    LockNode n1, n2, n3;
    auto own = std::make_shared<localLocker>("127.0.0.1:1", std::string(lockServicePath));
    auto down = n3.client();
    down->Close();
    auto coord = lokra::Lokra::New({own, n1.client(), n2.client(), down}, 0);
    ASSERT_TRUE(coord.ok()) << coord.err().Message();
    auto m = lokra::NewDRWMutex(Context::Background(), "bucket/read", *coord);
    ASSERT_TRUE(m->GetRLock("r-1", "[t.go:2:r()]", 0ns));
    for (const auto& ll : {own, n1.ll, n2.ll}) {
        auto t = ll->DupLockMap();
        ASSERT_EQ(t.count("bucket/read"), 1u);
        EXPECT_FALSE(t.at("bucket/read")[0].Writer);
    }
    EXPECT_TRUE(n3.ll->DupLockMap().empty());
    m->RUnlock();
    for (const auto& ll : {own, n1.ll, n2.ll, n3.ll}) EXPECT_TRUE(ll->DupLockMap().empty());
}

TEST(LockREST, TwoOfFourServersDownGiveUpTheWriteLockAndKeepReads) {
    ManualClock downClock(UTCNow());
    LockNode n1(&downClock), n2(&downClock), n3(&downClock);
    auto own = std::make_shared<localLocker>("127.0.0.1:1", std::string(lockServicePath));
    lokra::LokraOptions lo;
    lo.retryUnit = lo.retryCap = 1ms;
    lo.quorumLossLimit = 0ns;
    auto coord = lokra::Lokra::New({own, n1.client(&downClock), n2.client(&downClock), n3.client(&downClock)}, 0, lo);
    ASSERT_TRUE(coord.ok()) << coord.err().Message();

    n2.stop();
    n3.stop();
    auto writer = lokra::NewDRWMutex(Context::Background(), "bucket/object", *coord);
    EXPECT_FALSE(writer->GetLock("w-1", "", lokra::lockQuorumLossLimit * 100)) << "a wait of minutes ends at once";
    EXPECT_TRUE(writer->LostQuorum());
    EXPECT_TRUE(own->DupLockMap().empty());
    EXPECT_TRUE(n1.ll->DupLockMap().empty()) << "the grant of the live server went back";
    auto reader = lokra::NewDRWMutex(Context::Background(), "bucket/object", *coord);
    ASSERT_TRUE(reader->GetRLock("r-1", "", 0ns)) << "two of four are a read quorum";
    reader->RUnlock();

    // Back, and past the clients' host-down period: the write lock is there again.
    n2.restart();
    n3.restart();
    downClock.Advance(lockRESTHostDownPeriod);
    ASSERT_TRUE(writer->GetLock("w-2", "", 0ns));
    EXPECT_FALSE(writer->LostQuorum());
    writer->Unlock();
}

TEST(LockREST, TableAnswersTravel) {
    LockNode node;
    auto c = node.client();
    EXPECT_EQ(c->ServerAddr(), node.Addr());
    EXPECT_EQ(c->ServiceEndpoint(), "/vorex/lock/v1");
    EXPECT_EQ(c->String(), node.Host().String());
    EXPECT_TRUE(c->IsOnline());

    auto r = c->Lock(args("u1", "res"));
    EXPECT_TRUE(r.reply);
    EXPECT_FALSE(r.err);
    r = c->Lock(args("u2", "res"));
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(r.err) << "a refusal is a reply";
    EXPECT_EQ(r.holders, std::vector<std::string>{"127.0.0.1:1"}) << "it names the node in its way";
    r = c->Unlock(args("u2", "res"));
    EXPECT_FALSE(r.reply);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "Unlock unable to find corresponding lock for uid: u2");
    EXPECT_TRUE(c->IsOnline()) << "an answered error does not take the node down";
    r = c->RUnlock(args("u1", "res"));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "RUnlock attempted on a write locked entity: res");
    r = c->ForceUnlock(args("u1", "res"));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "ForceUnlock called with non-empty UID: u1");
    EXPECT_TRUE(c->Unlock(args("u1", "res")).reply);
    EXPECT_TRUE(node.ll->DupLockMap().empty());

    ASSERT_TRUE(c->RLock(args("r1", "res")).reply);
    ASSERT_TRUE(c->RLock(args("r2", "res")).reply);
    EXPECT_TRUE(c->ForceUnlock(args("", "res")).reply);
    EXPECT_TRUE(node.ll->DupLockMap().empty());
}

TEST(LockREST, ExpiredQuestion) {
    LockNode node;
    auto c = node.client();
    ASSERT_TRUE(node.ll->RLock(args("held", "res")).reply);
    struct Case {
        const char* name;
        LockArgs q;
        bool expired;
    };
    const std::vector<Case> cases = {
        {"held grant", args("held", "res"), false},
        {"listed resource, other identity", args("other", "res"), true},
        {"unlisted resource", args("held", "elsewhere"), true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = c->Expired(tc.q);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.reply, tc.expired);
    }
    EXPECT_EQ(node.ll->DupLockMap().at("res").size(), 1u) << "the question changes nothing";
}

TEST(LockREST, RequestChecks) {
    LockNode node;
    const auto before = node.ll->DupLockMap();
    const std::vector<uint8_t> record = rest::Encode(args("u1", "res"));

    // A bad token: one 403 whose whole body is the node check's error.
    {
        http::Request probe;
        probe.Header.Set("Authorization", "Bearer " + newAuthToken({"lockowner", "wrongsecret"}, UTCNow()));
        const std::string want = storageServerRequestValidate(probe, kLockOwner, UTCNow()).Message();
        ASSERT_FALSE(want.empty());
        auto bad = node.client(nullptr, {"lockowner", "wrongsecret"});
        auto r = bad->Lock(args("u1", "res"));
        EXPECT_FALSE(r.reply);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.Message(), want);
        EXPECT_TRUE(bad->IsOnline());
    }
    auto raw = rawClient(node);
    // A chunked body with a valid token.
    {
        OpaqueReader chunked(record);
        EXPECT_EQ(callError(*raw, "lock", &chunked, 0), "Invalid arguments specified");
    }
    // A body beyond the cap is refused before it is read.
    {
        std::vector<uint8_t> big(lockRESTMaxBodySize + 1, 0x90);
        io::BytesReader br(big);
        EXPECT_EQ(callError(*raw, "lock", &br, static_cast<int64_t>(big.size())), rest::errRecordTooLarge.Message());
    }
    // Bytes that are no LockArgs record; an empty body.
    for (std::vector<uint8_t> junk : {std::vector<uint8_t>{0xc1, 0x00}, std::vector<uint8_t>{}}) {
        io::BytesReader br(junk);
        std::string err = callError(*raw, "rlock", &br, static_cast<int64_t>(junk.size()));
        EXPECT_EQ(err.rfind("rest: cannot decode", 0), 0u) << err;
    }
    // Another method than POST never reaches a handler.
    {
        http::Client hc;
        http::ClientRequest req;
        req.Method = "GET";
        req.URL = node.URL() + std::string(lockRESTPrefix) + "/lock";
        auto resp = hc.Do(Context::Background(), std::move(req));
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        EXPECT_NE(resp->StatusCode, 200);
        EXPECT_NE(resp->StatusCode, 403);
        http::DrainBody(resp->Body.get());
    }
    EXPECT_EQ(node.ll->DupLockMap(), before);
}

TEST(LockREST, KilledPeerIsDownForFiveSeconds) {
    ManualClock clock(UTCNow());
    LockNode node(&clock);
    auto c = node.client(&clock);
    ASSERT_TRUE(c->Lock(args("u1", "a")).reply);

    node.stop();
    auto r = c->Lock(args("u2", "b"));
    EXPECT_FALSE(r.reply);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(rest::isNetworkError(r.err)) << r.err.Message();
    EXPECT_FALSE(c->IsOnline());

    // Back on its port, but within the period the client does not ask it.
    node.restart();
    for (auto step : {0s, 4s}) {
        clock.Advance(step);
        r = c->Lock(args("u2", "b"));
        EXPECT_FALSE(r.reply);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.Message(), "Lock rest server node is down");
    }
    EXPECT_EQ(node.ll->DupLockMap().count("b"), 0u) << "no request reached the node";

    clock.Advance(1s);
    r = c->Lock(args("u2", "b"));
    EXPECT_TRUE(r.reply) << (r.err ? r.err.Message() : "");
    EXPECT_TRUE(c->IsOnline());

    // A second failure starts a new period.
    node.stop();
    EXPECT_TRUE(rest::isNetworkError(c->Unlock(args("u2", "b")).err));
    EXPECT_EQ(c->Unlock(args("u2", "b")).err, errLockNodeDown);
    node.restart();
    clock.Advance(5s);
    EXPECT_TRUE(c->Unlock(args("u2", "b")).reply);

    // Closed: down for good.
    c->Close();
    EXPECT_FALSE(c->IsOnline());
    clock.Advance(1min);
    EXPECT_EQ(c->Unlock(args("u1", "a")).err, errLockNodeDown);
    EXPECT_EQ(node.ll->DupLockMap().count("a"), 1u);
}

TEST(LockREST, AFrozenNodeIsDownLikeADeadOne) {
    // A lock try waits for every server: a node that accepts connections and
    // never answers must fail its calls, and then stay down without another
    // wait while it does not answer.
    http::testing::FrozenNode node;
    LockRESTClientOptions o = lockClientOptions(nullptr);
    o.suspectAfter = 100ms;
    o.livenessTimeout = 300ms;
    o.hostDownPeriod = 1ms;
    auto host = net::ParseHost(node.URL().substr(std::string_view("http://").size()));
    ASSERT_TRUE(host.ok());
    auto c = newlockRESTClient(*host, o);
    auto r = c->Lock(args("u", "res"));
    EXPECT_FALSE(r.reply);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(rest::isNetworkError(r.err)) << r.err.Message();
    EXPECT_NE(r.err.Message().find("liveness check"), std::string::npos) << r.err.Message();
    EXPECT_FALSE(c->IsOnline());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(2ms);  // past the host-down period: the client tries the node again
        auto again = c->Lock(args("u", "res"));
        ASSERT_TRUE(again.err);
        // At once: down, or known not to answer; never another wait.
        EXPECT_TRUE(again.err == errLockNodeDown ||
                    again.err.Message().find("answers no liveness check") != std::string::npos)
            << again.err.Message();
    }
}

// Counts the requests that reach it.
class CountingServer {
public:
    CountingServer() {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request&) {
            hits++;
            w.WriteHeader(200);
        };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        EXPECT_TRUE(s.ok());
        server_ = std::move(*s);
    }
    std::string Addr() const { return server_->Addr(); }
    std::atomic<int> hits{0};

private:
    std::unique_ptr<http::SimpleServer> server_;
};

class LockMaintenanceTest : public ::testing::Test {
protected:
    LockMaintenanceTest() : clock_(UTCNow()) {}

    ManualClock clock_;
    LockNode owner_{&clock_};       // the node that asked for the grants
    CountingServer stranger_;       // a host outside the endpoint list
    LockNode node_{&clock_, {owner_.client(&clock_)}};  // the node whose table is maintained

    // A grant on node_'s table as `from` asked for it.
    void grant(const std::string& uid, const std::string& resource, const std::string& from) {
        ASSERT_TRUE(node_.ll->Lock(args(uid, resource, from)).reply);
    }
    size_t grantsOf(const std::string& resource) {
        auto m = node_.ll->DupLockMap();
        return m.count(resource) ? m[resource].size() : 0;
    }
};

TEST_F(LockMaintenanceTest, PassAsksOnlyNodesOfTheCluster) {
    owner_.stopMaintenance();
    node_.stopMaintenance();
    ASSERT_TRUE(owner_.ll->Lock(args("held", "still-held", owner_.Addr())).reply);
    grant("held", "still-held", owner_.Addr());
    grant("gone", "released", owner_.Addr());
    grant("x", "stranger", stranger_.Addr());
    grant("y", "garbage", "not a host:port:");
    grant("z", "own", node_.Addr());
    clock_.Advance(90s);
    grant("young", "young", owner_.Addr());
    clock_.Advance(30s);

    node_.server->lockMaintenance(lockValidityCheckInterval);

    EXPECT_EQ(grantsOf("released"), 0u) << "the owner answered expired";
    EXPECT_EQ(grantsOf("still-held"), 1u);
    EXPECT_EQ(node_.ll->DupLockMap()["still-held"][0].TimeLastCheck, clock_.Now());
    EXPECT_EQ(grantsOf("stranger"), 1u);
    EXPECT_EQ(stranger_.hits.load(), 0) << "a host outside the endpoint list is never contacted";
    EXPECT_EQ(grantsOf("garbage"), 1u);
    EXPECT_EQ(grantsOf("own"), 1u) << "this node's own table still holds it";
    EXPECT_EQ(grantsOf("young"), 1u);
    EXPECT_EQ(node_.ll->DupLockMap()["young"][0].TimeLastCheck, node_.ll->DupLockMap()["young"][0].Timestamp)
        << "examined 30 s ago: not due";
}

TEST_F(LockMaintenanceTest, UnreachableOwnerLosesItsGrants) {
    // A dead holder cannot release: its grants go at the first pass that
    // finds them due, whether the call fails or the node is down since a
    // failure, while the grants of an owner that answers stay.
    owner_.stopMaintenance();
    node_.stopMaintenance();
    ASSERT_TRUE(owner_.ll->Lock(args("held", "held", owner_.Addr())).reply);
    grant("held", "held", owner_.Addr());
    clock_.Advance(2min);
    node_.server->lockMaintenance(lockValidityCheckInterval);
    EXPECT_EQ(grantsOf("held"), 1u);

    grant("dead1", "first", owner_.Addr());
    grant("dead2", "second", owner_.Addr());
    owner_.stop();
    clock_.Advance(2min);
    node_.server->lockMaintenance(lockValidityCheckInterval);
    EXPECT_EQ(grantsOf("first"), 0u) << "the call failed";
    EXPECT_EQ(grantsOf("second"), 0u) << "the node is down since the failure";
    EXPECT_EQ(grantsOf("held"), 0u);
}

TEST_F(LockMaintenanceTest, TaskRunsEveryMinuteUntilStopped) {
    // Registration started node_'s maintenance task; its ticker is armed.
    clock_.WaitForTimers(2);  // the tickers of both nodes
    grant("gone", "released", owner_.Addr());
    clock_.Advance(1min);  // first pass: examined 60 s ago, not due
    clock_.Advance(1min);  // second pass: due, expired
    EXPECT_TRUE(eventually([&] { return grantsOf("released") == 0; }));
}

TEST(LockRESTNodes, OneServerPerHostInEndpointOrder) {
    auto ep = [](std::string host, std::string path, bool local) {
        Endpoint e;
        e.URL.Scheme = "http";
        e.URL.Host = std::move(host);
        e.URL.Path = std::move(path);
        e.IsLocal = local;
        return e;
    };
    EndpointList list;
    for (const char* h : {"node1:9000", "node2:9000", "node3:9000", "node4:9000"}) {
        for (const char* d : {"/d1", "/d2"}) list.push_back(ep(h, d, std::string(h) == "node3:9000"));
    }
    auto nodes = newLokraNodes(list, lockClientOptions(nullptr), {});
    ASSERT_EQ(nodes.lockers.size(), 4u);
    EXPECT_EQ(nodes.ownNode, 2);
    ASSERT_TRUE(nodes.server);
    EXPECT_EQ(localLockServer(), nodes.server);
    EXPECT_EQ(nodes.lockers[2], nodes.server->ll);
    EXPECT_EQ(nodes.server->ll->ServerAddr(), "node3:9000");
    EXPECT_EQ(nodes.server->ll->ServiceEndpoint(), "/vorex/lock");
    const char* want[] = {"node1:9000", "node2:9000", "node3:9000", "node4:9000"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(nodes.lockers[i]->ServerAddr(), want[i]);
        EXPECT_EQ(nodes.lockers[i]->ServiceEndpoint(), i == 2 ? "/vorex/lock" : "/vorex/lock/v1");
    }
    EXPECT_TRUE(lokra::Lokra::New(nodes.lockers, nodes.ownNode).ok());

    for (auto& e : list) e.IsLocal = false;
    auto none = newLokraNodes(list, lockClientOptions(nullptr), {});
    EXPECT_EQ(none.ownNode, -1);
    EXPECT_FALSE(none.server);
    auto coord = lokra::Lokra::New(none.lockers, none.ownNode);
    ASSERT_FALSE(coord.ok());
    EXPECT_EQ(coord.err().Message(), "Index for own node is too large");
    setLocalLockServer(nullptr);
}

TEST(LockRESTNodes, ClientOverTLSNamesTheHost) {
    auto host = net::ParseHost("[::1]:9443");
    ASSERT_TRUE(host.ok());
    auto o = lockClientOptions(nullptr);
    o.tls = http::ClientTLSConfig{};
    auto c = newlockRESTClient(*host, o);
    EXPECT_EQ(c->serverURL.Scheme, "https");
    EXPECT_EQ(c->ServerAddr(), "[::1]:9443");
    EXPECT_EQ(c->String(), "[::1]:9443");
    EXPECT_TRUE(c->IsOnline());
}

TEST(LockRESTNodes, ServerClientOptionsFollowTheServersTLS) {
    auto plain = newLockRESTClientOptions([] { return kLockOwner; });
    EXPECT_FALSE(plain.tls);
    http::Request probe;
    probe.Header.Set("Authorization", "Bearer " + plain.newAuthToken());
    probe.Header.Set("X-Vorex-Time", FormatRFC3339(UTCNow()));
    EXPECT_FALSE(storageServerRequestValidate(probe, kLockOwner, UTCNow()));

    const bool was = tlsEnabled;
    const std::string roots = rootCAPool.Get();
    tlsEnabled = true;
    rootCAPool.Store("-----BEGIN CERTIFICATE-----\nroots\n");
    auto secure = newLockRESTClientOptions([] { return kLockOwner; });
    tlsEnabled = was;
    rootCAPool.Store(roots);
    ASSERT_TRUE(secure.tls);
    EXPECT_EQ(secure.tls->RootCAsPEM, "-----BEGIN CERTIFICATE-----\nroots\n");
}

}  // namespace
}  // namespace vorex::testing
