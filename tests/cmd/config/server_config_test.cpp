#include "cmd/config/server_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/config/config_test_util.h"

namespace vorex {
namespace {

using testing::ConfigSettingsGuard;

std::string marshal(const serverConfigV33& cfg) {
    auto s = marshalServerConfig(cfg);
    EXPECT_TRUE(s.ok()) << s.err().Message();
    return s.ok() ? *s : "";
}

TEST(ServerConfig, FreshRecordHasTheDefaultSectionsInOrder) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    std::string text = marshal(cfg);
    ASSERT_EQ(text.rfind("{\n\t\"version\": \"33\",\n\t\"credential\": {\n\t\t\"accessKey\": \"", 0), 0u) << text;

    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "credential", "region", "worm", "storageclass", "cache", "kms",
                                              "notify", "logger", "compress", "openid", "policy"}));
    EXPECT_EQ(j["credential"]["accessKey"].get<std::string>().size(), 20u);
    EXPECT_EQ(j["credential"]["secretKey"].get<std::string>().size(), 40u);
    EXPECT_EQ(j["credential"]["status"], "enabled");
    EXPECT_EQ(j["credential"]["expiration"], "1970-01-01T00:00:00Z");
    EXPECT_FALSE(j["credential"].contains("sessionToken"));
    EXPECT_EQ(j["region"], "");
    EXPECT_EQ(j["worm"], "off");
    EXPECT_EQ(j["storageclass"], (nlohmann::ordered_json{{"standard", ""}, {"rrs", ""}}));
    EXPECT_EQ(j["cache"].dump(), R"({"drives":[],"expiry":90,"maxuse":80,"exclude":[]})");
    EXPECT_EQ(j["kms"].dump(),
              R"({"vault":{"endpoint":"","auth":{"type":"","approle":{"id":"","secret":""}},)"
              R"("key-id":{"name":"","version":0}}})");
    std::vector<std::string> kinds;
    for (const auto& [k, v] : j["notify"].items()) {
        kinds.push_back(k);
        ASSERT_EQ(v.size(), 1u) << k;
        EXPECT_EQ(v["1"]["enable"], false) << k;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"amqp", "elasticsearch", "kafka", "mqtt", "mysql", "nats", "nsq",
                                               "postgresql", "redis", "webhook"}));
    EXPECT_EQ(j["notify"]["nsq"]["1"].dump(),
              R"({"enable":false,"nsqdAddress":"","topic":"","tls":{"enable":false,"skipVerify":false}})");
    EXPECT_EQ(j["notify"]["webhook"]["1"].dump(), R"({"enable":false,"endpoint":"","queueDir":"","queueLimit":0})");

    // The tail byte for byte: tab indent, empty lists as [], absent URLs as null.
    const std::string tail =
        "\t\"logger\": {\n"
        "\t\t\"console\": {\n\t\t\t\"enabled\": true\n\t\t},\n"
        "\t\t\"http\": {\n\t\t\t\"target1\": {\n\t\t\t\t\"enabled\": false,\n"
        "\t\t\t\t\"endpoint\": \"https://username:password@example.com/api\"\n\t\t\t}\n\t\t}\n\t},\n"
        "\t\"compress\": {\n\t\t\"enabled\": false,\n"
        "\t\t\"extensions\": [\n\t\t\t\".txt\",\n\t\t\t\".log\",\n\t\t\t\".csv\",\n\t\t\t\".json\"\n\t\t],\n"
        "\t\t\"mime-types\": [\n\t\t\t\"text/csv\",\n\t\t\t\"text/plain\",\n\t\t\t\"application/json\"\n\t\t]\n\t},\n"
        "\t\"openid\": {\n\t\t\"jwks\": {\n\t\t\t\"url\": null\n\t\t}\n\t},\n"
        "\t\"policy\": {\n\t\t\"opa\": {\n\t\t\t\"url\": null,\n\t\t\t\"authToken\": \"\"\n\t\t}\n\t}\n"
        "}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(loggerHTTPExampleEndpoint.size(), 41u);

    EXPECT_FALSE(cfg.Validate()) << cfg.Validate().Message();
}

TEST(ServerConfig, FreshRecordTakesTheCurrentCacheAndCompressionSettings) {
    ConfigSettingsGuard guard;
    cacheExpiryDays = 30;
    cacheMaxUsePercent = 70;
    setGlobalCompressionConfig({true, {".gz"}, {"text/*"}});
    serverConfigV33 cfg = newServerConfig();
    EXPECT_EQ(cfg.Cache.Expiry, 30);
    EXPECT_EQ(cfg.Cache.MaxUse, 70);
    EXPECT_FALSE(cfg.Compression.Enabled);
    EXPECT_EQ(cfg.Compression.Extensions, std::vector<std::string>{".gz"});
    EXPECT_EQ(cfg.Compression.MimeTypes, std::vector<std::string>{"text/*"});
}

TEST(ServerConfig, RoundTripKeepsEverySection) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.Region = "eu-west-1";
    cfg.Worm.On = true;
    cfg.StorageClass.Standard = {"EC", 4};
    cfg.StorageClass.RRS = {"EC", 2};
    cfg.Cache.Drives = {"/mnt/cache{1...2}"};
    cfg.Cache.Exclude = {"*.pdf"};
    cfg.KMS.Vault.Endpoint = "https://vault:8200";
    cfg.KMS.Vault.Key.Version = 3;
    cfg.KMS.Vault.CAPath = "/not/stored";
    auto& nats = cfg.Notify.NATS["1"];
    nats.Enable = true;
    nats.Address = *net::ParseHost("localhost:4222");
    nats.Subject = "bucketevents";
    nats.Streaming = {true, "test-cluster", true, 10};
    cfg.Notify.MQTT["1"].KeepAlive = std::chrono::seconds(10);
    cfg.Notify.Kafka["2"].Brokers = {*net::ParseHost("k1:9092"), *net::ParseHost("k2:9092")};
    cfg.Notify.Webhook["1"].RootCAs = "not stored";
    cfg.Policy.OPA.URL = *net::ParseURL("http://opa:8181/v1/data/s3");
    cfg.Policy.OPA.AuthToken = "Bearer t";

    std::string text = marshal(cfg);
    EXPECT_NE(text.find("\"keepAliveInterval\": 10000000000"), std::string::npos);
    EXPECT_NE(text.find("\"standard\": \"EC:4\""), std::string::npos);
    EXPECT_EQ(text.find("not stored"), std::string::npos);
    serverConfigV33 back;
    ASSERT_FALSE(unmarshalServerConfig(text, back));
    EXPECT_EQ(cfg.ConfigDiff(&back), "");
    EXPECT_EQ(back.KMS.Vault.CAPath, "");
    EXPECT_EQ(back.Notify.NATS["1"].Address.String(), "localhost:4222");
    EXPECT_EQ(back.Notify.Kafka["2"].Brokers.size(), 2u);
    EXPECT_EQ(back.Policy.OPA.URL.String(), "http://opa:8181/v1/data/s3");
    EXPECT_EQ(marshal(back), text);
}

TEST(ServerConfig, DecodingRefusesBadSections) {
    struct Case {
        std::string doc;
        std::string want;  // a part of the error text
    };
    const std::vector<Case> cases = {
        {R"({"worm": "maybe"})", "invalid value \u2018maybe\u2019 for BoolFlag"},
        {R"({"storageclass": {"standard": "EC:3:1"}})", "Too many sections in EC:3:1"},
        {R"({"storageclass": {"rrs": "RS:3"}})", "Unsupported scheme RS. Supported scheme is EC"},
        {R"({"cache": {"expiry": -1}})", "config expiry value should not be negative"},
        {R"({"cache": {"maxuse": -5}})", "config max use value should not be null or negative"},
        {R"({"cache": {"drives": ["cache1"]}})", "cache dir should be absolute path: cache1"},
        {R"({"cache": {"exclude": ["/tmp/*"]}})", "cache exclude pattern (/tmp/*) cannot start with / as prefix"},
        {R"({"notify": {"redis": {"1": {"address": "a:b:c"}}}})", ""},
        {R"({"region": 5})", ""},
    };
    for (const auto& c : cases) {
        serverConfigV33 cfg;
        cfg.Region = "kept";
        Error err = unmarshalServerConfig(c.doc, cfg);
        ASSERT_TRUE(err) << c.doc;
        EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.doc << ": " << err.Message();
        EXPECT_EQ(cfg.Region, "kept") << "a failed decoding leaves the record as it was";
    }
    serverConfigV33 cfg;
    ASSERT_FALSE(unmarshalServerConfig(R"({"worm": "", "storageclass": {"standard": "EC:0"}})", cfg));
    EXPECT_TRUE(cfg.Worm.On);
    EXPECT_EQ(storageClassText(cfg.StorageClass.Standard), "");
    EXPECT_TRUE(cfg.StorageClass.Standard.Scheme.empty()) << "EC:0 reads as unset and compares equal to it";
}

TEST(ServerConfig, DecodingErrorsNeverCarryAPassword) {
    const std::vector<std::string> docs = {
        R"({"notify": {"amqp": {"1": {"url": "amqp://user:s3cretpw@ho st/x"}}}})",
        R"({"notify": {"mqtt": {"1": {"broker": "tcp://u:s3cretpw@[::1/x"}}}})",
        R"({"notify": {"mysql": {"1": {"host": "mysql://u:s3cretpw@h:p/"}}}})",
        R"({"policy": {"opa": {"url": "http://u:s3cretpw@op a/", "authToken": "t"}}})",
    };
    for (const auto& doc : docs) {
        serverConfigV33 cfg;
        Error err = unmarshalServerConfig(doc, cfg);
        ASSERT_TRUE(err) << doc;
        EXPECT_EQ(err.Message().find("s3cretpw"), std::string::npos) << err.Message();
        EXPECT_NE(err.Message().find("*****"), std::string::npos) << err.Message();
    }
}

TEST(ServerConfig, ValidateVersionMismatch) {
    ConfigSettingsGuard guard;
    for (std::string v : {"32", "033", ""}) {
        serverConfigV33 cfg = newServerConfig();
        cfg.Version = v;
        EXPECT_EQ(cfg.Validate().Message(),
                  "configuration version mismatch. Expected: \u201833\u2019, Got: \u2018" + v + "\u2019");
    }
}

TEST(ServerConfig, ValidateCredentialUnlessFromEnvironment) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.Credential.SecretKey = "short";
    EXPECT_EQ(cfg.Validate().Message(), "invalid credential in config file");
    cfg.Credential.SecretKey = "";
    EXPECT_EQ(cfg.Validate().Message(), "invalid credential in config file");
    credentialsFromEnv = true;
    EXPECT_FALSE(cfg.Validate());
}

TEST(ServerConfig, ValidateNotificationEntries) {
    ConfigSettingsGuard guard;
    struct Case {
        std::string name;
        std::function<void(notifier&)> set;
        std::string want;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"disabled nats without address", [](notifier& n) { n.NATS["1"].Subject = "s"; }, ""},
        {"enabled nats without address", [](notifier& n) { n.NATS["1"].Enable = true; }, "nats: empty address"},
        {"enabled nats without subject",
         [](notifier& n) {
             n.NATS["1"].Enable = true;
             n.NATS["1"].Address = *net::ParseHost("localhost:4222");
         },
         "nats: empty subject"},
        {"streaming without cluster",
         [](notifier& n) {
             n.NATS["1"] = {};
             n.NATS["1"].Enable = true;
             n.NATS["1"].Address = *net::ParseHost("localhost:4222");
             n.NATS["1"].Subject = "s";
             n.NATS["1"].Streaming.Enable = true;
         },
         "nats: empty cluster id"},
        {"nsq without address", [](notifier& n) { n.NSQ["x"].Enable = true; }, "nsq: empty nsqdAddress"},
        {"postgres label",
         [](notifier& n) { n.PostgreSQL["1"].Enable = true; }, "postgreSQL: empty table name"},
        {"only the first kind is reported",
         [](notifier& n) {
             n.AMQP["1"].Enable = true;
             n.AMQP["1"].URL = *net::ParseURL("http://broker:5672");
             n.Webhook["1"].Enable = true;
         },
         "amqp: AMQP URI must begin with amqp:// or amqps://"},
        {"webhook", [](notifier& n) { n.Webhook["2"].Enable = true; }, "webhook: endpoint empty"},
    };
    for (const auto& c : cases) {
        serverConfigV33 cfg = newServerConfig();
        c.set(cfg.Notify);
        Error err = cfg.Validate();
        EXPECT_EQ(err.Message(), c.want) << c.name;
    }
}

TEST(ServerConfig, SetCredentialReachesTheOwnerOnlyWhenBothAreValid) {
    ConfigSettingsGuard guard;
    auto fresh = [] { return *auth::GetNewCredentials(); };
    ownerCredential.store(std::make_shared<const auth::Credentials>());
    serverConfigV33 cfg = newServerConfig();
    auto first = cfg.Credential;
    auto c1 = fresh();
    EXPECT_EQ(cfg.SetCredential(c1).AccessKey, first.AccessKey);
    EXPECT_EQ(cfg.Credential.AccessKey, c1.AccessKey);
    EXPECT_TRUE(ownerCredential.load()->AccessKey.empty()) << "a zero owner credential stays";

    auto owner = fresh();
    ownerCredential.store(std::make_shared<const auth::Credentials>(owner));
    auto c2 = fresh();
    cfg.SetCredential(c2);
    EXPECT_EQ(ownerCredential.load()->AccessKey, c2.AccessKey);
    EXPECT_EQ(cfg.GetCredential().AccessKey, c2.AccessKey);

    auth::Credentials bad;
    bad.AccessKey = "ab";
    cfg.SetCredential(bad);
    EXPECT_EQ(cfg.Credential.AccessKey, "ab");
    EXPECT_EQ(ownerCredential.load()->AccessKey, c2.AccessKey) << "an invalid credential never reaches the owner";
}

TEST(ServerConfig, GettersPreferTheEnvironment) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.SetWorm(false);
    cfg.SetRegion("rec");
    cfg.SetStorageClass({"EC", 4}, {"EC", 2});
    wormEnabled = true;
    serverRegion.Store("env");
    standardStorageClass.Store({"EC", 6});
    EXPECT_FALSE(cfg.GetWorm());
    EXPECT_EQ(cfg.GetRegion(), "rec");
    EXPECT_EQ(cfg.GetStorageClass().first.Parity, 4);
    wormFromEnv = true;
    regionFromEnv = true;
    storageClassFromEnv = true;
    EXPECT_TRUE(cfg.GetWorm());
    EXPECT_EQ(cfg.GetRegion(), "env");
    EXPECT_EQ(cfg.GetStorageClass().first.Parity, 6);
    EXPECT_EQ(cfg.GetStorageClass().second.Parity, 0);

    cacheDrives.Store({"/env"});
    cacheExpiryDays = 7;
    EXPECT_TRUE(cfg.GetCacheConfig().Drives.empty());
    cacheFromEnv = true;
    EXPECT_EQ(cfg.GetCacheConfig().Drives, std::vector<std::string>{"/env"});
    EXPECT_EQ(cfg.GetCacheConfig().Expiry, 7);
}

TEST(ServerConfig, ConfigDiffNamesTheFirstDifferingSection) {
    ConfigSettingsGuard guard;
    serverConfigV33 a = newServerConfig();
    serverConfigV33 b = newServerConfig();
    EXPECT_EQ(a.ConfigDiff(nullptr), "Given configuration is empty");
    EXPECT_EQ(a.ConfigDiff(&a), "");
    EXPECT_EQ(a.ConfigDiff(&b), "Credential configuration differs");
    struct Case {
        std::function<void(serverConfigV33&)> change;
        std::string want;
    };
    const std::vector<Case> cases = {
        {[](serverConfigV33& c) { c.Region = "x"; }, "Region configuration differs"},
        {[](serverConfigV33& c) { c.StorageClass.RRS = {"EC", 2}; }, "StorageClass configuration differs"},
        {[](serverConfigV33& c) { c.Cache.Expiry = 1; }, "Cache configuration differs"},
        {[](serverConfigV33& c) { c.Compression.Enabled = true; }, "Compression configuration differs"},
        {[](serverConfigV33& c) { c.Notify.MQTT["1"].Topic = "t"; }, "MQTT Notification configuration differs"},
        {[](serverConfigV33& c) {
             c.Notify.MQTT["1"].Topic = "t";
             c.Notify.NSQ.clear();
         },
         "NSQ Notification configuration differs"},
        {[](serverConfigV33& c) { c.Logger.Console.Enabled = false; }, "Logger configuration differs"},
        {[](serverConfigV33& c) { c.KMS.Vault.Endpoint = "e"; }, "KMS configuration differs"},
        {[](serverConfigV33& c) { c.Worm.On = true; }, "Configuration differs"},
        {[](serverConfigV33& c) { c.Version = "32"; }, "Configuration differs"},
        {[](serverConfigV33& c) { c.Policy.OPA.AuthToken = "t"; }, "Configuration differs"},
    };
    for (const auto& c : cases) {
        serverConfigV33 other = a;
        c.change(other);
        EXPECT_EQ(a.ConfigDiff(&other), c.want);
    }
}

}  // namespace
}  // namespace vorex
