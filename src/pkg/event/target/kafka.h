// The settings of a Kafka target ("kafka" entries of the notify section) and
// their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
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

    static constexpr auto quickRecord() {
        return quick::Record<KafkaArgs>(
            "KafkaArgs", quick::Field("Enable", "enable", &KafkaArgs::Enable),
            quick::Field("Brokers", "brokers", &KafkaArgs::Brokers), quick::Field("Topic", "topic", &KafkaArgs::Topic),
            quick::Field("QueueDir", "queueDir", &KafkaArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &KafkaArgs::QueueLimit),
            quick::Field("TLS", "tls", &KafkaArgs::TLS), quick::Field("SASL", "sasl", &KafkaArgs::SASL));
    }
};

}  // namespace vorex::target
