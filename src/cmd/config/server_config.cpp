#include "cmd/config/server_config.h"

#include <nlohmann/json.hpp>

#include "cmd/auth/accounts.h"
#include "cmd/config/compression.h"
#include "cmd/config/config_settings.h"
#include "cmd/config/notify_kinds.h"
#include "cmd/logger/console.h"
#include "pkg/quick/encoding.h"

namespace vorex {
namespace {

template <class T>
bool sameSection(const T& a, const T& b) {
    return quick::Codec<T>::Equal(a, b);
}

template <class T>
std::map<std::string, T> oneDisabledEntry() {
    return {{"1", T{}}};
}

}  // namespace

std::string serverConfigV33::GetRegion() const {
    if (regionFromEnv.load()) return serverRegion.Get();
    return Region;
}

auth::Credentials serverConfigV33::SetCredential(const auth::Credentials& cred) {
    auth::Credentials prev = Credential;
    if (cred.IsValid() && ownerCredential.load()->IsValid()) {
        ownerCredential.store(std::make_shared<const auth::Credentials>(cred));
    }
    Credential = cred;
    return prev;
}

auth::Credentials serverConfigV33::GetCredential() const {
    auto owner = ownerCredential.load();
    if (owner->IsValid()) return *owner;
    return Credential;
}

bool serverConfigV33::GetWorm() const {
    if (wormFromEnv.load()) return wormEnabled.load();
    return Worm.On;
}

void serverConfigV33::SetStorageClass(storageClass standard, storageClass rrs) {
    StorageClass.Standard = std::move(standard);
    StorageClass.RRS = std::move(rrs);
}

std::pair<storageClass, storageClass> serverConfigV33::GetStorageClass() const {
    if (storageClassFromEnv.load()) return {standardStorageClass.Get(), reducedRedundancyStorageClass.Get()};
    return {StorageClass.Standard, StorageClass.RRS};
}

void serverConfigV33::SetCacheConfig(std::vector<std::string> drives, std::vector<std::string> exclude, int expiry,
                                     int maxUse) {
    Cache.Drives = std::move(drives);
    Cache.Exclude = std::move(exclude);
    Cache.Expiry = expiry;
    Cache.MaxUse = maxUse;
}

CacheConfig serverConfigV33::GetCacheConfig() const {
    if (cacheFromEnv.load()) {
        return CacheConfig{cacheDrives.Get(), cacheExpiryDays.load(), cacheMaxUsePercent.load(), cacheExcludes.Get()};
    }
    return Cache;
}

void serverConfigV33::SetCompressionConfig(std::vector<std::string> extensions, std::vector<std::string> mimeTypes) {
    Compression.Extensions = std::move(extensions);
    Compression.MimeTypes = std::move(mimeTypes);
    Compression.Enabled = globalCompressionConfig()->compressionEnabled;
}

Error serverConfigV33::Validate() const {
    if (Version != serverConfigVersion) {
        return Error::New("configuration version mismatch. Expected: \u2018" + std::string(serverConfigVersion) +
                          "\u2019, Got: \u2018" + Version + "\u2019");
    }
    if (!credentialsFromEnv.load() && !Credential.IsValid()) return Error::New("invalid credential in config file");
    return forEachNotifyKind(Notify, [](const auto& kind, const auto& entries) -> Error {
        for (const auto& [id, args] : entries) {
            if (Error err = args.Validate()) return Error::New(std::string(kind.label) + ": " + err.Message());
        }
        return {};
    });
}

std::string serverConfigV33::ConfigDiff(const serverConfigV33* s) const {
    if (!s) return "Given configuration is empty";
    if (!sameSection(Credential, s->Credential)) return "Credential configuration differs";
    if (Region != s->Region) return "Region configuration differs";
    if (!sameSection(StorageClass, s->StorageClass)) return "StorageClass configuration differs";
    if (!sameSection(Cache, s->Cache)) return "Cache configuration differs";
    if (!sameSection(Compression, s->Compression)) return "Compression configuration differs";
    const notifier& a = Notify;
    const notifier& b = s->Notify;
    if (!sameSection(a.AMQP, b.AMQP)) return "AMQP Notification configuration differs";
    if (!sameSection(a.NATS, b.NATS)) return "NATS Notification configuration differs";
    if (!sameSection(a.NSQ, b.NSQ)) return "NSQ Notification configuration differs";
    if (!sameSection(a.Elasticsearch, b.Elasticsearch)) return "ElasticSearch Notification configuration differs";
    if (!sameSection(a.Redis, b.Redis)) return "Redis Notification configuration differs";
    if (!sameSection(a.PostgreSQL, b.PostgreSQL)) return "PostgreSQL Notification configuration differs";
    if (!sameSection(a.Kafka, b.Kafka)) return "Kafka Notification configuration differs";
    if (!sameSection(a.Webhook, b.Webhook)) return "Webhook Notification configuration differs";
    if (!sameSection(a.MySQL, b.MySQL)) return "MySQL Notification configuration differs";
    if (!sameSection(a.MQTT, b.MQTT)) return "MQTT Notification configuration differs";
    if (!sameSection(Logger, s->Logger)) return "Logger configuration differs";
    if (!sameSection(KMS, s->KMS)) return "KMS configuration differs";
    if (sameSection(*this, *s)) return "";
    return "Configuration differs";
}

serverConfigV33 newServerConfig() {
    nlohmann::json claims = nlohmann::json::object();
    auto cred = auth::GetNewCredentialsWithMetadata(claims, "");
    if (!cred.ok()) logger::Fatal(cred.err(), "");

    serverConfigV33 cfg;
    cfg.Version = std::string(serverConfigVersion);
    cfg.Credential = std::move(*cred);
    cfg.Worm.On = false;
    cfg.Cache.Drives = {};
    cfg.Cache.Exclude = {};
    cfg.Cache.Expiry = cacheExpiryDays.load();
    cfg.Cache.MaxUse = cacheMaxUsePercent.load();
    auto compress = globalCompressionConfig();
    cfg.Compression.Enabled = false;
    cfg.Compression.Extensions = compress->compressExtensions;
    cfg.Compression.MimeTypes = compress->compressMimeTypes;

    cfg.Notify.AMQP = oneDisabledEntry<target::AMQPArgs>();
    cfg.Notify.Elasticsearch = oneDisabledEntry<target::ElasticsearchArgs>();
    cfg.Notify.Kafka = oneDisabledEntry<target::KafkaArgs>();
    cfg.Notify.MQTT = oneDisabledEntry<target::MQTTArgs>();
    cfg.Notify.MySQL = oneDisabledEntry<target::MySQLArgs>();
    cfg.Notify.NATS = oneDisabledEntry<target::NATSArgs>();
    cfg.Notify.NSQ = oneDisabledEntry<target::NSQArgs>();
    cfg.Notify.PostgreSQL = oneDisabledEntry<target::PostgreSQLArgs>();
    cfg.Notify.Redis = oneDisabledEntry<target::RedisArgs>();
    cfg.Notify.Webhook = oneDisabledEntry<target::WebhookArgs>();

    cfg.Logger.Console.Enabled = true;
    cfg.Logger.HTTP = {{"target1", loggerHTTP{false, std::string(loggerHTTPExampleEndpoint)}}};
    return cfg;
}

Result<std::string> marshalServerConfig(const serverConfigV33& cfg) {
    return quick::jsonEncoding().Marshal(quick::RecordRef(const_cast<serverConfigV33&>(cfg)));
}

Error unmarshalServerConfig(std::string_view data, serverConfigV33& cfg) {
    return quick::jsonEncoding().Unmarshal(data, quick::RecordRef(cfg));
}

}  // namespace vorex
