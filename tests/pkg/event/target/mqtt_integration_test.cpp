/*
 * Runs the MQTT target against a real mosquitto broker and reads back what it published through a
 * separate subscriber. Some tests have no queue folder, so Save needs a live connection and
 * reports its loss; others set one, so Save succeeds with the broker down and the entries leave
 * the folder once it is back. The queue tests first register a kept subscriber session, then stop
 * and restart the broker on the same port. The last test needs no broker and checks only how
 * broker addresses are rewritten.
 */
#include "pkg/event/target/mqtt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "mosquitto_server.h"
#include "pkg/event/target/common.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MosquittoServer;
using testing::MQTTSubscriber;

const std::string kTopic = "bucket/events";

// The object key is given in its URL-escaped form, as the record carries it; the envelope's
// top-level Key is expected unescaped and prefixed with the bucket, so "a" becomes "photos/a".
event::Event mqttEvent(const std::string& escapedKey) {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventName = event::ObjectCreatedPut;
    e.S3.Bucket.Name = "photos";
    e.S3.Object.Key = escapedKey;
    e.S3.Object.Sequencer = "1";
    return e;
}

// Settings without a queue folder; tests that need one set QueueDir afterwards. A broker address
// that does not parse is reported and left unset, since ASSERT cannot be used in a function
// returning a value.
MQTTArgs mqttArgs(const std::string& broker, uint8_t qos) {
    MQTTArgs a;
    a.Enable = true;
    auto u = net::ParseURL(broker);
    EXPECT_TRUE(u.ok()) << broker;
    if (u.ok()) a.Broker = *u;
    a.Topic = kTopic;
    a.QoS = qos;
    a.KeepAlive = 10s;
    a.MaxReconnectInterval = 1s;
    return a;
}

// Quick intervals for the queue's tasks and the first connection.
MQTTOptions quickOptions() {
    MQTTOptions o;
    o.retryInterval = 100ms;
    o.connectRetryInterval = 200ms;
    return o;
}

// Counts the files in a queue folder. With the error code overload, a folder that cannot be opened
// gives 0 instead of throwing.
size_t entries(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Being a set, the result ignores arrival order and folds repeated deliveries, which QoS 1
// permits, into one key.
std::set<std::string> keysOf(const std::vector<MQTTSubscriber::Message>& ms) {
    std::set<std::string> keys;
    for (const auto& m : ms) keys.insert(nlohmann::json::parse(m.payload)["Key"].get<std::string>());
    return keys;
}

TEST(MQTTTarget, PublishesTheEnvelopeAtEachQualityOfService) {
    MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    MQTTSubscriber sub(broker.Port(), "consumer", kTopic);
    ASSERT_TRUE(sub.Connect());
    // One subscriber serves all three rounds and its messages pile up, so the wait is for 1, 2 and
    // then 3 in total, and the newest one belongs to this round.
    size_t seen = 0;
    for (uint8_t qos : {0, 1, 2}) {
        SCOPED_TRACE(int(qos));
        auto t = NewMQTTTarget("1", mqttArgs(broker.URL(), qos), nullptr);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "mqtt"}));
        ASSERT_FALSE((*t)->Save(mqttEvent("2024%2Fa+b.jpg")));
        ASSERT_TRUE(sub.WaitFor(++seen));
        auto m = sub.Messages().back();
        // A broker delivers at the lower of the publishing and subscribing QoS. The subscriber
        // asks for 2, so the value seen is the one the target published with.
        EXPECT_EQ(m.qos, qos);
        EXPECT_FALSE(m.retained);
        auto j = nlohmann::json::parse(m.payload);
        EXPECT_EQ(j["EventName"], "s3:ObjectCreated:Put");
        // The escaped "2024%2Fa+b.jpg" shows both rules: %2F becomes a slash and the plus a space,
        // while the record below keeps the escaped text.
        EXPECT_EQ(j["Key"], "photos/2024/a b.jpg");
        ASSERT_EQ(j["Records"].size(), 1u);
        EXPECT_EQ(j["Records"][0]["s3"]["object"]["key"], "2024%2Fa+b.jpg");
        EXPECT_FALSE((*t)->Close());
    }
    // Exactly one message per round: a duplicate from any of them would make this more than 3.
    EXPECT_EQ(sub.Messages().size(), 3u);
}

TEST(MQTTTarget, ManyEventsPublishAtOnce) {
    MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    MQTTSubscriber sub(broker.Port(), "consumer", kTopic);
    ASSERT_TRUE(sub.Connect());
    auto t = NewMQTTTarget("1", mqttArgs(broker.URL(), 1), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    constexpr int n = 40;
    std::vector<std::thread> savers;
    std::atomic<int> failed{0};
    for (int i = 0; i < n; ++i) {
        savers.emplace_back([&, i] {
            // Save returns an error that is true on failure. The threads only count failures, and
            // the total is read after all have joined.
            if ((*t)->Save(mqttEvent("k" + std::to_string(i)))) ++failed;
        });
    }
    for (auto& s : savers) s.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(sub.WaitFor(n));
    // WaitFor counts messages, duplicates included; 40 distinct keys show that no event was lost
    // or sent in place of another.
    EXPECT_EQ(keysOf(sub.Messages()).size(), size_t(n));
}

TEST(MQTTTarget, ConnectsWithNoClientIdentifierAndWholeSecondsOfKeepAlive) {
    MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    struct Case {
        Duration keepAlive;
        std::string shown;
    };
    // Fractions of a second are dropped, not rounded: 1500ms gives 1 and 2999ms gives 2. The
    // closing bracket keeps "k1)" from matching a longer number such as k10.
    for (const Case& c : {Case{1500ms, "k1)"}, Case{2999ms, "k2)"}, Case{7s, "k7)"}}) {
        SCOPED_TRACE(c.shown);
        MQTTArgs args = mqttArgs(broker.URL(), 1);
        args.KeepAlive = c.keepAlive;
        auto t = NewMQTTTarget("1", args, nullptr);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        // The broker names a client without identifier itself and logs the
        // clean session and keep-alive it asked for.
        EXPECT_TRUE(testutil::eventually(
            [&] {
                return broker.Log().find("as auto-") != std::string::npos &&
                       broker.Log().find("c1, " + c.shown) != std::string::npos;
            },
            30s))
            << broker.Log();
    }
}

TEST(MQTTTarget, WithoutQueueTheBrokerMustBeThereAndALostOneIsNotConnected) {
    MosquittoServer down;  // never started: the port refuses connections
    auto refused = NewMQTTTarget("1", mqttArgs(down.URL(), 1), nullptr);
    ASSERT_FALSE(refused.ok());

    MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    auto t = NewMQTTTarget("1", mqttArgs(broker.URL(), 1), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(mqttEvent("a")));
    broker.Stop();
    // The client may need a moment to notice the loss, so saves are repeated until one returns
    // exactly this error.
    EXPECT_TRUE(
        testutil::eventually([&] { return (*t)->Save(mqttEvent("b")) == errTargetNotConnected; }, 60s));
    // The restart reuses the port, so the target's address still holds.
    ASSERT_TRUE(broker.Start());
    // The client reconnects by itself.
    EXPECT_TRUE(testutil::eventually([&] { return !(*t)->Save(mqttEvent("c")); }, 60s));
}

// A subscriber session the broker keeps while the subscriber is away, so
// that what the target publishes after a restart reaches it whenever it
// comes back.
void keepSession(MosquittoServer& broker) {
    // The later subscriber must use the same identifier, "kept", and also ask for no clean
    // session, or the broker would not hand it the stored messages.
    MQTTSubscriber sub(broker.Port(), "kept", kTopic, false);
    ASSERT_TRUE(sub.Connect());
    sub.Disconnect();
}

TEST(MQTTTarget, QueuedEventsWaitForTheFirstConnection) {
    testutil::TempDir queue;
    MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    keepSession(broker);
    // Stopping after the session is registered lets the broker write it to disk, from where the
    // restart loads it.
    broker.Stop();

    MQTTArgs args = mqttArgs(broker.URL(), 1);
    args.QueueDir = queue.path();
    auto done = std::make_shared<Signal>();
    auto t = NewMQTTTarget("7", args, done, quickOptions());
    ASSERT_TRUE(t.ok()) << "a broker that is down does not fail a queued target: " << t.err().Message();
    // The target keeps its entries in a subfolder named after its ID, here 7.
    const std::string dir = queue.path() + "/vorex-mqtt-7";
    ASSERT_FALSE((*t)->Save(mqttEvent("one")));
    ASSERT_FALSE((*t)->Save(mqttEvent("two")));
    // Both saves succeeded without any connection, so each event must now be a file waiting here.
    EXPECT_EQ(entries(dir), 2u);

    ASSERT_TRUE(broker.Start());
    MQTTSubscriber sub(broker.Port(), "kept", kTopic, false);
    ASSERT_TRUE(sub.Connect());
    ASSERT_TRUE(sub.WaitFor(2));
    EXPECT_EQ(keysOf(sub.Messages()), (std::set<std::string>{"photos/one", "photos/two"}));
    // The subscriber can get a message before the target has removed its entry, so the folder is
    // polled until empty.
    EXPECT_TRUE(testutil::eventually([&] { return entries(dir) == 0; }, 30s));
    done->Close();
}

TEST(MQTTTarget, EventsQueuedWhileTheBrokerIsDownArriveAfterItsRestart) {
    testutil::TempDir queue;
    MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    keepSession(broker);

    MQTTArgs args = mqttArgs(broker.URL(), 1);
    args.QueueDir = queue.path();
    auto done = std::make_shared<Signal>();
    auto t = NewMQTTTarget("1", args, done, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    const std::string dir = queue.path() + "/vorex-mqtt-1";

    // Unlike the test above, the target has already been created with the broker up, so this
    // covers losing a broker rather than never having had one.
    broker.Stop();
    for (const char* key : {"a", "b", "c"}) ASSERT_FALSE((*t)->Save(mqttEvent(key)));
    // Nothing leaves the queue while the broker is away.
    EXPECT_EQ(entries(dir), 3u);

    ASSERT_TRUE(broker.Start());
    MQTTSubscriber sub(broker.Port(), "kept", kTopic, false);
    ASSERT_TRUE(sub.Connect());
    ASSERT_TRUE(sub.WaitFor(3));
    EXPECT_EQ(keysOf(sub.Messages()), (std::set<std::string>{"photos/a", "photos/b", "photos/c"}));
    // The session subscribed at QoS 2, so 1 is the level the queued events were published with.
    for (const auto& m : sub.Messages()) EXPECT_EQ(m.qos, 1);
    EXPECT_TRUE(testutil::eventually([&] { return entries(dir) == 0; }, 30s));
    done->Close();
}

TEST(MQTTTarget, ServerURIOfEachScheme) {
    struct Case {
        std::string broker, uri;
    };
    // tls and tcps both become ssl, while the other schemes stay as they are. The WebSocket
    // addresses keep their path, and wss without a port gets none added.
    for (const Case& c : {Case{"tcp://h:1883", "tcp://h:1883"}, Case{"ssl://h:8883", "ssl://h:8883"},
                          Case{"tls://h:8883", "ssl://h:8883"}, Case{"tcps://h:8883", "ssl://h:8883"},
                          Case{"ws://h:80/mqtt", "ws://h:80/mqtt"}, Case{"wss://h/mqtt", "wss://h/mqtt"}}) {
        auto u = net::ParseURL(c.broker);
        ASSERT_TRUE(u.ok()) << c.broker;
        EXPECT_EQ(mqttServerURI(*u), c.uri) << c.broker;
    }
}

}  // namespace
}  // namespace vorex::target
