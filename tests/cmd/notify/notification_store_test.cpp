#include "cmd/notify/notification_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/bytes_reader.h"
#include "base/scope_guard.h"
#include "cmd/config/config_object.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/notify/notify_test_peer.h"
#include "cmd/objectlayer/fake_object_layer.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/util/server_values.h"
#include "pkg/event/stub_target.h"

namespace vorex {
namespace {

using event::testing::StubTarget;
using notifytest::notifyFakePeer;

const event::TargetID kStoreWebhook{"1", "webhook"};

std::string storeQueueXML(const std::string& arn) {
    return "<NotificationConfiguration><QueueConfiguration><Id>1</Id><Event>s3:ObjectCreated:*</Event><Queue>" + arn +
           "</Queue></QueueConfiguration></NotificationConfiguration>";
}

net::Host storeHost(const std::string& s) {
    auto h = net::ParseHost(s);
    EXPECT_TRUE(h.ok()) << s;
    return h.ok() ? *h : net::Host{};
}

// An erasure set on temporary directories with the buckets "alpha" and "bravo", and
// a notification system holding webhook 1.
class NotificationStore : public ::testing::Test {
protected:
    void SetUp() override {
        sets = drives.make();
        ASSERT_TRUE(sets);
        for (const char* b : {"alpha", "bravo"}) ASSERT_FALSE(sets->MakeBucketWithLocation(ctx, b, ""));
        auto list = event::NewTargetList();
        ASSERT_FALSE(list->Add(std::make_shared<StubTarget>(kStoreWebhook)));
        sys = std::make_shared<NotificationSys>(list, notificationPeers{});
        currentNotificationSys.store(sys);
        serverRegion.Store("us-east-1");
    }
    void TearDown() override {
        currentNotificationSys.store(nullptr);
        serverRegion.Store("");
        isDistributedErasure.store(false);
    }
    void distributed() {
        isDistributedErasure.store(true);
        if (!namespaceLocks()) initNSLock(false);
    }
    void store(const std::string& path, const std::string& text) {
        ASSERT_FALSE(saveConfig(ctx, *sets, path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    }
    Result<std::string> stored(const std::string& path) {
        auto data = readConfig(ctx, *sets, path);
        if (!data.ok()) return data.err();
        return std::string(data->begin(), data->end());
    }
    Context ctx = Context::Background();
    testing::SetsDrives drives{1, 4};
    std::shared_ptr<xlSets> sets;
    std::shared_ptr<NotificationSys> sys;
};

TEST_F(NotificationStore, ConfigurationReadsBackChecked) {
    EXPECT_EQ(readNotificationConfig(ctx, *sets, "alpha").err(), errNoBucketNotifications);
    store(notificationConfigPath("alpha"), "");
    EXPECT_EQ(readNotificationConfig(ctx, *sets, "alpha").err(), errNoBucketNotifications);

    const std::string xml = storeQueueXML("arn:vorex:sqs:us-east-1:1:webhook");
    io::BytesReader in{std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size())};
    auto cfg = event::ParseConfig(in, "us-east-1", sys->targetList());
    ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
    ASSERT_FALSE(saveNotificationConfig(ctx, *sets, "alpha", *cfg));
    EXPECT_EQ(*stored("buckets/alpha/notification.xml"), cfg->ToXML());
    auto back = readNotificationConfig(ctx, *sets, "alpha");
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(back->ToXML(), cfg->ToXML());

    // The target is no longer configured on this node.
    currentNotificationSys.store(std::make_shared<NotificationSys>(nullptr, notificationPeers{}));
    EXPECT_TRUE(readNotificationConfig(ctx, *sets, "alpha").err().As<event::ErrARNNotFound>());
}

TEST(ListenerRecords, StoredFormAndReadingBack) {
    std::vector<ListenBucketNotificationArgs> list = {
        {"", {event::ObjectCreatedAll, event::ObjectRemovedDelete}, "img/*", {"httpclient+u1+10.0.0.5", "5000"},
         storeHost("10.0.0.1:9000")},
        {"", {}, "", {"httpclient+u2+%3A%3A1", "80"}, storeHost("[::1]:9000")},
    };
    const std::string text = encodeListenerRecords(list);
    EXPECT_EQ(text,
              "[{\"eventNames\":[\"s3:ObjectCreated:*\",\"s3:ObjectRemoved:Delete\"],\"pattern\":\"img/*\","
              "\"targetId\":\"httpclient+u1+10.0.0.5:5000\",\"addr\":\"10.0.0.1:9000\"},"
              "{\"eventNames\":[],\"pattern\":\"\",\"targetId\":\"httpclient+u2+%3A%3A1:80\",\"addr\":\"[::1]:9000\"}]");
    auto back = decodeListenerRecords(text);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(*back, list);
    EXPECT_EQ(encodeListenerRecords({}), "[]");
    for (const char* empty : {"", "null", "[]"}) {
        auto none = decodeListenerRecords(empty);
        ASSERT_TRUE(none.ok()) << empty;
        EXPECT_TRUE(none->empty()) << empty;
    }

    for (const char* bad : {
             "[", "{}", "[1]", "[{\"eventNames\":\"s3:ObjectCreated:*\"}]", "[{\"eventNames\":[\"s3:Nothing\"]}]",
             "[{\"pattern\":5}]", "[{\"targetId\":\"httpclient+u+::1:80\"}]", "[{\"targetId\":7}]",
             "[{\"addr\":\"bad host!\"}]", "[{\"addr\":9000}]",
         }) {
        EXPECT_FALSE(decodeListenerRecords(bad).ok()) << bad;
    }
}

TEST_F(NotificationStore, ListenersAreStoredOnlyInADistributedCluster) {
    const event::TargetID id{"httpclient+u1+10.0.0.5", "5000"};
    ASSERT_FALSE(SaveListener(*sets, "alpha", {event::ObjectCreatedAll}, "", id, storeHost("10.0.0.1:9000")));
    ASSERT_FALSE(RemoveListener(*sets, "alpha", id, storeHost("10.0.0.1:9000")));
    EXPECT_EQ(stored(listenerConfigPath("alpha")).err(), errConfigFileNotFound);
}

TEST_F(NotificationStore, SaveAndRemoveListeners) {
    distributed();
    const event::TargetID id{"httpclient+u1+10.0.0.5", "5000"};
    const event::TargetID other{"httpclient+u2+10.0.0.6", "5000"};
    const net::Host here = storeHost("10.0.0.1:9000");

    // Nothing stored: nothing to remove, nothing written.
    ASSERT_FALSE(RemoveListener(*sets, "alpha", id, here));
    EXPECT_EQ(stored(listenerConfigPath("alpha")).err(), errConfigFileNotFound);

    ASSERT_FALSE(SaveListener(*sets, "alpha", {event::ObjectCreatedAll}, "", id, here));
    ASSERT_FALSE(SaveListener(*sets, "alpha", {event::ObjectCreatedAll}, "", id, here));
    ASSERT_FALSE(SaveListener(*sets, "alpha", {event::ObjectRemovedAll}, "x*", other, here));
    auto list = decodeListenerRecords(*stored(listenerConfigPath("alpha")));
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0], (*list)[1]);

    // Both entries of one listener go; the same listener at another address stays.
    ASSERT_FALSE(RemoveListener(*sets, "alpha", id, storeHost("10.0.0.9:9000")));
    EXPECT_EQ(decodeListenerRecords(*stored(listenerConfigPath("alpha")))->size(), 3u);
    ASSERT_FALSE(RemoveListener(*sets, "alpha", id, here));
    list = decodeListenerRecords(*stored(listenerConfigPath("alpha")));
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].TargetID, other);
    ASSERT_FALSE(RemoveListener(*sets, "alpha", other, here));
    EXPECT_EQ(*stored(listenerConfigPath("alpha")), "[]");

    // A stored list that does not decode is never overwritten.
    store(listenerConfigPath("bravo"), "{broken");
    EXPECT_TRUE(SaveListener(*sets, "bravo", {event::ObjectCreatedAll}, "", id, here));
    EXPECT_EQ(*stored(listenerConfigPath("bravo")), "{broken");
    EXPECT_TRUE(SaveListener(*sets, "..", {event::ObjectCreatedAll}, "", id, here).As<BucketNameInvalid>());
}

TEST_F(NotificationStore, InitLoadsRulesAndSkipsWhatItCannotTrust) {
    // Fresh system: what Init loads is all it has.
    auto peer = std::make_shared<notifyFakePeer>("198.51.100.7:9000");
    notificationPeers peers;
    peers.remoteHosts = {"198.51.100.7:9000"};
    peers.localHost = "127.0.0.1:9000";
    std::vector<std::string> made;
    peers.makeClient = [&](const net::Host& h) -> Result<std::shared_ptr<notificationPeerClient>> {
        made.push_back(h.String());
        return std::shared_ptr<notificationPeerClient>(peer);
    };
    auto list = event::NewTargetList();
    auto webhook = std::make_shared<StubTarget>(kStoreWebhook);
    ASSERT_FALSE(list->Add(webhook));
    auto fresh = std::make_shared<NotificationSys>(list, peers);
    // Which addresses are this machine's is fixed for the test.
    const set::StringSet savedIPs = localIPv4Set;
    localIPv4Set = set::StringSet{"127.0.0.1"};
    auto restoreIPs = makeScopeGuard([&] { localIPv4Set = savedIPs; });
    currentNotificationSys.store(fresh);
    distributed();

    ASSERT_FALSE(sets->MakeBucketWithLocation(ctx, "charlie", ""));
    ASSERT_FALSE(sets->MakeBucketWithLocation(ctx, "delta", ""));
    // "alpha": a listener record that does not decode; its rules still load.
    store(notificationConfigPath("alpha"), storeQueueXML("arn:vorex:sqs:us-east-1:1:webhook"));
    store(listenerConfigPath("alpha"), "[{\"targetId\":\"httpclient+u+::1:80\"}]");
    // "bravo": a configuration naming a target this node lacks: no rules, no listeners.
    store(notificationConfigPath("bravo"), storeQueueXML("arn:vorex:sqs:us-east-1:9:webhook"));
    store(listenerConfigPath("bravo"),
          encodeListenerRecords({{"", {event::ObjectCreatedAll}, "", {"httpclient+ub+h", "1"}, storeHost("198.51.100.7:9000")}}));
    // "charlie": one listener on a peer that holds it, one on a peer that no longer
    // does, one on an address outside the cluster and one on this node.
    store(notificationConfigPath("charlie"), storeQueueXML("arn:vorex:sqs:us-east-1:1:webhook"));
    const event::TargetID held{"httpclient+u1+10.0.0.5", "5000"};
    store(listenerConfigPath("charlie"),
          encodeListenerRecords({
              {"", {event::ObjectCreatedAll}, "", held, storeHost("198.51.100.7:9000")},
              {"", {event::ObjectCreatedAll}, "", {"httpclient+u3+10.0.0.7", "1"}, storeHost("203.0.113.9:9000")},
              {"", {event::ObjectCreatedAll}, "", {"httpclient+u4+10.0.0.8", "1"}, storeHost("127.0.0.1:9000")},
          }));
    // "delta": no configuration: its listener records are not read.
    store(listenerConfigPath("delta"),
          encodeListenerRecords({{"", {event::ObjectCreatedAll}, "", {"httpclient+ud+h", "1"}, storeHost("198.51.100.7:9000")}}));

    ASSERT_FALSE(fresh->Init(sets.get()));

    // Only the cluster's peer was asked, once, about the one listener it may hold.
    EXPECT_EQ(made, std::vector<std::string>{"198.51.100.7:9000"});
    EXPECT_EQ(peer->calls(), std::vector<std::string>{"exist charlie " + held.String()});

    eventArgs ev;
    ev.EventName = event::ObjectCreatedPut;
    ev.Object.Name = "x";
    for (const char* b : {"alpha", "bravo", "charlie", "delta"}) {
        ev.BucketName = b;
        EXPECT_TRUE(fresh->Send(ev).empty()) << b;
    }
    // The webhook got the events of "alpha" and "charlie"; the forwarder of "charlie" sent one.
    EXPECT_EQ(webhook->saved().size(), 2u);
    auto calls = peer->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].starts_with("send charlie " + held.ID + ":" + held.Name + "+")) << calls[1];
}

// A listener record naming a node that is down is skipped with a log: the
// bucket's other records and the buckets after it still load.
TEST_F(NotificationStore, InitSkipsAListenerOnANodeThatIsDown) {
    auto down = std::make_shared<notifyFakePeer>("198.51.100.8:9000", Error::New("connection refused"));
    auto up = std::make_shared<notifyFakePeer>("198.51.100.7:9000");
    notificationPeers peers;
    peers.remoteHosts = {"198.51.100.7:9000", "198.51.100.8:9000"};
    peers.localHost = "127.0.0.1:9000";
    peers.makeClient = [&](const net::Host& h) -> Result<std::shared_ptr<notificationPeerClient>> {
        if (h.String() == down->String()) return std::shared_ptr<notificationPeerClient>(down);
        return std::shared_ptr<notificationPeerClient>(up);
    };
    auto list = event::NewTargetList();
    auto webhook = std::make_shared<StubTarget>(kStoreWebhook);
    ASSERT_FALSE(list->Add(webhook));
    auto fresh = std::make_shared<NotificationSys>(list, peers);
    const set::StringSet savedIPs = localIPv4Set;
    localIPv4Set = set::StringSet{"127.0.0.1"};
    auto restoreIPs = makeScopeGuard([&] { localIPv4Set = savedIPs; });
    currentNotificationSys.store(fresh);
    distributed();

    const event::TargetID stale{"httpclient+u1+10.0.0.5", "5000"};
    const event::TargetID held{"httpclient+u2+10.0.0.6", "5001"};
    store(notificationConfigPath("alpha"), storeQueueXML("arn:vorex:sqs:us-east-1:1:webhook"));
    store(listenerConfigPath("alpha"),
          encodeListenerRecords({
              {"", {event::ObjectCreatedAll}, "", stale, storeHost("198.51.100.8:9000")},
              {"", {event::ObjectCreatedAll}, "", held, storeHost("198.51.100.7:9000")},
          }));
    store(notificationConfigPath("bravo"), storeQueueXML("arn:vorex:sqs:us-east-1:1:webhook"));

    logger::LoggerTestPeer::Scope logScope;
    auto logged = std::make_shared<logger::CaptureTarget>();
    logger::AddTarget(logged);
    ASSERT_FALSE(fresh->Init(sets.get()));
    EXPECT_EQ(down->calls(), std::vector<std::string>{"exist alpha " + stale.String()});
    EXPECT_EQ(up->calls(), std::vector<std::string>{"exist alpha " + held.String()});
    bool sawDown = false;
    for (const auto& e : logged->JSON()) sawDown = sawDown || e.find("connection refused") != std::string::npos;
    EXPECT_TRUE(sawDown);

    eventArgs ev;
    ev.EventName = event::ObjectCreatedPut;
    ev.Object.Name = "x";
    for (const char* b : {"alpha", "bravo"}) {
        ev.BucketName = b;
        EXPECT_TRUE(fresh->Send(ev).empty()) << b;
    }
    // Both buckets' rules reached the webhook; the listener on the live node got its event.
    EXPECT_EQ(webhook->saved().size(), 2u);
    auto calls = up->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].starts_with("send alpha ")) << calls[1];
}

TEST(NotificationSysInit, NeedsAnObjectLayer) {
    NotificationSys sys(nullptr, {});
    EXPECT_EQ(sys.Init(nullptr), errInvalidArguments);
}

}  // namespace
}  // namespace vorex

namespace vorex {
namespace {

// Storage that answers "disk not found" to the first listings.
class notifyStartingLayer final : public objtest::FakeObjectLayer {
public:
    explicit notifyStartingLayer(int failures, Error err = errDiskNotFound) : failures_(failures), err_(err) {}
    Result<std::vector<BucketInfo>> ListBuckets(const Context&) override {
        if (calls++ < failures_) return err_;
        return std::vector<BucketInfo>{};
    }
    std::atomic<int> calls{0};

private:
    const int failures_;
    const Error err_;
};

TEST(NotificationSysInit, WaitsForStorageThenLoads) {
    // The retry timer's task may still reach for its clock after Init returned.
    static ManualClock clock;
    RetryTimerOptions retry{&clock, [] { return 0.0; }};
    notifyStartingLayer layer(2);
    NotificationSys sys(nullptr, {});
    Error result = Error::New("not finished");
    std::thread init([&] { result = sys.Init(&layer, retry); });
    // Each further attempt waits for the retry timer: 2 s, then 4 s without
    // jitter. Advancing by exactly the wait never fires the next one early,
    // which the timer's task may arm while the clock is still advancing.
    for (int attempt = 1; attempt <= 2; attempt++) {
        clock.WaitForTimers(1);
        clock.Advance(std::chrono::seconds(2 << (attempt - 1)));
    }
    init.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(layer.calls.load(), 3);

    // Any other failure ends the loading at once.
    notifyStartingLayer broken(1, Error::New("drive is broken"));
    EXPECT_EQ(sys.Init(&broken, retry).Message(), "drive is broken");
    EXPECT_EQ(broken.calls.load(), 1);
}

}  // namespace
}  // namespace vorex
