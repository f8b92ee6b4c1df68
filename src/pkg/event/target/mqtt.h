// The settings of an MQTT target ("mqtt" entries of the notify section) and
// their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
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
            quick::Field("Broker", "broker", &MQTTArgs::Broker), quick::Field("Topic", "topic", &MQTTArgs::Topic),
            quick::Field("QoS", "qos", &MQTTArgs::QoS), quick::Field("User", "username", &MQTTArgs::User),
            quick::Field("Password", "password", &MQTTArgs::Password),
            quick::Field("MaxReconnectInterval", "reconnectInterval", &MQTTArgs::MaxReconnectInterval),
            quick::Field("KeepAlive", "keepAliveInterval", &MQTTArgs::KeepAlive),
            quick::Field("QueueDir", "queueDir", &MQTTArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &MQTTArgs::QueueLimit));
    }
};

}  // namespace vorex::target
