#include "pkg/event/target/amqp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "base/http/conn.h"
#include "rabbitmq_server.h"

namespace vorex::target {
namespace {

using namespace std::chrono_literals;
using testing::AMQPClient;
using testing::sharedRabbitMQ;

event::Event amqpEvent(const std::string& escapedKey) {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventName = event::ObjectCreatedPut;
    e.S3.Bucket.Name = "photos";
    e.S3.Object.Key = escapedKey;
    e.S3.Object.Sequencer = "1";
    return e;
}

AMQPArgs amqpArgs(const std::string& url, const std::string& exchange, const std::string& type) {
    AMQPArgs a;
    a.Enable = true;
    auto u = net::ParseURL(url);
    EXPECT_TRUE(u.ok()) << url;
    if (u.ok()) a.URL = *u;
    a.Exchange = exchange;
    a.ExchangeType = type;
    a.RoutingKey = "bucket-events";
    a.DeliveryMode = 1;
    return a;
}

TEST(AMQPTarget, PublishesTheEnvelopeWithItsDeliveryMode) {
    auto& broker = sharedRabbitMQ();
    ASSERT_TRUE(broker.ok());
    struct Case {
        std::string exchange, type;
        uint8_t mode;
        bool durable;
    };
    for (const Case& c :
         {Case{"events-direct", "direct", 1, false}, Case{"events-persistent", "direct", 2, true},
          Case{"events-fanout", "fanout", 2, false}, Case{"events-topic", "topic", 1, true}}) {
        SCOPED_TRACE(c.exchange);
        AMQPArgs args = amqpArgs(broker.URL(), c.exchange, c.type);
        args.DeliveryMode = c.mode;
        args.Durable = c.durable;
        auto t = NewAMQPTarget("1", args);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "amqp"}));

        // The first event declares the exchange; the consumer binds after it.
        ASSERT_FALSE((*t)->Save(amqpEvent("warm-up")));
        AMQPClient consumer(broker.Port());
        ASSERT_TRUE(consumer.ok());
        std::string queue = consumer.BindQueue(c.exchange, "bucket-events");
        ASSERT_FALSE(queue.empty());
        ASSERT_FALSE((*t)->Save(amqpEvent("2024%2Fa+b%26c.jpg")));

        auto m = consumer.Get(queue);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->contentType, "application/json");
        EXPECT_EQ(m->deliveryMode, c.mode);
        // No property but the content type and the delivery mode.
        EXPECT_EQ(m->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
        auto j = nlohmann::json::parse(m->body);
        EXPECT_EQ(j["EventName"], "s3:ObjectCreated:Put");
        EXPECT_EQ(j["Key"], "photos/2024/a b&c.jpg");
        ASSERT_EQ(j["Records"].size(), 1u);
        EXPECT_EQ(j["Records"][0]["s3"]["object"]["key"], "2024%2Fa+b%26c.jpg");
        EXPECT_FALSE(consumer.Get(queue, 1s).has_value()) << "one message per event";
        EXPECT_FALSE((*t)->Close());
    }
}

TEST(AMQPTarget, ClashingExchangeFailsTheEventAndTheNextOneStillRuns) {
    auto& broker = sharedRabbitMQ();
    ASSERT_TRUE(broker.ok());
    AMQPClient consumer(broker.Port());
    ASSERT_TRUE(consumer.ok());
    ASSERT_TRUE(consumer.DeclareExchange("clash", "fanout", true));
    std::string queue = consumer.BindQueue("clash", "");
    ASSERT_FALSE(queue.empty());

    struct Case {
        std::string name, type;
        bool durable;
    };
    for (const Case& c : {Case{"other kind", "direct", true}, Case{"other flags", "fanout", false}}) {
        SCOPED_TRACE(c.name);
        AMQPArgs args = amqpArgs(broker.URL(), "clash", c.type);
        args.Durable = c.durable;
        auto t = NewAMQPTarget("1", args);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        for (int i = 0; i < 2; ++i) {
            Error err = (*t)->Save(amqpEvent("a.jpg"));
            ASSERT_TRUE(err);
            EXPECT_NE(err.Message().find("406"), std::string::npos) << err.Message();
        }
    }
    EXPECT_FALSE(consumer.Get(queue, 2s).has_value()) << "nothing may be published";

    // The matching declaration publishes.
    AMQPArgs args = amqpArgs(broker.URL(), "clash", "fanout");
    args.Durable = true;
    auto t = NewAMQPTarget("1", args);
    ASSERT_TRUE(t.ok());
    ASSERT_FALSE((*t)->Save(amqpEvent("a.jpg")));
    EXPECT_TRUE(consumer.Get(queue).has_value());
}

TEST(AMQPTarget, KeyThatDoesNotUnescapeFailsOnlyItsEvent) {
    auto& broker = sharedRabbitMQ();
    ASSERT_TRUE(broker.ok());
    auto t = NewAMQPTarget("1", amqpArgs(broker.URL(), "unescape", "direct"));
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_TRUE((*t)->Save(amqpEvent("bad%zzkey")));
    EXPECT_FALSE((*t)->Save(amqpEvent("good")));
}

TEST(AMQPTarget, BrokerRestartBetweenTwoEvents) {
    auto& broker = sharedRabbitMQ();
    ASSERT_TRUE(broker.ok());
    AMQPArgs args = amqpArgs(broker.URL(), "restart", "direct");
    args.Durable = true;
    auto t = NewAMQPTarget("1", args);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(amqpEvent("before")));

    broker.Stop();
    ASSERT_TRUE(broker.Start());
    AMQPClient consumer(broker.Port());
    ASSERT_TRUE(consumer.ok());
    std::string queue = consumer.BindQueue("restart", "bucket-events");
    ASSERT_FALSE(queue.empty());
    ASSERT_FALSE((*t)->Save(amqpEvent("after"))) << "the event opens a new connection";
    auto m = consumer.Get(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(nlohmann::json::parse(m->body)["Key"], "photos/after");
}

// A listener that takes every connection and closes it at once: each
// connection attempt of the target fails its handshake and is counted.
class ClosingListener {
public:
    ClosingListener() {
        auto fd = http::ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(fd.ok());
        fd_ = *fd;
        addr_ = http::SocketLocalAddr(fd_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                ::close(c);
            }
        });
    }
    ~ClosingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    const std::string& addr() const { return addr_; }
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    std::string addr_;
    std::thread thread_;
};

TEST(AMQPTarget, ConstructionTriesFiveTimesThenFails) {
    ClosingListener broker;
    AMQPOptions opts;
    opts.retryInterval = 10ms;
    auto t = NewAMQPTarget("1", amqpArgs("amqp://alice:s3cret@" + broker.addr() + "/", "x", "direct"), opts);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(broker.accepted.load(), 5);
    EXPECT_EQ(t.err().Message().find("s3cret"), std::string::npos) << t.err().Message();

    // Nothing listening at all: the refused connection is the error.
    std::string addr = broker.addr();
    auto fd = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    std::string refused = http::SocketLocalAddr(*fd);
    ::close(*fd);
    auto r = NewAMQPTarget("1", amqpArgs("amqp://" + refused + "/", "x", "direct"), opts);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Message().find(refused), std::string::npos) << r.err().Message();
}

}  // namespace
}  // namespace vorex::target
