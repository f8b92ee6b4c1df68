/*
 * Tests how bucket events reach notification targets and how rule changes reach other nodes. The
 * first tests drive a NotificationSys: AddRulesMap sets a bucket's configured rules,
 * AddRemoteTarget registers a listener together with its rules, and Send returns the failures
 * while stub targets keep what was delivered. The peer tests put recording fakes in place of
 * network clients and wait for their calls, because the fan-out runs in the background. The
 * remaining tests cover forwarding to a listener's node, the metadata cleaning in sendEvent, which
 * finds its system through the global currentNotificationSys, and the escaping of hosts in target
 * IDs.
 */
#include "cmd/notify/notification_sys.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/notify/notify_test_peer.h"
#include "cmd/notify/peer_rest_client_target.h"
#include "cmd/notify/send_event.h"
#include "cmd/util/resync_queue.h"
#include "cmd/util/server_values.h"
#include "testutil/eventually.h"
#include "pkg/event/stub_target.h"
#include "pkg/event/target/httpclient_id.h"

namespace vorex {
namespace {

using event::testing::StubTarget;
using notifytest::notifyFakePeer;
using namespace std::chrono_literals;

const event::TargetID kNotifyWebhook{"1", "webhook"};
// Same shape as the result of newHTTPClientTargetID: the host is the last plus-separated part of
// the ID, and the port is the name.
const event::TargetID kNotifyListener{"httpclient+u1+10.0.0.5", "5000"};

// The bucket goes into both the event and its object record, so the two cannot disagree within a
// test.
eventArgs notifyArgs(const std::string& bucket, const std::string& object, event::Name name = event::ObjectCreatedPut) {
    eventArgs a;
    a.EventName = name;
    a.BucketName = bucket;
    a.Object.Bucket = bucket;
    a.Object.Name = object;
    return a;
}

// The default event name covers a group: it matches the ObjectCreatedPut of notifyArgs but not
// ObjectRemovedDelete.
event::RulesMap notifyRules(const event::TargetID& id, const std::string& pattern = "*",
                            event::Name name = event::ObjectCreatedAll) {
    return event::NewRulesMap({name}, pattern, id);
}

class NotificationSysTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto list = event::NewTargetList();
        // An Error converts to true when it is set, so ASSERT_FALSE here, and on the other calls
        // returning an Error, asserts success.
        ASSERT_FALSE(list->Add(webhook));
        sys = std::make_shared<NotificationSys>(list, notificationPeers{});
    }
    // GoogleTest builds a new fixture for each test, so the counts of saved events start at zero.
    std::shared_ptr<StubTarget> webhook = std::make_shared<StubTarget>(kNotifyWebhook);
    std::shared_ptr<NotificationSys> sys;
};

TEST_F(NotificationSysTest, SendDeliversToMatchingTargetsOnly) {
    sys->AddRulesMap("photos", notifyRules(kNotifyWebhook, "img/*"));
    EXPECT_TRUE(sys->Send(notifyArgs("photos", "img/a.jpg")).empty());
    EXPECT_TRUE(sys->Send(notifyArgs("photos", "doc/a.jpg")).empty());
    EXPECT_TRUE(sys->Send(notifyArgs("photos", "img/b.jpg", event::ObjectRemovedDelete)).empty());
    EXPECT_TRUE(sys->Send(notifyArgs("other", "img/a.jpg")).empty());
    auto saved = webhook->saved();
    ASSERT_EQ(saved.size(), 1u);
    // The key is delivered URL-escaped: the slash of img/a.jpg becomes %2F.
    EXPECT_EQ(saved[0].S3.Object.Key, "img%2Fa.jpg");
    EXPECT_EQ(saved[0].EventName, event::ObjectCreatedPut);
}

// Configured rules and listener rules enter by different calls, and the later AddRulesMap may
// replace only the former. The listener must therefore still get its event when the webhook no
// longer does.
TEST_F(NotificationSysTest, AddRulesMapReplacesConfigurationRulesAndKeepsListeners) {
    auto listener = std::make_shared<StubTarget>(kNotifyListener);
    sys->AddRulesMap("photos", notifyRules(kNotifyWebhook));
    ASSERT_FALSE(sys->AddRemoteTarget("photos", listener, notifyRules(kNotifyListener)));

    // An empty configuration drops the configuration's rules, not the listener's.
    sys->AddRulesMap("photos", event::RulesMap{});
    EXPECT_TRUE(sys->Send(notifyArgs("photos", "a")).empty());
    EXPECT_TRUE(webhook->saved().empty());
    EXPECT_EQ(listener->saved().size(), 1u);

    // Without remote targets an empty configuration leaves no entry at all.
    sys->AddRulesMap("empty", event::RulesMap{});
    EXPECT_TRUE(sys->Send(notifyArgs("empty", "a")).empty());
}

TEST_F(NotificationSysTest, DuplicateRemoteTargetChangesNothing) {
    ASSERT_FALSE(sys->AddRemoteTarget("photos", std::make_shared<StubTarget>(kNotifyListener),
                                      notifyRules(kNotifyListener, "a*")));
    // The target ID decides what a duplicate is: a new target object with another pattern is still
    // refused.
    Error err = sys->AddRemoteTarget("photos", std::make_shared<StubTarget>(kNotifyListener),
                                     notifyRules(kNotifyListener, "b*"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "target " + kNotifyListener.String() + " already exists");
    EXPECT_FALSE(sys->AddRemoteTarget("other", std::make_shared<StubTarget>(event::TargetID{"httpclient+u2+h", "1"}),
                                      notifyRules({"httpclient+u2+h", "1"})));
    EXPECT_TRUE(sys->RemoteTargetExist("photos", kNotifyListener));
    // Existence is asked per bucket: a listener of photos is unknown under other, though other has
    // a listener of its own.
    EXPECT_FALSE(sys->RemoteTargetExist("other", kNotifyListener));
}

TEST_F(NotificationSysTest, RemovedRemoteTargetIsSkippedWithoutError) {
    auto listener = std::make_shared<StubTarget>(kNotifyListener);
    sys->AddRulesMap("photos", notifyRules(kNotifyWebhook));
    ASSERT_FALSE(sys->AddRemoteTarget("photos", listener, notifyRules(kNotifyListener)));
    sys->RemoveRemoteTarget("photos", kNotifyListener);
    // Removal also closes the target and takes it out of the shared target list, not just out of
    // the bucket's own record.
    EXPECT_TRUE(listener->closed);
    EXPECT_FALSE(sys->RemoteTargetExist("photos", kNotifyListener));
    EXPECT_FALSE(sys->targetList().Exists(kNotifyListener));
    // The rule naming it remains; delivery skips the absent target.
    EXPECT_TRUE(sys->Send(notifyArgs("photos", "a")).empty());
    EXPECT_EQ(webhook->saved().size(), 1u);
    EXPECT_TRUE(listener->saved().empty());
}

TEST(NotificationSys, FailingTargetsAreReportedAndListenersDropped) {
    const Error down = Error::New("receiver down");
    auto failingWebhook = std::make_shared<StubTarget>(kNotifyWebhook, down);
    auto failingListener = std::make_shared<StubTarget>(kNotifyListener, Error::New("closed http connection"));
    auto list = event::NewTargetList();
    ASSERT_FALSE(list->Add(failingWebhook));
    NotificationSys sys(list, {});
    sys.AddRulesMap("photos", notifyRules(kNotifyWebhook));
    ASSERT_FALSE(sys.AddRemoteTarget("photos", failingListener, notifyRules(kNotifyListener)));

    // One failing target does not stop delivery to the other: both failures come back from the
    // same Send. No order between the two is asserted.
    auto failures = sys.Send(notifyArgs("photos", "a"));
    ASSERT_EQ(failures.size(), 2u);
    // The configured target stays; the listener is gone after its first failure.
    EXPECT_TRUE(sys.targetList().Exists(kNotifyWebhook));
    EXPECT_FALSE(sys.targetList().Exists(kNotifyListener));
    EXPECT_FALSE(sys.RemoteTargetExist("photos", kNotifyListener));
    failures = sys.Send(notifyArgs("photos", "b"));
    // Only the webhook is left to fail, so index 0 is well defined here.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].ID, kNotifyWebhook);
    EXPECT_EQ(failures[0].Err, down);
}

TEST_F(NotificationSysTest, RemoveNotificationForgetsTheBucket) {
    auto listener = std::make_shared<StubTarget>(kNotifyListener);
    sys->AddRulesMap("photos", notifyRules(kNotifyWebhook));
    ASSERT_FALSE(sys->AddRemoteTarget("photos", listener, notifyRules(kNotifyListener)));
    sys->RemoveNotification("photos");
    EXPECT_FALSE(sys->RemoteTargetExist("photos", kNotifyListener));
    EXPECT_TRUE(sys->Send(notifyArgs("photos", "a")).empty());
    EXPECT_TRUE(webhook->saved().empty());
    EXPECT_TRUE(listener->saved().empty());
    // Configured targets are shared by all buckets and stay.
    EXPECT_TRUE(sys->targetList().Exists(kNotifyWebhook));
}

TEST_F(NotificationSysTest, ARNListHoldsConfiguredTargetsOnly) {
    // The region is a process-wide value, so it is put back to empty at the end for the tests that
    // follow.
    serverRegion.Store("us-east-1");
    ASSERT_FALSE(sys->AddRemoteTarget("photos", std::make_shared<StubTarget>(kNotifyListener),
                                      notifyRules(kNotifyListener)));
    // The ARN ends in the target's ID and then its name, here 1:webhook. The listener is
    // registered too but must not be listed.
    EXPECT_EQ(sys->GetARNList(), std::vector<std::string>{"arn:vorex:sqs:us-east-1:1:webhook"});
    serverRegion.Store("");
}

TEST(NotificationSys, PeersLearnRulesAndListenersInTheBackground) {
    auto a = std::make_shared<notifyFakePeer>("10.0.0.2:9000");
    auto b = std::make_shared<notifyFakePeer>("10.0.0.3:9000", Error::New("peer down"));
    notificationPeers peers;
    // The null entry must be skipped, and the failing peer must not keep the others from being
    // called.
    peers.clients = {a, nullptr, b};
    NotificationSys sys(nullptr, peers);

    sys.PutBucketNotification(Context::Background(), "photos", notifyRules(kNotifyWebhook));
    ASSERT_TRUE(a->waitCalls(1));
    ASSERT_TRUE(b->waitCalls(1));
    // The fake records the number of event names in the rules map. ObjectCreatedAll is expanded
    // there into 4 names.
    EXPECT_EQ(a->calls()[0], "put photos 4");

    auto addr = net::ParseHost("10.0.0.1:9000");
    ASSERT_TRUE(addr.ok());
    auto c = std::make_shared<notifyFakePeer>("10.0.0.4:9000");
    NotificationSys sys3(nullptr, notificationPeers{{c}, {}, {}, {}});
    sys3.ListenBucketNotification(Context::Background(), "photos", {event::ObjectCreatedAll}, "a*", kNotifyListener,
                                  *addr);
    ASSERT_TRUE(c->waitCalls(1));
    // Here the count is 1, since a listen call passes the names on as given, without expanding the
    // group.
    EXPECT_EQ(c->calls()[0], "listen photos 1 a* " + kNotifyListener.String() + " 10.0.0.1:9000");
}

// A peer that was away when a bucket's rules changed is sent the rules
// stored when the resend goes out: here they were removed meanwhile.
TEST(NotificationSys, APeerThatMissedARulesChangeIsSentTheStoredRulesLater) {
    auto a = std::make_shared<notifyFakePeer>("10.0.0.2:9000", Error::New("peer down"));
    ManualClock clock;
    std::mutex mu;
    event::RulesMap stored = notifyRules(kNotifyWebhook);  // guarded by mu
    notificationPeers peers;
    peers.clients = {a};
    peers.clock = &clock;
    // Called when a resend goes out, not when the rules change, so it has to read the current
    // value under the lock and hand back its own copy.
    peers.storedRules = [&](const std::string&) -> Result<event::RulesMap> {
        std::lock_guard lk(mu);
        return stored.Clone();
    };
    NotificationSys sys(nullptr, peers);

    sys.PutBucketNotification(Context::Background(), "photos", notifyRules(kNotifyWebhook));
    // Polls the call count because the fake's waitCalls signal closes at the first call and could
    // not wait for a second or third.
    ASSERT_TRUE(testutil::eventually([&] { return a->calls().size() == 1; }));
    // The resend timer is armed in the background after the failed call. Advancing the clock
    // before it exists would leave the resend waiting for a later time.
    clock.WaitForTimers(1);
    // Still away at the first resend; back, with the rules gone, at the second.
    clock.Advance(resyncFirstPause);
    ASSERT_TRUE(testutil::eventually([&] { return a->calls().size() == 2; }));
    clock.WaitForTimers(1);
    {
        std::lock_guard lk(mu);
        stored = event::RulesMap{};
    }
    // The peer must be back before the clock moves, or the third call would fail as well and arm
    // yet another resend.
    a->setPutErr({});
    // The pause doubles after a failed resend: one resyncFirstPause before the first, two before
    // the second.
    clock.Advance(2 * resyncFirstPause);
    ASSERT_TRUE(testutil::eventually([&] { return a->calls().size() == 3; }));
    EXPECT_EQ(a->calls()[2], "put photos 0");
    // Nothing more is pending: no further resend is armed.
    EXPECT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == 0; }));
}

TEST(PeerRESTClientTarget, ForwardsToTheListenersNode) {
    auto peer = std::make_shared<notifyFakePeer>("10.0.0.2:9000");
    auto t1 = NewPeerRESTClientTarget("photos", kNotifyListener, peer);
    auto t2 = NewPeerRESTClientTarget("photos", kNotifyListener, peer);
    EXPECT_EQ(t1->ID().ID, kNotifyListener.ID);
    EXPECT_TRUE(t1->ID().Name.starts_with(kNotifyListener.Name + "+")) << t1->ID().Name;
    // The name is the listener's name, a plus sign and a 36-character suffix: 4 + 1 + 36 = 41 for
    // 5000. The suffix makes two targets for the same listener distinct, as the next check shows.
    EXPECT_EQ(t1->ID().Name.size(), kNotifyListener.Name.size() + 1 + 36);
    EXPECT_NE(t1->ID(), t2->ID());
    // Send and Close succeed without contacting the peer; Save is what forwards an event.
    EXPECT_FALSE(t1->Send("key"));
    EXPECT_FALSE(t1->Close());
    EXPECT_TRUE(peer->calls().empty());

    event::Event e;
    e.EventName = event::ObjectCreatedPut;
    // The peer gets two IDs: the target's own, with the suffix, and the plain ID of the listener
    // on its node.
    EXPECT_FALSE(t1->Save(e));
    EXPECT_EQ(peer->calls(), std::vector<std::string>{"send photos " + t1->ID().String() + " " +
                                                      kNotifyListener.String() + " s3:ObjectCreated:Put"});
}

TEST(SendEvent, StripsKeysAndSealedKeysBeforeDelivery) {
    auto webhook = std::make_shared<StubTarget>(kNotifyWebhook);
    auto list = event::NewTargetList();
    ASSERT_FALSE(list->Add(webhook));
    auto sys = std::make_shared<NotificationSys>(list, notificationPeers{});
    sys->AddRulesMap("photos", notifyRules(kNotifyWebhook));

    eventArgs a = notifyArgs("photos", "secret.bin");
    const std::vector<std::string> stripped = {
        "X-Amz-Server-Side-Encryption-Customer-Key",
        "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key",
        "X-Vorex-Internal-Encrypted-Multipart",
        "X-Vorex-Internal-Server-Side-Encryption-Iv",
        "X-Vorex-Internal-Server-Side-Encryption-Seal-Algorithm",
        "X-Vorex-Internal-Server-Side-Encryption-Sealed-Key",
        "X-Vorex-Internal-Server-Side-Encryption-S3-Sealed-Key",
        "X-Vorex-Internal-Server-Side-Encryption-S3-Kms-Key-Id",
        "X-Vorex-Internal-Server-Side-Encryption-S3-Kms-Sealed-Key",
    };
    for (const auto& k : stripped) a.Object.UserDefined[k] = "v";
    a.Object.UserDefined["X-Amz-Meta-Kept"] = "yes";

    // Before the system exists the event is dropped (the map is still cleaned).
    currentNotificationSys.store(nullptr);
    sendEvent(a);
    EXPECT_TRUE(webhook->saved().empty());

    // The first sendEvent already cleaned the map, so one key is put back to show that the
    // delivering call strips as well.
    a.Object.UserDefined["X-Amz-Server-Side-Encryption-Customer-Key"] = "v";
    currentNotificationSys.store(sys);
    sendEvent(a);
    currentNotificationSys.store(nullptr);
    auto saved = webhook->saved();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].S3.Object.UserMetadata, (std::map<std::string, std::string>{{"X-Amz-Meta-Kept", "yes"}}));
    // sendEvent cleans the caller's own map, not a copy, so just the kept entry is left here.
    EXPECT_EQ(a.Object.UserDefined.size(), 1u);
}

TEST(HTTPClientTargetID, AnIPv6HostIsWrittenWithoutColons) {
    struct Case {
        std::string host, id;
    };
    // A target ID is written as text with a colon between ID and name, so colons in the host would
    // make it ambiguous to parse. The percent sign is escaped too, so that decoding can be undone
    // exactly: fe80::1%eth0 becomes fe80%3A%3A1%25eth0.
    const std::vector<Case> cases = {
        {"10.0.0.5", "httpclient+u+10.0.0.5"},
        {"::1", "httpclient+u+%3A%3A1"},
        {"fe80::1%eth0", "httpclient+u+fe80%3A%3A1%25eth0"},
        {"client.example", "httpclient+u+client.example"},
    };
    for (const auto& c : cases) {
        event::TargetID id = target::newHTTPClientTargetID("u", c.host, 5000);
        EXPECT_EQ(id.ID, c.id) << c.host;
        EXPECT_EQ(id.Name, "5000");
        auto back = event::parseTargetID(id.String());
        ASSERT_TRUE(back.ok()) << c.host;
        EXPECT_EQ(*back, id);
        auto host = target::httpClientTargetHost(*back);
        ASSERT_TRUE(host.ok()) << c.host;
        EXPECT_EQ(*host, c.host);
    }
    // In order: no prefix, no host part, a cut-off escape, and an escape of a letter that needs
    // none.
    for (const char* bad : {"1", "httpclient+u", "httpclient+u+%3", "httpclient+u+%41"}) {
        EXPECT_FALSE(target::httpClientTargetHost({bad, "1"}).ok()) << bad;
    }
}

}  // namespace
}  // namespace vorex
