#include "cmd/config/config_etcd.h"

#include <gtest/gtest.h>

#include "cmd/config/config_test_util.h"
#include "cmd/config/server_config.h"
#include "pkg/etcd/etcd_server.h"
#include "pkg/quick/config.h"

namespace vorex {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ConfigEtcd, SaveReadDeleteRoundTrip) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    auto data = bytes("{\n\t\"version\": \"33\"\n}");
    ASSERT_FALSE(saveConfigEtcd(ctx, *etcd.client, "config/iam/users/alice/identity.json", data));
    auto got = readConfigEtcd(ctx, *etcd.client, "config/iam/users/alice/identity.json");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, data);
    ASSERT_FALSE(deleteConfigEtcd(ctx, *etcd.client, "config/iam/users/alice/identity.json"));
    got = readConfigEtcd(ctx, *etcd.client, "config/iam/users/alice/identity.json");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err(), errConfigFileNotFound);
}

TEST(ConfigEtcd, AbsentKeyIsConfigFileNotFound) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    ASSERT_FALSE(saveConfigEtcd(ctx, *etcd.client, "config/config.json.old", bytes("x")));
    auto got = readConfigEtcd(ctx, *etcd.client, "config/config.json");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err(), errConfigFileNotFound);
    EXPECT_EQ(got.err().Message(), "config file not found");
}

TEST(ConfigEtcd, UnreachableClusterGivesTheUnreachableText) {
    etcd::testing::RefusingPort refusing;
    std::string ep = "http://127.0.0.1:" + std::to_string(refusing.Port());
    auto clnt = etcd::Client::New(etcd::Config{{ep}, {}});
    ASSERT_TRUE(clnt.ok());
    // The caller's own deadline is shorter than the request time-out and wins.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    std::string want = "etcd setup is unreachable, please check your endpoints [" + ep + "]";
    EXPECT_EQ(readConfigEtcd(ctx, **clnt, "k").err().Message(), want);
    EXPECT_EQ(saveConfigEtcd(ctx, **clnt, "k", bytes("v")).Message(), want);
    EXPECT_EQ(deleteConfigEtcd(ctx, **clnt, "k").Message(), want);
    cancel();
}

TEST(ConfigEtcd, OtherFailuresGiveTheUnexpectedText) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    Error err = saveConfigEtcd(ctx, *etcd.client, "", bytes("v"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("unexpected error ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(" returned by etcd setup, please check your endpoints [" + etcd.server.Endpoint() + "]"),
              std::string::npos)
        << err.Message();
    // A caller that gave up is not an unreachable cluster.
    auto [cctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(readConfigEtcd(cctx, *etcd.client, "k").err().Message(),
              "unexpected error " + errContextCanceled.Message() +
                  " returned by etcd setup, please check your endpoints [" + etcd.server.Endpoint() + "]");
}

TEST(ConfigEtcd, ServerConfigRoundTrip) {
    testing::ConfigSettingsGuard guard;
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    serverConfigV33 cfg = newServerConfig();
    cfg.Region = "etcd-region";
    cfg.Notify.Redis["1"] = {true, "namespace", *net::ParseHost("127.0.0.1:6379"), "pw", "bucketevents", "", 0};
    auto text = marshalServerConfig(cfg);
    ASSERT_TRUE(text.ok());
    ASSERT_FALSE(saveConfigEtcd(ctx, *etcd.client, "config/config.json", bytes(*text)));
    auto got = readConfigEtcd(ctx, *etcd.client, "config/config.json");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    serverConfigV33 back;
    ASSERT_FALSE(unmarshalServerConfig(std::string(got->begin(), got->end()), back));
    EXPECT_EQ(cfg.ConfigDiff(&back), "");

    // The versioned-file loader reads the same record from its etcd key.
    serverConfigV33 viaQuick;
    auto loaded = quick::LoadConfig("config/config.json", etcd.client, quick::RecordRef(viaQuick));
    ASSERT_FALSE(loaded.err) << loaded.err.Message();
    EXPECT_EQ(cfg.ConfigDiff(&viaQuick), "");
}

}  // namespace
}  // namespace vorex
