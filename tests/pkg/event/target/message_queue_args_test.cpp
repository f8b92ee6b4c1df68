/*
 * Table-driven check of the Validate methods of the MQTT, NATS and NSQ settings. The loop builds a
 * valid, enabled trio afresh for each case, lets the case's function spoil some of it, and
 * compares the three error texts with the expected ones. It then switches all three off and
 * expects them to pass with the same bad values. Since the three are checked together, a case also
 * shows that a change to one leaves the others' results alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pkg/event/target/mqtt.h"
#include "pkg/event/target/nats.h"
#include "pkg/event/target/nsq.h"

namespace vorex::target {
namespace {

using namespace std::chrono_literals;

struct ArgsCase {
    std::string name;
    // Runs after the valid defaults are filled in, so a case sets only the fields it is about.
    std::function<void(MQTTArgs&, NATSArgs&, NSQArgs&)> set;
    std::string mqtt, nats, nsq;  // the three checks' errors; "" when valid
};

TEST(MessageQueueArgs, EdgeCasesOfTheChecks) {
    // ASSERT_TRUE returns only from this lambda, not from the test: after a parse failure the case
    // goes on with the old Broker.
    auto broker = [](MQTTArgs& m, const std::string& s) {
        auto u = net::ParseURL(s);
        ASSERT_TRUE(u.ok()) << s;
        m.Broker = *u;
    };
    // It returns a value, so ASSERT cannot be used here; a failed parse is reported and yields an
    // empty Host.
    auto address = [](const std::string& s) {
        auto h = net::ParseHost(s);
        EXPECT_TRUE(h.ok()) << s;
        return h.ok() ? *h : net::Host{};
    };
    const std::vector<ArgsCase> cases = {
        {"valid", [](MQTTArgs&, NATSArgs&, NSQArgs&) {}, "", "", ""},
        {"qos 0 without a queue", [](MQTTArgs& m, NATSArgs&, NSQArgs&) { m.QoS = 0; }, "", "", ""},
        {"qos 0 with a queue",
         [](MQTTArgs& m, NATSArgs&, NSQArgs&) {
             m.QoS = 0;
             m.QueueDir = "/q";
         },
         "qos should be set to 1 or 2 if queueDir is set", "", ""},
        {"relative queue before qos",
         [](MQTTArgs& m, NATSArgs&, NSQArgs&) {
             // Both values are bad: a relative path, and QoS 0 with a queue. The expected text
             // shows that the path is checked first.
             m.QoS = 0;
             m.QueueDir = "q";
         },
         "queueDir path should be absolute", "", ""},
        {"queue limit", [](MQTTArgs& m, NATSArgs&, NSQArgs&) { m.QueueLimit = 10001; },
         "queueLimit should not exceed 10000", "", ""},
        {"mqtt scheme", [&](MQTTArgs& m, NATSArgs&, NSQArgs&) { broker(m, "mqtt://b:1883"); },
         "unknown protocol in broker address", "", ""},
        {"no broker", [](MQTTArgs& m, NATSArgs&, NSQArgs&) { m.Broker = net::URL{}; },
         "unknown protocol in broker address", "", ""},
        {"streaming without cluster id", [](MQTTArgs&, NATSArgs& n, NSQArgs&) { n.Streaming.Enable = true; },
         "", "empty cluster id", ""},
        {"cluster id left empty with streaming off",
         [](MQTTArgs&, NATSArgs& n, NSQArgs&) {
             n.Streaming.Enable = false;
             n.Streaming.ClusterID = "";
         },
         "", "", ""},
        {"empty subject", [](MQTTArgs&, NATSArgs& n, NSQArgs&) { n.Subject = ""; }, "", "empty subject", ""},
        {"empty address first",
         [](MQTTArgs&, NATSArgs& n, NSQArgs& q) {
             // Address and name are both empty for NATS and NSQ; only the address error is
             // expected, which pins the order of the checks.
             n.Address = net::Host{};
             n.Subject = "";
             q.NSQDAddress = net::Host{};
             q.Topic = "";
         },
         "", "empty address", "empty nsqdAddress"},
        {"empty topic", [](MQTTArgs&, NATSArgs&, NSQArgs& q) { q.Topic = ""; }, "", "", "empty topic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MQTTArgs m;
        m.Enable = true;
        broker(m, "tcp://b:1883");
        m.QoS = 1;
        NATSArgs n;
        n.Enable = true;
        n.Address = address("natshost:4222");
        n.Subject = "events";
        NSQArgs q;
        q.Enable = true;
        q.NSQDAddress = address("nsqd:4150");
        q.Topic = "events";
        c.set(m, n, q);
        EXPECT_EQ(m.Validate().Message(), c.mqtt);
        EXPECT_EQ(n.Validate().Message(), c.nats);
        EXPECT_EQ(q.Validate().Message(), c.nsq);
        // A disabled entry passes whatever it holds.
        m.Enable = n.Enable = q.Enable = false;
        // An error converts to true, so EXPECT_FALSE means that validation passed.
        EXPECT_FALSE(m.Validate());
        EXPECT_FALSE(n.Validate());
        EXPECT_FALSE(q.Validate());
    }
}

}  // namespace
}  // namespace vorex::target
