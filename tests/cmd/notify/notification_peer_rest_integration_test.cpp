// Two nodes on loopback, each with its own notification system and peer
// REST server: rule changes and listener forwarding cross the real protocol.
#include "cmd/notify/notification_peer_rest.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cmd/peer/peer_rest_test_util.h"
#include "pkg/event/stub_target.h"

namespace vorex {
namespace {

using event::testing::StubTarget;
using testing::PeerNode;
using testing::peerClientOptions;
using testutil::eventually;

const event::TargetID kWebhook{"1", "webhook"};
const event::TargetID kListener{"httpclient+u1+127.0.0.1", "5000"};

eventArgs putArgs(const std::string& bucket, const std::string& object) {
    eventArgs a;
    a.EventName = event::ObjectCreatedPut;
    a.BucketName = bucket;
    a.Object.Bucket = bucket;
    a.Object.Name = object;
    return a;
}

// One node: a configured webhook stand-in, the notification system whose
// only peer is `other`, and the server's services record over it.
struct NotifyNode {
    std::shared_ptr<StubTarget> webhook = std::make_shared<StubTarget>(kWebhook);
    std::shared_ptr<NotificationSys> sys;
    std::atomic<std::shared_ptr<const peerRESTServices>> services{std::make_shared<const peerRESTServices>()};
    std::unique_ptr<PeerNode> server;

    explicit NotifyNode(std::vector<net::Host> clusterPeers = {}) {
        server = std::make_unique<PeerNode>(std::move(clusterPeers), [this] { return services.load(); });
    }
    void connect(const PeerNode& other) {
        auto list = event::NewTargetList();
        ASSERT_FALSE(list->Add(webhook));
        auto peer = newNotificationPeerMaker(peerClientOptions())(other.Host());
        ASSERT_TRUE(peer.ok());
        notificationPeers peers;
        peers.clients = {*peer};
        peers.makeClient = newNotificationPeerMaker(peerClientOptions());
        peers.remoteHosts = {other.Addr()};
        peers.localHost = server->Addr();
        sys = std::make_shared<NotificationSys>(list, std::move(peers));
        peerRESTServices s;
        s.notification = newPeerNotificationSys(sys);
        services.store(std::make_shared<const peerRESTServices>(std::move(s)));
    }
};

class NotificationPeerRESTTest : public ::testing::Test {
protected:
    void SetUp() override {
        b = std::make_unique<NotifyNode>(std::vector<net::Host>{a.server->Host()});
        a.connect(*b->server);
        b->connect(*a.server);
    }
    NotifyNode a;
    std::unique_ptr<NotifyNode> b;
};

TEST_F(NotificationPeerRESTTest, PutBucketNotificationReachesPeerRules) {
    a.sys->PutBucketNotification(Context::Background(), "photos", event::NewRulesMap({event::ObjectCreatedAll}, "img/*", kWebhook));
    // B matches with the rules A sent: its configured target receives.
    ASSERT_TRUE(eventually([&] {
        (void)b->sys->Send(putArgs("photos", "img/a.jpg"));
        return !b->webhook->saved().empty();
    }));
    const size_t before = b->webhook->saved().size();
    EXPECT_TRUE(b->sys->Send(putArgs("photos", "doc/a.jpg")).empty());
    EXPECT_TRUE(b->sys->Send(putArgs("other", "img/a.jpg")).empty());
    EXPECT_EQ(b->webhook->saved().size(), before);
    // A only told its peer.
    EXPECT_TRUE(a.sys->Send(putArgs("photos", "img/a.jpg")).empty());
    EXPECT_TRUE(a.webhook->saved().empty());

    // An empty configuration from A takes B's rules away.
    a.sys->PutBucketNotification(Context::Background(), "photos", event::RulesMap{});
    ASSERT_TRUE(eventually([&] {
        const size_t n = b->webhook->saved().size();
        (void)b->sys->Send(putArgs("photos", "img/b.jpg"));
        return b->webhook->saved().size() == n;
    }));
}

TEST_F(NotificationPeerRESTTest, EventOnPeerArrivesAtListenerThroughForwarder) {
    auto listener = std::make_shared<StubTarget>(kListener);
    ASSERT_FALSE(a.sys->AddRemoteTarget("photos", listener,
                                        event::NewRulesMap({event::ObjectCreatedAll}, "img/*", kListener)));
    a.sys->ListenBucketNotification(Context::Background(), "photos", {event::ObjectCreatedAll}, "img/*", kListener,
                                    a.server->Host());
    // B adds the forwarder to its target list first and to the bucket's rules next.
    event::TargetID forwarder;
    ASSERT_TRUE(eventually([&] {
        auto ids = b->sys->targetList().List();
        if (ids.size() != 2) return false;
        forwarder = ids[0] == kWebhook ? ids[1] : ids[0];
        return b->sys->RemoteTargetExist("photos", forwarder);
    }));
    EXPECT_EQ(forwarder.ID, kListener.ID);
    EXPECT_EQ(forwarder.Name.rfind(kListener.Name + "+", 0), 0u) << forwarder.String();

    EXPECT_TRUE(b->sys->Send(putArgs("photos", "img/a.jpg")).empty());
    EXPECT_TRUE(b->sys->Send(putArgs("photos", "doc/a.jpg")).empty());
    auto saved = listener->saved();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].S3.Object.Key, "img%2Fa.jpg");
    EXPECT_EQ(saved[0].EventName, event::ObjectCreatedPut);
    EXPECT_TRUE(b->webhook->saved().empty());

    // B asks A whether the listener is still there, through the same client kind.
    notificationPeerRESTClient toA(a.server->client());
    EXPECT_EQ(toA.String(), a.server->Addr());
    auto exists = toA.RemoteTargetExist("photos", kListener);
    ASSERT_TRUE(exists.ok()) << exists.err().Message();
    EXPECT_TRUE(*exists);
}

TEST_F(NotificationPeerRESTTest, ForwarderOfFailingListenerIsRemovedOnBothNodes) {
    auto listener = std::make_shared<StubTarget>(kListener, Error::New("closed http connection"));
    ASSERT_FALSE(a.sys->AddRemoteTarget("photos", listener,
                                        event::NewRulesMap({event::ObjectCreatedAll}, "*", kListener)));
    a.sys->ListenBucketNotification(Context::Background(), "photos", {event::ObjectCreatedAll}, "", kListener,
                                    a.server->Host());
    // B adds the forwarder to its target list first and to the bucket's rules next.
    ASSERT_TRUE(eventually([&] {
        auto ids = b->sys->targetList().List();
        if (ids.size() != 2) return false;
        return b->sys->RemoteTargetExist("photos", ids[0] == kWebhook ? ids[1] : ids[0]);
    }));
    // A failing forwarder is dropped from the node it runs on: B.
    testing::PeerServicesScope scope(*b->services.load());

    auto failures = b->sys->Send(putArgs("photos", "a"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].Err);
    EXPECT_EQ(listener->saved().size(), 1u);
    EXPECT_FALSE(a.sys->RemoteTargetExist("photos", kListener));
    EXPECT_EQ(b->sys->targetList().List(), std::vector<event::TargetID>{kWebhook});
    // Nothing is forwarded any more.
    EXPECT_TRUE(b->sys->Send(putArgs("photos", "b")).empty());
    EXPECT_EQ(listener->saved().size(), 1u);
}

}  // namespace
}  // namespace vorex
