// Making a configuration record effective: the failures of its two steps
// (serverConfigV33::loadFromEnvs and loadToCachedConfigs, which start-up
// treats as fatal), and the notification targets of its "notify" section.
//
// Targets are made by their kind's constructor, which the notification
// system registers in `notificationTargetMakers`. A kind without a
// registered constructor is not built into this server: building its
// enabled entries fails with "<kind> target is not available in this build",
// so a test of a configuration never reports such a target as working.
//
// Thread safety: the makers are a snapshot read without a lock; the
// functions touch only the record they are given and the targets they make.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/config/server_config.h"
#include "cmd/util/server_values.h"
#include "pkg/event/target_list.h"
#include "pkg/iam/validator/validators.h"

namespace vorex {

// A failure of applying a configuration that ends start-up: the fatal
// message ("Unable to setup the KMS", "Unable to populate public key from
// JWKS URL") and the cause, whose text is the error's text.
class configFatalError : public ErrorBase {
public:
    configFatalError(std::string intro_, Error cause_) : intro(std::move(intro_)), cause(std::move(cause_)) {}
    std::string Message() const override { return cause.Message(); }
    std::string intro;
    Error cause;
};

// The identity-token validators of the applied configuration; null until a
// configuration is first applied (after the server has begun to answer).
// Replaced whole by loadToCachedConfigs.
extern std::atomic<std::shared_ptr<validator::Validators>> tokenValidators;

// A new registry: empty without an "openid" key-set URL, else holding one
// JWT validator with that URL and the keys the record's reading fetched.
std::shared_ptr<validator::Validators> getAuthValidators(const serverConfigV33& cfg);

// Ends the process with the fatal message when `err` is a failure of
// applying a configuration (any other error is shown under its own text).
void fatalIfConfigApplyFailed(const Error& err);

// One constructor per target kind: the entry's identifier, its settings, and
// the stop signal of the targets' background work (may be null). The
// settings' trusted roots are filled in by the caller where the kind takes them.
template <class Args>
using targetMaker = std::function<Result<std::shared_ptr<event::Target>>(
    const std::string& id, const Args& args, const std::shared_ptr<Signal>& serviceDone)>;

struct notificationTargetMakers {
    targetMaker<target::AMQPArgs> amqp;
    targetMaker<target::ElasticsearchArgs> elasticsearch;
    targetMaker<target::KafkaArgs> kafka;
    targetMaker<target::MQTTArgs> mqtt;
    targetMaker<target::MySQLArgs> mysql;
    targetMaker<target::NATSArgs> nats;
    targetMaker<target::NSQArgs> nsq;
    targetMaker<target::PostgreSQLArgs> postgresql;
    targetMaker<target::RedisArgs> redis;
    targetMaker<target::WebhookArgs> webhook;
};

// The constructors built into this server; every slot empty until the
// notification system registers its kinds.
extern Snapshot<notificationTargetMakers> targetMakers;

// The error for an enabled entry of a kind without a constructor.
Error errTargetKindNotAvailable(std::string_view kind);

// A new list holding a target for every enabled entry of `cfg` (null: an
// empty list). An entry whose target cannot be made, or whose identity is
// already in the list, is logged and left out. MQTT and webhook settings get
// the server's trusted roots (`rootCAPool`).
std::shared_ptr<event::TargetList> getNotificationTargets(const serverConfigV33* cfg,
                                                          const std::shared_ptr<Signal>& serviceDone = nullptr);
std::shared_ptr<event::TargetList> getNotificationTargets(const serverConfigV33* cfg,
                                                          const notificationTargetMakers& makers,
                                                          const std::shared_ptr<Signal>& serviceDone);

// serverConfigV33::TestNotificationTargets with the given constructors.
Error testNotificationTargets(const serverConfigV33& cfg, const notificationTargetMakers& makers,
                              const std::shared_ptr<Signal>& serviceDone = nullptr);

}  // namespace vorex
