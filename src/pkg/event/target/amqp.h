// The AMQP target: publishes each bucket event as one message (the delivery
// envelope as JSON) to an exchange of an AMQP 0-9-1 broker, declaring the
// exchange on a channel of its own before every publish. No queue: an event
// that cannot be published is lost. A closed connection is replaced by the
// next event, once.
//
// The settings of an AMQP target, as the "amqp" entries of the
// configuration's notify section hold them, and their check.
//
// Thread safety: AMQPArgs is a plain record. AMQPTarget's Save may run in
// several tasks at once: the client library's connection serves one caller
// at a time, so the events of one target are published one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/event/target_list.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct AMQPArgs {
    bool Enable = false;
    net::URL URL;  // the broker as an AMQP URI
    std::string Exchange;
    std::string RoutingKey;
    std::string ExchangeType;
    uint8_t DeliveryMode = 0;
    bool Mandatory = false;
    bool Immediate = false;
    bool Durable = false;
    bool Internal = false;
    bool NoWait = false;
    bool AutoDeleted = false;

    // Nothing for a disabled entry; otherwise the text form of URL must be an
    // AMQP URI (parseAMQPURI's error).
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<AMQPArgs>("AMQPArgs", quick::Field("Enable", "enable", &AMQPArgs::Enable),
                                       quick::Field("URL", "url", &AMQPArgs::URL),
                                       quick::Field("Exchange", "exchange", &AMQPArgs::Exchange),
                                       quick::Field("RoutingKey", "routingKey", &AMQPArgs::RoutingKey),
                                       quick::Field("ExchangeType", "exchangeType", &AMQPArgs::ExchangeType),
                                       quick::Field("DeliveryMode", "deliveryMode", &AMQPArgs::DeliveryMode),
                                       quick::Field("Mandatory", "mandatory", &AMQPArgs::Mandatory),
                                       quick::Field("Immediate", "immediate", &AMQPArgs::Immediate),
                                       quick::Field("Durable", "durable", &AMQPArgs::Durable),
                                       quick::Field("Internal", "internal", &AMQPArgs::Internal),
                                       quick::Field("NoWait", "noWait", &AMQPArgs::NoWait),
                                       quick::Field("AutoDeleted", "autoDeleted", &AMQPArgs::AutoDeleted));
    }
};

// Accepts "amqp://" or "amqps://" URIs with an optional user and password,
// host, port (1 to 65535) and virtual host. The error texts never repeat the
// URI, which may carry a password.
Error parseAMQPURI(std::string_view uri);

// What the settings leave to the server: the connection attempts of the
// construction and the bound of every exchange with the broker.
struct AMQPOptions {
    Clock* clock = &realClock();
    int connectAttempts = 5;
    Duration retryInterval = std::chrono::seconds(2);
    // Connecting, the handshake, and each answer of the broker.
    Duration timeout = std::chrono::seconds(10);
};

class amqpConnection;

class AMQPTarget final : public event::Target {
public:
    AMQPTarget(std::string id, AMQPArgs args, AMQPOptions opts, std::unique_ptr<amqpConnection> conn);
    ~AMQPTarget() override;

    // Always succeeds; the connection stays open until the target goes.
    Error Close() override { return {}; }
    event::TargetID ID() const override { return id_; }
    // Declares the exchange and publishes the event on a new channel.
    Error Save(const event::Event& e) override;
    // No queue: nothing to send.
    Error Send(const std::string& /*key*/) override { return {}; }

private:
    Error channel();
    Error send(const event::Event& e);

    const event::TargetID id_;
    const AMQPArgs args_;
    const AMQPOptions opts_;
    // Guards conn_ and every use of it: the library's connection is not
    // safe to share between threads.
    std::mutex connMutex_;
    std::unique_ptr<amqpConnection> conn_;
};

// Connects to the broker (opts.connectAttempts tries, opts.retryInterval
// apart; the last failure is the error) and makes the target (id, "amqp").
// The error texts never show the URL's password.
Result<std::shared_ptr<AMQPTarget>> NewAMQPTarget(const std::string& id, const AMQPArgs& args,
                                                  AMQPOptions opts = {});

}  // namespace vorex::target
