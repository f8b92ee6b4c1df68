// The notification kinds of the configuration in their fixed order, with the
// label each one's error texts carry, for the walks over the notify section
// (validation, building the targets, testing them).
//
// Thread safety: constants and a stateless walk.
#pragma once

#include <string_view>
#include <tuple>

#include "cmd/config/server_config.h"

namespace vorex {

template <class Args>
struct notifyKind {
    std::string_view name;   // the section key and target kind: "postgresql"
    std::string_view label;  // in error texts: "postgreSQL"
    std::map<std::string, Args> notifier::*entries;
};

inline constexpr auto notifyKinds = std::make_tuple(
    notifyKind<target::AMQPArgs>{"amqp", "amqp", &notifier::AMQP},
    notifyKind<target::ElasticsearchArgs>{"elasticsearch", "elasticsearch", &notifier::Elasticsearch},
    notifyKind<target::KafkaArgs>{"kafka", "kafka", &notifier::Kafka},
    notifyKind<target::MQTTArgs>{"mqtt", "mqtt", &notifier::MQTT},
    notifyKind<target::MySQLArgs>{"mysql", "mysql", &notifier::MySQL},
    notifyKind<target::NATSArgs>{"nats", "nats", &notifier::NATS},
    notifyKind<target::NSQArgs>{"nsq", "nsq", &notifier::NSQ},
    notifyKind<target::PostgreSQLArgs>{"postgresql", "postgreSQL", &notifier::PostgreSQL},
    notifyKind<target::RedisArgs>{"redis", "redis", &notifier::Redis},
    notifyKind<target::WebhookArgs>{"webhook", "webhook", &notifier::Webhook});

// Calls f(kind, entries) for each kind in order until f returns an error,
// which is returned.
template <class F>
Error forEachNotifyKind(const notifier& n, F&& f) {
    Error err;
    std::apply([&](const auto&... kind) { ((err = err ? err : f(kind, n.*(kind.entries))), ...); }, notifyKinds);
    return err;
}

}  // namespace vorex
