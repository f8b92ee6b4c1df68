#include "cmd/config/config_apply.h"

#include <gtest/gtest.h>

#include "cmd/config/config_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "pkg/iam/validator/jwks_test_server.h"

namespace vorex {
namespace {

using testing::ConfigSettingsGuard;
using testing::CountingTarget;
using testing::envOf;

const configEnv noEnv = envOf({});

TEST(ConfigApply, EnvironmentWinsAndIsWrittenIntoTheRecord) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    auto owner = *auth::GetNewCredentials();
    ownerCredential.store(std::make_shared<const auth::Credentials>(owner));
    credentialsFromEnv = true;
    wormEnabled = true;
    wormFromEnv = true;
    serverRegion.Store("env-region");
    regionFromEnv = true;
    cfg.SetWorm(false);
    cfg.SetRegion("record-region");

    ASSERT_FALSE(cfg.loadFromEnvs(noEnv));
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    EXPECT_TRUE(cfg.Worm.On);
    EXPECT_TRUE(wormEnabled.load());
    EXPECT_EQ(cfg.Region, "env-region");
    EXPECT_EQ(serverRegion.Get(), "env-region");
    EXPECT_EQ(cfg.Credential.AccessKey, owner.AccessKey);
    EXPECT_EQ(ownerCredential.load()->AccessKey, owner.AccessKey);
}

TEST(ConfigApply, RecordFillsWhatTheEnvironmentLeft) {
    ConfigSettingsGuard guard;
    ownerCredential.store(std::make_shared<const auth::Credentials>());
    serverConfigV33 cfg = newServerConfig();
    cfg.SetWorm(true);
    cfg.SetRegion("rec");
    cfg.SetStorageClass({"EC", 4}, {"EC", 2});
    cfg.SetCacheConfig({"/c1"}, {"*.pdf"}, 12, 34);
    ASSERT_FALSE(cfg.loadFromEnvs(noEnv));
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    EXPECT_EQ(ownerCredential.load()->AccessKey, cfg.Credential.AccessKey);
    EXPECT_TRUE(wormEnabled.load());
    EXPECT_EQ(serverRegion.Get(), "rec");
    EXPECT_EQ(standardStorageClass.Get().Parity, 4);
    EXPECT_EQ(reducedRedundancyStorageClass.Get().Parity, 2);
    EXPECT_EQ(cacheDrives.Get(), std::vector<std::string>{"/c1"});
    EXPECT_EQ(cacheExcludes.Get(), std::vector<std::string>{"*.pdf"});
    EXPECT_EQ(cacheExpiryDays.load(), 12);
    EXPECT_EQ(cacheMaxUsePercent.load(), 34);
    EXPECT_EQ(policyAgent.load(), nullptr);
}

TEST(ConfigApply, StorageClassesFromTheEnvironmentReplaceBoth) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.SetStorageClass({"EC", 4}, {"EC", 4});
    standardStorageClass.Store({});
    reducedRedundancyStorageClass.Store({"EC", 2});
    storageClassFromEnv = true;
    ASSERT_FALSE(cfg.loadFromEnvs(noEnv));
    EXPECT_EQ(storageClassText(cfg.StorageClass.Standard), "");
    EXPECT_EQ(storageClassText(cfg.StorageClass.RRS), "EC:2");
}

TEST(ConfigApply, CacheExpiryAloneDoesNotOverrideTheRecord) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.SetCacheConfig({"/rec"}, {}, 5, 50);
    cacheExpiryDays = 30;  // VOREX_CACHE_EXPIRY without VOREX_CACHE_DRIVES
    ASSERT_FALSE(cfg.loadFromEnvs(noEnv));
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    EXPECT_EQ(cacheExpiryDays.load(), 5);
    EXPECT_EQ(cacheDrives.Get(), std::vector<std::string>{"/rec"});
}

TEST(ConfigApply, CacheGetsExpandedDrivesAndASaneUseLimit) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.SetCacheConfig({"/data/cache", "/mnt/cache{1...2}"}, {}, 10, 0);
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    EXPECT_EQ(cacheDrives.Get(), (std::vector<std::string>{"/data/cache", "/mnt/cache1", "/mnt/cache2"}));
    EXPECT_EQ(cfg.Cache.Drives, (std::vector<std::string>{"/data/cache", "/mnt/cache{1...2}"})) << "kept as written";
    for (int bad : {0, 101, 1000}) {
        cacheMaxUsePercent = defaultCacheMaxUsePercent;
        cfg.Cache.MaxUse = bad;
        ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
        EXPECT_EQ(cacheMaxUsePercent.load(), defaultCacheMaxUsePercent) << bad;
    }
    for (int good : {1, 55, 100}) {
        cfg.Cache.MaxUse = good;
        ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
        EXPECT_EQ(cacheMaxUsePercent.load(), good);
    }
}

TEST(ConfigApply, CompressionSwitchAndLists) {
    struct Case {
        std::string name;
        bool envEnabled;  // VOREX_COMPRESS said "true"
        bool listsFromEnv;
        bool recordEnabled;
        bool wantRecordEnabled;
        bool wantEnabled;
        std::vector<std::string> wantExtensions;
    };
    const std::vector<Case> cases = {
        {"lists from env, switch unset", false, true, true, false, false, {".env"}},
        {"switch on: record never read", true, false, true, true, true, {".env"}},
        {"nothing from env", false, false, true, true, true, {".rec"}},
    };
    for (const auto& c : cases) {
        ConfigSettingsGuard guard;
        setGlobalCompressionConfig({c.envEnabled, {".env"}, {"env/type"}});
        compressListsFromEnv = c.listsFromEnv;
        serverConfigV33 cfg = newServerConfig();
        cfg.Compression = {c.recordEnabled, {".rec"}, {"rec/type"}};
        ASSERT_FALSE(cfg.loadFromEnvs(noEnv)) << c.name;
        ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv)) << c.name;
        EXPECT_EQ(cfg.Compression.Enabled, c.wantRecordEnabled) << c.name;
        EXPECT_EQ(globalCompressionConfig()->compressionEnabled, c.wantEnabled) << c.name;
        EXPECT_EQ(globalCompressionConfig()->compressExtensions, c.wantExtensions) << c.name;
    }
}

TEST(ConfigApply, PolicyAgentFromTheEnvironmentOrTheRecord) {
    ConfigSettingsGuard guard;
    {
        serverConfigV33 cfg = newServerConfig();
        ASSERT_FALSE(cfg.loadFromEnvs(envOf({{"VOREX_IAM_OPA_URL", "http://[bad"}})));
        ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
        EXPECT_TRUE(cfg.Policy.OPA.URL.String().empty());
        EXPECT_EQ(policyAgent.load(), nullptr) << "an unparsable URL is ignored";
    }
    serverConfigV33 cfg = newServerConfig();
    ASSERT_FALSE(cfg.loadFromEnvs(
        envOf({{"VOREX_IAM_OPA_URL", "http://opa:8181/v1/data"}, {"VOREX_IAM_OPA_AUTHTOKEN", "Bearer x"}})));
    EXPECT_EQ(cfg.Policy.OPA.URL.String(), "http://opa:8181/v1/data");
    EXPECT_EQ(cfg.Policy.OPA.AuthToken, "Bearer x");
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    ASSERT_NE(policyAgent.load(), nullptr);
    EXPECT_EQ(policyAgent.load()->args().URL.String(), "http://opa:8181/v1/data");
}

TEST(ConfigApply, TokenValidatorsFollowTheKeySetURL) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    ASSERT_NE(tokenValidators.load(), nullptr);
    EXPECT_TRUE(tokenValidators.load()->List().empty()) << "no key-set URL, no validator";

    // The keys fetched when the settings were read serve the validator
    // without a fetch of its own.
    jwttest::jwksServer idp;
    ASSERT_FALSE(unmarshalServerConfig(
        R"({"version":"33","openid":{"jwks":{"url":")" + idp.URL() + R"("}}})", cfg));
    EXPECT_EQ(idp.fetches.load(), 1);
    ASSERT_FALSE(cfg.loadToCachedConfigs(noEnv));
    auto jwt = tokenValidators.load()->Get("jwt");
    ASSERT_TRUE(jwt.ok());
    const int64_t now = UTCNow().Unix();
    auto claims = (*jwt)->Validate(jwttest::sharedKeys().p256.sign("ES256", "ec256", {{"exp", now + 600}}), "");
    EXPECT_TRUE(claims.ok()) << claims.err().Message();
    EXPECT_EQ(idp.fetches.load(), 1);
    tokenValidators.store(nullptr);
}

TEST(ConfigApply, FailuresCarryTheirFatalMessage) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    Error err = cfg.loadFromEnvs(envOf({{"VOREX_SSE_VAULT_KEY_VERSION", "x"}}));
    ASSERT_TRUE(err);
    ASSERT_NE(err.As<configFatalError>(), nullptr);
    EXPECT_EQ(err.As<configFatalError>()->intro, "Unable to setup the KMS");

    err = cfg.loadFromEnvs(envOf({{"VOREX_IAM_JWKS_URL", "http://127.0.0.1:1/jwks"}}));
    ASSERT_NE(err.As<configFatalError>(), nullptr);
    EXPECT_EQ(err.As<configFatalError>()->intro, "Unable to populate public key from JWKS URL");

    logger::LoggerTestPeer::Scope scope;
    EXPECT_THROW(fatalIfConfigApplyFailed(err), logger::FatalExit);
    fatalIfConfigApplyFailed(Error());
}

// Makers of test targets: the named kinds fail with "unreachable", the
// others make a CountingTarget.
struct FakeMakers {
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> failIDs;  // "<kind>/<id>"
    std::string webhookRoots;

    template <class Args>
    targetMaker<Args> maker(std::string kind) {
        return [this, kind](const std::string& id, const Args& args,
                            const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
            if constexpr (std::is_same_v<Args, target::WebhookArgs>) webhookRoots = args.RootCAs;
            for (const auto& f : failIDs) {
                if (f == kind + "/" + id) return Error::New("dial tcp: connection refused");
            }
            ++*made;
            return std::shared_ptr<event::Target>(std::make_shared<CountingTarget>(event::TargetID{id, kind}, closes));
        };
    }

    notificationTargetMakers all() {
        notificationTargetMakers m;
        m.amqp = maker<target::AMQPArgs>("amqp");
        m.elasticsearch = maker<target::ElasticsearchArgs>("elasticsearch");
        m.kafka = maker<target::KafkaArgs>("kafka");
        m.mqtt = maker<target::MQTTArgs>("mqtt");
        m.mysql = maker<target::MySQLArgs>("mysql");
        m.nats = maker<target::NATSArgs>("nats");
        m.nsq = maker<target::NSQArgs>("nsq");
        m.postgresql = maker<target::PostgreSQLArgs>("postgresql");
        m.redis = maker<target::RedisArgs>("redis");
        m.webhook = maker<target::WebhookArgs>("webhook");
        return m;
    }
};

serverConfigV33 everyKindEnabled() {
    serverConfigV33 cfg = newServerConfig();
    cfg.Notify.AMQP["1"].Enable = true;
    cfg.Notify.Elasticsearch["1"].Enable = true;
    cfg.Notify.Kafka["1"].Enable = true;
    cfg.Notify.MQTT["1"].Enable = true;
    cfg.Notify.MySQL["1"].Enable = true;
    cfg.Notify.NATS["1"].Enable = true;
    cfg.Notify.NSQ["1"].Enable = true;
    cfg.Notify.PostgreSQL["1"].Enable = true;
    cfg.Notify.Redis["1"].Enable = true;
    cfg.Notify.Webhook["1"].Enable = true;
    return cfg;
}

TEST(NotificationTargets, TestClosesEveryTargetItMade) {
    ConfigSettingsGuard guard;
    FakeMakers fake;
    serverConfigV33 cfg = everyKindEnabled();
    ASSERT_FALSE(testNotificationTargets(cfg, fake.all()));
    EXPECT_EQ(fake.made->load(), 9) << "webhooks are not tried";
    EXPECT_EQ(fake.closes->load(), 9);

    // A failure part-way: what was made before it is closed all the same.
    FakeMakers failing;
    failing.failIDs = {"redis/1"};
    Error err = testNotificationTargets(cfg, failing.all());
    EXPECT_EQ(err.Message(), "redis(1): dial tcp: connection refused");
    EXPECT_EQ(failing.made->load(), 8);
    EXPECT_EQ(failing.closes->load(), 8);

    failing.failIDs = {"postgresql/1"};
    EXPECT_EQ(testNotificationTargets(cfg, failing.all()).Message(), "postgreSQL(1): dial tcp: connection refused");
}

TEST(NotificationTargets, TestTargetsQueueTasksEndWithTheTest) {
    ConfigSettingsGuard guard;
    // A queued target's tasks run until their stop signal: the test's own
    // targets get one that is raised when the test is over.
    std::vector<std::shared_ptr<Signal>> signals;
    notificationTargetMakers m;
    m.redis = [&](const std::string& id, const target::RedisArgs&,
                  const std::shared_ptr<Signal>& done) -> Result<std::shared_ptr<event::Target>> {
        EXPECT_TRUE(done && !done->IsClosed());
        signals.push_back(done);
        return std::shared_ptr<event::Target>(
            std::make_shared<CountingTarget>(event::TargetID{id, "redis"}, std::make_shared<std::atomic<int>>(0)));
    };
    serverConfigV33 cfg = newServerConfig();
    cfg.Notify.Redis["1"].Enable = true;
    cfg.Notify.Redis["2"].Enable = true;
    ASSERT_FALSE(testNotificationTargets(cfg, m));
    ASSERT_EQ(signals.size(), 2u);
    for (const auto& s : signals) EXPECT_TRUE(s->IsClosed());

    // A caller's own signal is passed on and left as it is.
    auto mine = std::make_shared<Signal>();
    signals.clear();
    ASSERT_FALSE(testNotificationTargets(cfg, m, mine));
    for (const auto& s : signals) EXPECT_EQ(s, mine);
    EXPECT_FALSE(mine->IsClosed());
}

TEST(NotificationTargets, UnbuiltKindIsNotAvailableNeverSuccess) {
    ConfigSettingsGuard guard;
    serverConfigV33 cfg = newServerConfig();
    cfg.Notify.Redis["7"].Enable = true;
    cfg.Notify.Redis["7"].Key = "k";
    cfg.Notify.Redis["7"].Addr = *net::ParseHost("127.0.0.1:1");
    targetMakers.Store({});
    Error err = cfg.TestNotificationTargets();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "redis(7): redis target is not available in this build");

    // Webhook entries are not tried, so a record whose only enabled entry is
    // an unreachable webhook passes.
    serverConfigV33 hook = newServerConfig();
    hook.Notify.Webhook["1"].Enable = true;
    hook.Notify.Webhook["1"].Endpoint = *net::ParseURL("http://127.0.0.1:1/hook");
    EXPECT_FALSE(hook.TestNotificationTargets());
    EXPECT_FALSE(newServerConfig().TestNotificationTargets()) << "nothing enabled, nothing to test";
}

TEST(NotificationTargets, TargetErrorsNeverCarryTheSettingsSecrets) {
    ConfigSettingsGuard guard;
    logger::LoggerTestPeer::Scope scope;
    auto capture = std::make_shared<logger::CaptureTarget>();
    logger::AddTarget(capture);
    // Constructors that quote their whole settings back, as a careless client library might.
    notificationTargetMakers m;
    m.redis = [](const std::string&, const target::RedisArgs& a,
                 const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
        return Error::New("AUTH " + a.Password + " refused by " + a.Addr.String());
    };
    m.mysql = [](const std::string&, const target::MySQLArgs& a,
                 const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
        return Error::New("cannot open " + a.DSN);
    };
    m.postgresql = [](const std::string&, const target::PostgreSQLArgs& a,
                      const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
        return Error::New("cannot connect with " + a.ConnectionString);
    };
    m.amqp = [](const std::string&, const target::AMQPArgs& a,
                const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
        return Error::New("dial " + a.URL.String() + " failed");
    };
    serverConfigV33 cfg = newServerConfig();
    cfg.Notify.Redis["1"].Enable = true;
    cfg.Notify.Redis["1"].Password = "redis-pw-1";
    cfg.Notify.Redis["1"].Addr = *net::ParseHost("127.0.0.1:6379");
    cfg.Notify.MySQL["1"].Enable = true;
    cfg.Notify.MySQL["1"].DSN = "root:mysql-pw-2@tcp(db:3306)/events";
    cfg.Notify.PostgreSQL["1"].Enable = true;
    cfg.Notify.PostgreSQL["1"].ConnectionString = "host=db password=pg-pw-3 sslmode=disable";
    cfg.Notify.AMQP["1"].Enable = true;
    cfg.Notify.AMQP["1"].URL = *net::ParseURL("amqp://guest:amqp-pw-4@rabbit:5672");

    std::string all;
    for (const auto& kind : {"redis", "mysql", "postgresql", "amqp"}) {
        serverConfigV33 one = newServerConfig();
        if (std::string(kind) == "redis") one.Notify.Redis = cfg.Notify.Redis;
        if (std::string(kind) == "mysql") one.Notify.MySQL = cfg.Notify.MySQL;
        if (std::string(kind) == "postgresql") one.Notify.PostgreSQL = cfg.Notify.PostgreSQL;
        if (std::string(kind) == "amqp") one.Notify.AMQP = cfg.Notify.AMQP;
        Error err = testNotificationTargets(one, m);
        ASSERT_TRUE(err) << kind;
        EXPECT_NE(err.Message().find("*****"), std::string::npos) << err.Message();
        all += err.Message() + "\n";
    }
    (void)getNotificationTargets(&cfg, m, nullptr);
    ASSERT_EQ(capture->LogEntries().size(), 4u);
    for (const auto& line : capture->JSON()) all += line + "\n";
    for (const auto& secret : {"redis-pw-1", "mysql-pw-2", "pg-pw-3", "amqp-pw-4"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
}

TEST(NotificationTargets, StartUpListLeavesOutWhatCannotBeMade) {
    ConfigSettingsGuard guard;
    logger::LoggerTestPeer::Scope scope;
    auto capture = std::make_shared<logger::CaptureTarget>();
    logger::AddTarget(capture);
    rootCAPool.Store("PEM ROOTS");

    FakeMakers fake;
    fake.failIDs = {"amqp/2"};
    serverConfigV33 cfg = newServerConfig();
    cfg.Notify.AMQP["1"].Enable = true;
    cfg.Notify.AMQP["2"].Enable = true;
    cfg.Notify.Webhook["1"].Enable = true;
    cfg.Notify.NATS["1"].Enable = false;
    auto list = getNotificationTargets(&cfg, fake.all(), nullptr);
    auto ids = list->List();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<event::TargetID>{{"1", "amqp"}, {"1", "webhook"}}));
    EXPECT_EQ(capture->LogEntries().size(), 1u);
    EXPECT_EQ(fake.webhookRoots, "PEM ROOTS");
    rootCAPool.Store("");

    EXPECT_TRUE(getNotificationTargets(nullptr, fake.all(), nullptr)->List().empty());
    // Unbuilt kinds are logged and left out.
    auto none = getNotificationTargets(&cfg, notificationTargetMakers{}, nullptr);
    EXPECT_TRUE(none->List().empty());
    EXPECT_EQ(capture->LogEntries().size(), 4u);
}

}  // namespace
}  // namespace vorex
