/*
 * Runs the Kafka target against a mock cluster whose brokers can be taken down, brought back or
 * told to refuse messages. Without a queue directory, Save returns the outcome of the delivery
 * itself; with one, it stores the event and a background task sends it once a broker accepts it.
 * The tests read the topic back to check message keys, envelopes and order. Those with a queue
 * also collect reported errors in a log, which has to stay empty during an outage, and stop the
 * queue's tasks before their temporary directory goes away.
 */
#include "pkg/event/target/kafka.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/kafka_mock_cluster.h"
#include "pkg/event/target/target_test_support.h"
#include "testutil/loopback.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ErrorLog;
using testing::KafkaMockCluster;
using Refusing = testutil::RefusingAddr;

// The record carries the object name in escaped form, as real events do, while the tests expect
// message keys with the plain name. They therefore also check that the target unescapes it.
event::Event putEvent(const std::string& bucket, const std::string& object) {
    return testing::objectEvent(event::ObjectCreatedPut, bucket, QueryEscape(object));
}

// Brokers keep the order given, which the probing tests rely on. An address that doesn't parse
// marks the test failed and is left out. The topic has to match the one the tests create in the
// mock cluster.
KafkaArgs kafkaArgs(const std::vector<std::string>& brokers, const std::string& queueDir = "") {
    KafkaArgs a;
    a.Enable = true;
    for (const auto& b : brokers) {
        auto h = net::ParseHost(b);
        EXPECT_TRUE(h.ok()) << b;
        if (h.ok()) a.Brokers.push_back(*h);
    }
    a.Topic = "events";
    a.QueueDir = queueDir;
    return a;
}

KafkaOptions quickOptions() {
    KafkaOptions o;
    o.retryInterval = 50ms;
    o.dialTimeout = 2s;
    o.connectTimeout = 3s;
    o.deliveryTimeout = 3s;
    return o;
}

// Reads the event key from the envelope in the message's value, to compare it with the key of the
// message itself.
std::string keyOfValue(const testing::KafkaMessage& m) {
    return nlohmann::json::parse(m.value)["Key"];
}

// One reachable broker is enough, wherever it stands in the list; an empty list counts as
// unreachable.
TEST(KafkaArgs, PingBrokersTriesThemInOrder) {
    KafkaMockCluster mc;
    Refusing r1, r2;
    const std::string up = mc.Brokers().at(0);
    struct Case {
        std::string name;
        std::vector<std::string> brokers;
        bool want;
    };
    std::vector<Case> cases = {
        {"first down, second up", {r1.addr(), up}, true},
        {"only up", {up}, true},
        {"first up", {up, r1.addr()}, true},
        {"all down", {r1.addr(), r2.addr()}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(kafkaArgs(c.brokers).pingBrokers(2s), c.want) << c.name;
}

TEST(KafkaTarget, MessageKeyAndEnvelopeCarryTheEventKey) {
    KafkaMockCluster mc;
    mc.CreateTopic("events");
    Refusing down;
    // The first broker is down: the probe goes on to the second.
    auto t = NewKafkaTarget("1", kafkaArgs({down.addr(), mc.Brokers().at(0)}), nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "kafka"}));
    auto e = putEvent("a", "b");
    ASSERT_FALSE((*t)->Save(e));
    ASSERT_FALSE((*t)->Save(putEvent("photos", "2019/a b+c.jpg")));
    auto got = mc.Read("events", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, "a/b");
    // The envelope repeats the event's name and the bucket/object key, and carries the event as
    // its only record.
    EXPECT_EQ(got[0].value, event::MarshalLog(event::Log{e.EventName, "a/b", {e}}));
    // The slash inside the object name, the space and the plus sign all come back unchanged, so
    // the record's escaping has been undone exactly once.
    EXPECT_EQ(got[1].key, "photos/2019/a b+c.jpg");
    EXPECT_EQ(keyOfValue(got[1]), "photos/2019/a b+c.jpg");
    EXPECT_FALSE((*t)->Close());
    // A closed target sends nothing.
    EXPECT_EQ((*t)->Save(e), errTargetNotConnected);
}

TEST(KafkaTarget, BrokerErrorsComeBackAsTheyCame) {
    KafkaMockCluster mc;
    mc.CreateTopic("events");
    auto t = NewKafkaTarget("1", kafkaArgs({mc.Brokers().at(0)}), nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    // Without a queue a refused message comes back with its code.
    struct Case {
        rd_kafka_resp_err_t code;
        size_t failures;
    };
    // A single refusal per case is enough because the producer doesn't resend after these codes.
    // If it did, the second attempt would succeed and Save would return no error.
    for (auto c :
         {Case{RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, 1}, Case{RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE, 1}}) {
        mc.FailProduce(c.failures, c.code);
        Error err = (*t)->Save(putEvent("a", "b"));
        const auto* k = err.As<KafkaError>();
        // As gives null when the error is of another kind, so this has to stop the test before k
        // is used.
        ASSERT_NE(k, nullptr) << err.Message();
        EXPECT_EQ(k->Code, c.code) << err.Message();
    }
    // The next message goes through.
    Error next = (*t)->Save(putEvent("a", "c"));
    EXPECT_FALSE(next) << next.Message();
    EXPECT_EQ(mc.Read("events", 1).at(0).key, "a/c");
}

TEST(KafkaTarget, NoBrokerAtConstructionWithoutAQueueFails) {
    Refusing r1, r2;
    auto t = NewKafkaTarget("1", kafkaArgs({r1.addr(), r2.addr()}), nullptr, quickOptions());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.err(), errKafkaNoBrokers);
}

// Events queued while every broker is down arrive, oldest first, once they are back.
TEST(KafkaTarget, QueuedEventsWaitForTheBrokersAndArriveOldestFirst) {
    // The same outage is tried from two starting points: brokers that were never reachable, and
    // brokers lost after a successful delivery.
    for (bool downAtStart : {true, false}) {
        SCOPED_TRACE(downAtStart ? "down at construction" : "down after the first event");
        testutil::TempDir tmp;
        KafkaMockCluster mc(2);
        mc.CreateTopic("events");
        ErrorLog log;
        KafkaOptions opts = quickOptions();
        opts.logError = log.sink();
        auto done = std::make_shared<Signal>();
        // With a queue directory, construction succeeds although no broker answers; without one it
        // fails, as the test above shows.
        if (downAtStart) mc.SetDown();
        auto t = NewKafkaTarget("1", kafkaArgs(mc.Brokers(), tmp.path()), done, opts);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        std::vector<std::string> names = {"one", "two", "three"};
        if (!downAtStart) {
            ASSERT_FALSE((*t)->Save(putEvent("a", "first")));
            // Reading "first" back proves that it was delivered before the brokers go down, so it
            // can't be among the queued events.
            ASSERT_EQ(mc.Read("events", 1).size(), 1u);
            names.insert(names.begin(), "first");
            mc.SetDown();
        }
        std::vector<event::Event> queued;
        // In the second round names is first, one, two, three, and starting at 1 skips the event
        // already sent. Both rounds queue exactly three events, which is the file count checked
        // below.
        for (size_t i = downAtStart ? 0 : 1; i < names.size(); ++i) queued.push_back(putEvent("a", names[i]));
        testing::saveInOrder(**t, tmp / "vorex-kafka-1", queued);
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "vorex-kafka-1"), fs::directory_iterator()), 3);
        mc.SetUp();
        // Read returns messages from the start of the topic, so the second round expects four,
        // with "first" among them again.
        auto got = mc.Read("events", names.size());
        ASSERT_EQ(got.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(got[i].key, "a/" + names[i]) << i;
        // Unreachable brokers are waited for, not reported.
        EXPECT_TRUE(log.all().empty()) << log.first();
        testing::stopQueueTasks(*done, *t);
        EXPECT_FALSE((*t)->Close());
    }
}

TEST(KafkaTarget, LeaderNotAvailableKeepsTheEventQueued) {
    testutil::TempDir tmp;
    KafkaMockCluster mc;
    mc.CreateTopic("events");
    ErrorLog log;
    KafkaOptions opts = quickOptions();
    // Thirty refusals at least 100 ms apart last about 3 s, three times this bound. The 3 s of
    // quickOptions would be about as long as the refusals, and a send might never run out of time.
    opts.deliveryTimeout = 1s;
    opts.logError = log.sink();
    auto done = std::make_shared<Signal>();
    // The producer retries a missing leader at most every 100 ms, so 30 of
    // them outlast several delivery bounds: those sends fail, the event
    // stays queued without a report and goes out once a leader answers.
    EXPECT_EQ(kafkaLeaderNotAvailable, RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE);
    // The refusals are set up before the target exists, so the very first send already meets them.
    mc.FailProduce(30, RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE);
    auto t = NewKafkaTarget("1", kafkaArgs(mc.Brokers(), tmp.path()), done, opts);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    // Save succeeds although no leader answers, because with a queue it only has to store the
    // event.
    ASSERT_FALSE((*t)->Save(putEvent("a", "b")));
    auto got = mc.Read("events", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "a/b");
    EXPECT_TRUE(log.all().empty()) << log.first();
    testing::stopQueueTasks(*done, *t);
}

// There is no queue here, so the failed login surfaces as a construction error, the one text in
// which the password could show up.
TEST(KafkaTarget, SASLPasswordNeverReachesAnErrorText) {
    const std::string secret = "kafka-S3cret-pw";
    KafkaMockCluster mc;
    KafkaArgs a = kafkaArgs(mc.Brokers());
    a.SASL = {true, "alice", secret};
    // The mock brokers do not authenticate: the producer finds no broker.
    auto t = NewKafkaTarget("1", a, nullptr, quickOptions());
    ASSERT_FALSE(t.ok());
    // The error is the same fixed value as for brokers that are down, so nothing from the SASL
    // settings is worked into it.
    EXPECT_EQ(t.err(), errKafkaNoBrokers);
    EXPECT_EQ(t.err().Message().find(secret), std::string::npos) << t.err().Message();
}

}  // namespace
}  // namespace vorex::target
