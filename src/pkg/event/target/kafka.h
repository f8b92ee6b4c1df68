// The Kafka target: publishes each bucket event as one message (key: the
// event key; value: the delivery envelope {"EventName", "Key", "Records"})
// to a topic, waiting until all in-sync replicas have acknowledged it,
// directly or, with a queue directory, through the persistent event queue
// and its sender.
//
// The SASL password goes only to the client library; it never appears in an
// error text, and the library's own log lines are not passed on.
//
// Thread safety: KafkaArgs is a plain record. Save may run in several tasks
// at once; Send runs only in the target's sender task; Close once, last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "pkg/event/target/queue_store.h"
#include "pkg/event/target_list.h"
#include "pkg/net/host.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct KafkaTLS {
    bool Enable = false;
    bool SkipVerify = false;
    int ClientAuth = 0;  // a TLS client-authentication type
    static constexpr auto quickRecord() {
        return quick::Record<KafkaTLS>("KafkaTLS", quick::Field("Enable", "enable", &KafkaTLS::Enable),
                                       quick::Field("SkipVerify", "skipVerify", &KafkaTLS::SkipVerify),
                                       quick::Field("ClientAuth", "clientAuth", &KafkaTLS::ClientAuth));
    }
};

struct KafkaSASL {
    bool Enable = false;
    std::string User;
    std::string Password;
    static constexpr auto quickRecord() {
        return quick::Record<KafkaSASL>("KafkaSASL", quick::Field("Enable", "enable", &KafkaSASL::Enable),
                                        quick::Field("User", "username", &KafkaSASL::User),
                                        quick::Field("Password", "password", &KafkaSASL::Password));
    }
};

struct KafkaArgs {
    bool Enable = false;
    std::vector<net::Host> Brokers;
    std::string Topic;
    std::string QueueDir;
    uint64_t QueueLimit = 0;
    KafkaTLS TLS;
    KafkaSASL SASL;

    // In order: "no broker address found", each broker's host parse, the
    // queue directory and limit.
    Error Validate() const;
    // True when a broker accepts a TCP connection, trying them in list
    // order and stopping at the first; each attempt is bounded by `timeout`.
    bool pingBrokers(Duration timeout) const;

    static constexpr auto quickRecord() {
        return quick::Record<KafkaArgs>("KafkaArgs", quick::Field("Enable", "enable", &KafkaArgs::Enable),
                                        quick::Field("Brokers", "brokers", &KafkaArgs::Brokers),
                                        quick::Field("Topic", "topic", &KafkaArgs::Topic),
                                        quick::Field("QueueDir", "queueDir", &KafkaArgs::QueueDir),
                                        quick::Field("QueueLimit", "queueLimit", &KafkaArgs::QueueLimit),
                                        quick::Field("TLS", "tls", &KafkaArgs::TLS),
                                        quick::Field("SASL", "sasl", &KafkaArgs::SASL));
    }
};

// The producer could not reach any broker.
inline const Error errKafkaNoBrokers = Error::New("kafka: no broker is available");

// A failure reported by the Kafka client or a broker, with the protocol's
// error code (negative codes are the client's own conditions).
class KafkaError : public ErrorBase {
public:
    KafkaError(int code, std::string text) : Code(code), Text(std::move(text)) {}
    std::string Message() const override { return "kafka: " + Text; }
    const int Code;
    const std::string Text;
};

// The protocol's code for a partition without a leader.
inline constexpr int kafkaLeaderNotAvailable = 5;

// What the settings leave to the server: the queue tasks' clock and
// interval, the bounds of the network calls, and where the sender reports
// failures.
struct KafkaOptions {
    Clock* clock = &realClock();
    Duration retryInterval = std::chrono::seconds(3);
    // Each broker's TCP probe.
    Duration dialTimeout = std::chrono::seconds(5);
    // Making the producer: the first answer of a broker.
    Duration connectTimeout = std::chrono::seconds(10);
    // One message, from the send to its acknowledgement, retries included.
    Duration deliveryTimeout = std::chrono::seconds(30);
    std::function<void(const Error&)> logError;
};

class kafkaProducer;

class KafkaTarget final : public event::Target {
public:
    KafkaTarget(std::string id, KafkaArgs args, std::shared_ptr<kafkaProducer> producer,
                std::shared_ptr<Store> store, KafkaOptions opts);
    ~KafkaTarget() override;

    // Closes the producer (messages in flight are waited for, within the
    // delivery bound); success without one.
    Error Close() override;
    event::TargetID ID() const override { return id_; }
    // With a queue: Put. Without: the broker probe (none answers:
    // errTargetNotConnected), then the message; the producer's error as it came.
    Error Save(const event::Event& e) override;
    // The probe, the producer when there is none yet, Get (a missing entry
    // was delivered already: success), the message, Del. No broker, no
    // leader, or a message the brokers never took give errTargetNotConnected.
    Error Send(const std::string& key) override;

private:
    std::shared_ptr<kafkaProducer> currentProducer();
    Error send(kafkaProducer& p, const event::Event& e);

    const event::TargetID id_;
    const KafkaArgs args_;
    const std::shared_ptr<Store> store_;  // null without a queue directory
    const KafkaOptions opts_;
    std::mutex mu_;
    std::shared_ptr<kafkaProducer> producer_;  // guarded by mu_; null until a broker answered
};

// The target with identity (id, "kafka"). With a queue directory, opens the
// store "<QueueDir>/vorex-kafka-<id>" (its error fails the construction).
// Makes the producer: without a queue its failure fails the construction;
// with one, errKafkaNoBrokers leaves the target without a producer until a
// Send finds a broker. With a queue, starts the replay and sender tasks
// until `done` is raised.
Result<std::shared_ptr<KafkaTarget>> NewKafkaTarget(const std::string& id, const KafkaArgs& args,
                                                    std::shared_ptr<Signal> done, KafkaOptions opts = {});

}  // namespace vorex::target
