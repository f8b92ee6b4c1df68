// serverConfigV33: the server's configuration record, version "33", with
// its defaults, accessors, validation and comparison.
//
// The record is a quick record: one field table per section says the JSON
// member names and order, and every generic operation (encoding, decoding,
// deep comparison) walks those tables. Sections that check themselves while
// decoded do so as their own types say (cache, storage classes' text form,
// on/off flag, key-set and policy-agent settings).
//
// The record holds credentials and target passwords: neither it nor its text
// is ever logged, and no error made here repeats a secret.
//
// Thread safety: a record has no lock. Records under construction belong to
// their maker; the published record (config_load.h) is replaced whole and
// read without a lock. The getters read process-wide settings, which are
// safe to read from any task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/config/cache_config.h"
#include "cmd/config/config_codecs.h"
#include "cmd/config/storage_class.h"
#include "cmd/crypto/kms.h"
#include "cmd/util/bool_flag.h"
#include "pkg/auth/credentials.h"
#include "pkg/event/target/amqp.h"
#include "pkg/event/target/elasticsearch.h"
#include "pkg/event/target/kafka.h"
#include "pkg/event/target/mqtt.h"
#include "pkg/event/target/mysql.h"
#include "pkg/event/target/nats.h"
#include "pkg/event/target/nsq.h"
#include "pkg/event/target/postgresql.h"
#include "pkg/event/target/redis.h"
#include "pkg/event/target/webhook.h"
#include "pkg/iam/validator/jwks.h"
#include "pkg/quick/config.h"
#include "pkg/quick/record.h"

namespace vorex {

inline constexpr std::string_view serverConfigVersion = "33";

// The notification targets by kind, each a map from the target identifier
// ("1") to that kind's settings.
struct notifier {
    std::map<std::string, target::AMQPArgs> AMQP;
    std::map<std::string, target::ElasticsearchArgs> Elasticsearch;
    std::map<std::string, target::KafkaArgs> Kafka;
    std::map<std::string, target::MQTTArgs> MQTT;
    std::map<std::string, target::MySQLArgs> MySQL;
    std::map<std::string, target::NATSArgs> NATS;
    std::map<std::string, target::NSQArgs> NSQ;
    std::map<std::string, target::PostgreSQLArgs> PostgreSQL;
    std::map<std::string, target::RedisArgs> Redis;
    std::map<std::string, target::WebhookArgs> Webhook;

    static constexpr auto quickRecord() {
        return quick::Record<notifier>(
            "notifier", quick::Field("AMQP", "amqp", &notifier::AMQP),
            quick::Field("Elasticsearch", "elasticsearch", &notifier::Elasticsearch),
            quick::Field("Kafka", "kafka", &notifier::Kafka), quick::Field("MQTT", "mqtt", &notifier::MQTT),
            quick::Field("MySQL", "mysql", &notifier::MySQL), quick::Field("NATS", "nats", &notifier::NATS),
            quick::Field("NSQ", "nsq", &notifier::NSQ), quick::Field("PostgreSQL", "postgresql", &notifier::PostgreSQL),
            quick::Field("Redis", "redis", &notifier::Redis), quick::Field("Webhook", "webhook", &notifier::Webhook));
    }
};

struct loggerConsole {
    bool Enabled = false;
    static constexpr auto quickRecord() {
        return quick::Record<loggerConsole>("loggerConsole", quick::Field("Enabled", "enabled", &loggerConsole::Enabled));
    }
};

struct loggerHTTP {
    bool Enabled = false;
    std::string Endpoint;  // a URL
    static constexpr auto quickRecord() {
        return quick::Record<loggerHTTP>("loggerHTTP", quick::Field("Enabled", "enabled", &loggerHTTP::Enabled),
                                         quick::Field("Endpoint", "endpoint", &loggerHTTP::Endpoint));
    }
};

struct loggerConfig {
    loggerConsole Console;
    std::map<std::string, loggerHTTP> HTTP;
    static constexpr auto quickRecord() {
        return quick::Record<loggerConfig>("loggerConfig", quick::Field("Console", "console", &loggerConfig::Console),
                                           quick::Field("HTTP", "http", &loggerConfig::HTTP));
    }
};

// The example endpoint of the default HTTP logger entry.
inline constexpr std::string_view loggerHTTPExampleEndpoint = "https://username:password@example.com/api";

struct compressionConfig {
    bool Enabled = false;
    std::vector<std::string> Extensions;
    std::vector<std::string> MimeTypes;
    static constexpr auto quickRecord() {
        return quick::Record<compressionConfig>(
            "compressionConfig", quick::Field("Enabled", "enabled", &compressionConfig::Enabled),
            quick::Field("Extensions", "extensions", &compressionConfig::Extensions),
            quick::Field("MimeTypes", "mime-types", &compressionConfig::MimeTypes));
    }
};

struct openIDConfig {
    validator::JWKSArgs JWKS;
    static constexpr auto quickRecord() {
        return quick::Record<openIDConfig>("openIDConfig", quick::Field("JWKS", "jwks", &openIDConfig::JWKS));
    }
};

struct policyConfig {
    OpaArgs OPA;
    static constexpr auto quickRecord() {
        return quick::Record<policyConfig>("policyConfig", quick::Field("OPA", "opa", &policyConfig::OPA));
    }
};

// Environment lookup: the value of a variable, or none when unset. Null: the
// process environment.
using configEnv = std::function<std::optional<std::string>(std::string_view)>;

struct serverConfigV33 {
    // The versioned-configuration handle of its owner; never written or read.
    std::shared_ptr<quick::Config> Config;

    std::string Version;
    auth::Credentials Credential;
    std::string Region;
    BoolFlag Worm;
    storageClassConfig StorageClass;
    CacheConfig Cache;
    crypto::KMSConfig KMS;
    notifier Notify;
    loggerConfig Logger;
    compressionConfig Compression;
    openIDConfig OpenID;
    policyConfig Policy;

    static constexpr auto quickRecord() {
        return quick::Record<serverConfigV33>(
            "serverConfigV33", quick::Field("Version", "version", &serverConfigV33::Version),
            quick::Field("Credential", "credential", &serverConfigV33::Credential),
            quick::Field("Region", "region", &serverConfigV33::Region),
            quick::Field("Worm", "worm", &serverConfigV33::Worm),
            quick::Field("StorageClass", "storageclass", &serverConfigV33::StorageClass),
            quick::Field("Cache", "cache", &serverConfigV33::Cache), quick::Field("KMS", "kms", &serverConfigV33::KMS),
            quick::Field("Notify", "notify", &serverConfigV33::Notify),
            quick::Field("Logger", "logger", &serverConfigV33::Logger),
            quick::Field("Compression", "compress", &serverConfigV33::Compression),
            quick::Field("OpenID", "openid", &serverConfigV33::OpenID),
            quick::Field("Policy", "policy", &serverConfigV33::Policy));
    }

    std::string GetVersion() const { return Version; }
    void SetRegion(std::string region) { Region = std::move(region); }
    // serverRegion when it came from the environment, else the record's.
    std::string GetRegion() const;
    // The record's credential becomes `cred` (its previous one is returned);
    // ownerCredential follows only when both it and `cred` are valid.
    auth::Credentials SetCredential(const auth::Credentials& cred);
    // ownerCredential when valid, else the record's credential.
    auth::Credentials GetCredential() const;
    void SetWorm(bool on) { Worm.On = on; }
    // wormEnabled when it came from the environment, else the record's flag.
    bool GetWorm() const;
    void SetStorageClass(storageClass standard, storageClass rrs);
    // The process's classes when they came from the environment, else the record's.
    std::pair<storageClass, storageClass> GetStorageClass() const;
    void SetCacheConfig(std::vector<std::string> drives, std::vector<std::string> exclude, int expiry, int maxUse);
    // The process's cache settings when the drives came from the environment,
    // else the record's section.
    CacheConfig GetCacheConfig() const;
    // Both lists, and "enabled" from the process's compression switch.
    void SetCompressionConfig(std::vector<std::string> extensions, std::vector<std::string> mimeTypes);
    compressionConfig GetCompressionConfig() const { return Compression; }

    // The first failing check: version "33" (the mismatch names both), the
    // credential unless it came from the environment ("invalid credential in
    // config file"), then every notification entry ("<kind>: <error>").
    Error Validate() const;
    // The first section in which `other` differs from this record; the empty
    // text when they are equal. `other` null: "Given configuration is empty".
    std::string ConfigDiff(const serverConfigV33* other) const;

    // Writes the settings the environment fixes into the record. Errors are
    // fatal to start-up: see configFatalError (config_apply.h).
    Error loadFromEnvs(const configEnv& getenv = {});
    // Copies what the environment did not fix from the record into the
    // process-wide settings. Errors as for loadFromEnvs.
    Error loadToCachedConfigs(const configEnv& getenv = {}) const;
    // Builds every enabled target but webhooks; the first that cannot be built
    // (or whose kind is not built into this server) is the error
    // "<kind>(<id>): <error>". Every target made is closed again.
    Error TestNotificationTargets() const;
};

// A fresh record: version "33", a new random credential, every notification
// kind with one disabled entry "1", the console logger on, one disabled HTTP
// logger "target1", compression off with the process's current lists, the
// cache section with the process's current expiry and maximum use. A failure
// to make the credential ends the process.
serverConfigV33 newServerConfig();

// The record as stored: JSON with one tab of indent per level.
Result<std::string> marshalServerConfig(const serverConfigV33& cfg);
// Decodes a stored document into `cfg` (all or nothing). Duplicate member
// names are not checked here (readServerConfig does that first).
Error unmarshalServerConfig(std::string_view data, serverConfigV33& cfg);

}  // namespace vorex
