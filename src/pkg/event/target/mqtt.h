// The MQTT target: publishes each bucket event (the delivery envelope as
// JSON) to a topic of an MQTT broker and waits until the client reports the
// publish complete at the configured quality of service; directly or, with
// a queue directory, through the persistent event queue and its sender.
//
// The client keeps its connection: a lost one is reconnected in the
// background with waits doubling from 1 s up to the settings' longest wait.
// With a queue, a first connection that fails is tried again every 5 s.
//
// The settings of an MQTT target ("mqtt" entries of the notify section) and
// their check.
//
// Thread safety: MQTTArgs is a plain record. MQTTTarget's Save may run in
// several tasks at once; Send runs only in the target's sender task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "pkg/event/target/queue_store.h"
#include "pkg/event/target_list.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct MQTTArgs {
    bool Enable = false;
    net::URL Broker;
    std::string Topic;
    uint8_t QoS = 0;
    std::string User;
    std::string Password;
    Duration MaxReconnectInterval{};
    Duration KeepAlive{};
    // Trusted roots (PEM) for TLS brokers; set by the caller, never stored.
    std::string RootCAs;
    std::string QueueDir;
    uint64_t QueueLimit = 0;

    // In order: the broker URL's parse, "unknown protocol in broker address",
    // the queue directory, "qos should be set to 1 or 2 if queueDir is set",
    // the queue limit.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<MQTTArgs>(
            "MQTTArgs", quick::Field("Enable", "enable", &MQTTArgs::Enable),
            quick::Field("Broker", "broker", &MQTTArgs::Broker),
            quick::Field("Topic", "topic", &MQTTArgs::Topic), quick::Field("QoS", "qos", &MQTTArgs::QoS),
            quick::Field("User", "username", &MQTTArgs::User),
            quick::Field("Password", "password", &MQTTArgs::Password),
            quick::Field("MaxReconnectInterval", "reconnectInterval", &MQTTArgs::MaxReconnectInterval),
            quick::Field("KeepAlive", "keepAliveInterval", &MQTTArgs::KeepAlive),
            quick::Field("QueueDir", "queueDir", &MQTTArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &MQTTArgs::QueueLimit));
    }
};

// What the settings leave to the server: the clock and intervals of the
// queue's tasks and of the first connection, and the bounds of the calls.
struct MQTTOptions {
    Clock* clock = &realClock();
    // The queue's replay and sender pause.
    Duration retryInterval = std::chrono::seconds(3);
    // Between first connection attempts of a target with a queue.
    Duration connectRetryInterval = std::chrono::seconds(5);
    // Longest wait for the client to report a publish complete.
    Duration publishTimeout = std::chrono::seconds(30);
    std::function<void(const Error&)> logError;
};

class mqttClient;

class MQTTTarget final : public event::Target {
public:
    MQTTTarget(std::string id, MQTTArgs args, std::shared_ptr<Store> store,
               std::unique_ptr<mqttClient> client, MQTTOptions opts);
    ~MQTTTarget() override;

    // Always succeeds; the client stays connected until the target goes.
    Error Close() override { return {}; }
    event::TargetID ID() const override { return id_; }
    // With a queue: Put. Without: errTargetNotConnected while the client is
    // not connected, else the publish.
    Error Save(const event::Event& e) override;
    // errTargetNotConnected while not connected; Get (a missing entry was
    // delivered already: success), publish, Del.
    Error Send(const std::string& key) override;

private:
    Error send(const event::Event& e);

    const event::TargetID id_;
    const MQTTArgs args_;
    const std::shared_ptr<Store> store_;  // null without a queue directory
    const MQTTOptions opts_;
    const std::unique_ptr<mqttClient> client_;
};

// The client's broker address for `broker`: the schemes "tls" and "tcps"
// are the client's "ssl"; ws and wss keep their path.
std::string mqttServerURI(const net::URL& broker);

// The target (id, "mqtt"). With a queue directory: opens the store
// "<QueueDir>/vorex-mqtt-<id>" (its error fails the construction), connects
// in the background, and starts the replay and sender tasks until `done` is
// raised. Without: the first connection's failure is the error.
Result<std::shared_ptr<MQTTTarget>> NewMQTTTarget(const std::string& id, const MQTTArgs& args,
                                                  std::shared_ptr<Signal> done, MQTTOptions opts = {});

}  // namespace vorex::target
