// The settings of an AMQP target, as the "amqp" entries of the
// configuration's notify section hold them, and their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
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
        return quick::Record<AMQPArgs>(
            "AMQPArgs", quick::Field("Enable", "enable", &AMQPArgs::Enable),
            quick::Field("URL", "url", &AMQPArgs::URL), quick::Field("Exchange", "exchange", &AMQPArgs::Exchange),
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

}  // namespace vorex::target
