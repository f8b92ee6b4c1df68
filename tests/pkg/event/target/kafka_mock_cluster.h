// The Kafka client library's own mock cluster for tests: real brokers
// listening on loopback ports, with its API to take brokers down and to
// inject errors, and a real consumer that reads a topic back.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace vorex::target::testing {

struct KafkaMessage {
    std::string key, value;
};

class KafkaMockCluster {
public:
    explicit KafkaMockCluster(int brokers = 1) {
        char errstr[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
        rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
        if (!rk_) {
            rd_kafka_conf_destroy(conf);
            ADD_FAILURE() << "cannot make the mock cluster's handle: " << errstr;
            return;
        }
        mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
        if (!mc_) ADD_FAILURE() << "cannot start the mock cluster";
    }
    ~KafkaMockCluster() {
        if (mc_) rd_kafka_mock_cluster_destroy(mc_);
        if (rk_) rd_kafka_destroy(rk_);
    }
    KafkaMockCluster(const KafkaMockCluster&) = delete;
    KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

    // "host:port" of every broker, in broker id order.
    std::vector<std::string> Brokers() const {
        std::vector<std::string> out;
        if (!mc_) return out;
        std::stringstream ss(rd_kafka_mock_cluster_bootstraps(mc_));
        for (std::string b; std::getline(ss, b, ',');) out.push_back(b);
        return out;
    }
    std::string Bootstraps() const { return mc_ ? rd_kafka_mock_cluster_bootstraps(mc_) : ""; }

    void CreateTopic(const std::string& topic) {
        EXPECT_FALSE(rd_kafka_mock_topic_create(mc_, topic.c_str(), 1, 1));
    }
    // Every broker (-1) or one of them stops or starts taking connections.
    void SetDown(int32_t broker = -1) { EXPECT_FALSE(rd_kafka_mock_broker_set_down(mc_, broker)); }
    void SetUp(int32_t broker = -1) { EXPECT_FALSE(rd_kafka_mock_broker_set_up(mc_, broker)); }
    // The next `count` produce requests fail with `code`.
    void FailProduce(size_t count, rd_kafka_resp_err_t code) {
        std::vector<rd_kafka_resp_err_t> errs(count, code);
        // 0: the protocol's key of the produce request.
        rd_kafka_mock_push_request_errors_array(mc_, 0, errs.size(), errs.data());
    }

    // Reads partition 0 of `topic` from the start until `count` messages
    // arrived or `limit` passed.
    std::vector<KafkaMessage> Read(const std::string& topic, size_t count,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) const {
        std::vector<KafkaMessage> out;
        char errstr[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
        for (auto [k, v] :
             {std::pair{"bootstrap.servers", Bootstraps()}, std::pair{"group.id", std::string("vorex-test")},
              std::pair{"enable.auto.commit", std::string("false")}}) {
            rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr);
        }
        rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
        if (!c) {
            rd_kafka_conf_destroy(conf);
            ADD_FAILURE() << "cannot make the consumer: " << errstr;
            return out;
        }
        rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
        rd_kafka_assign(c, parts);
        rd_kafka_topic_partition_list_destroy(parts);
        auto until = std::chrono::steady_clock::now() + limit;
        while (out.size() < count && std::chrono::steady_clock::now() < until) {
            rd_kafka_message_t* m = rd_kafka_consumer_poll(c, 200);
            if (!m) continue;
            if (!m->err) {
                out.push_back({std::string(static_cast<const char*>(m->key), m->key_len),
                               std::string(static_cast<const char*>(m->payload), m->len)});
            }
            rd_kafka_message_destroy(m);
        }
        rd_kafka_consumer_close(c);
        rd_kafka_destroy(c);
        return out;
    }

private:
    rd_kafka_t* rk_ = nullptr;
    rd_kafka_mock_cluster_t* mc_ = nullptr;
};

}  // namespace vorex::target::testing
