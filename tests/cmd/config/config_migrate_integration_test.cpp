/*
 * Runs the legacy configuration migration with the record held in a running etcd server instead of
 * a local file. For versions 2 to 27, migrateConfig lifts the stored value to 28,
 * migrateConfigToVorexSys moves it into the object layer and migrateVorexSysConfig takes it on to
 * 33. The calls must come in that order, since each one reads what the one before it left. A
 * second test checks that a refused credential leaves the etcd value as it was.
 */
#include "cmd/config/config_migrate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/config/config_etcd.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_object.h"
#include "cmd/config/config_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "pkg/etcd/etcd_server.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

fs::path legacyGoldenDir() {
    const char* env = std::getenv("VOREX_SOURCE_DIR");
    return fs::path(env ? env : "../..") / "tests/cmd/config/testdata/legacy";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A failed Get and an absent key both come back as "", so a caller cannot tell the two apart.
std::string etcdValue(etcd::Client& c, const std::string& key) {
    auto got = c.Get(Context::Background(), key);
    if (!got.ok() || got->Kvs.empty()) return "";
    return got->Kvs.front().Value;
}

// With etcd the legacy record is the key named by the file's path: every
// golden document there runs the chain, the local file is not touched, and
// the move deletes the key "config/config.json".
TEST(ConfigMigrateEtcd, GoldenDocumentsUnderTheKeyOfThePath) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    const auto ctx = Context::Background();
    for (int v = 2; v <= 27; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        testing::ConfigSettingsGuard guard;
        testing::TempDir dir;
        logger::CaptureStdout out;
        testing::XLSet set(4);
        const std::string key = (fs::path(dir.path()) / "config.json").string();
        // The file lies at the same path as the key but holds another version, so a chain that
        // read or rewrote the file would fail the checks below.
        const std::string local = R"({"version": "33"})";
        std::ofstream(key) << local;
        ASSERT_FALSE(etcd.client->Put(ctx, key, slurp(legacyGoldenDir() / ("v" + std::to_string(v) + ".json"))));
        // Filled beforehand, so that the later empty result shows a deletion and not a key that
        // was never there.
        ASSERT_FALSE(etcd.client->Put(ctx, "config/config.json", "{}"));
        legacyStore store{dir.path(), etcd.client, testing::envOf({}), std::nullopt};
        ASSERT_FALSE(migrateConfig(store));
        EXPECT_EQ(ojson::parse(etcdValue(*etcd.client, key))["version"], "28");
        EXPECT_EQ(slurp(key), local);
        EXPECT_FALSE(fs::exists(key + ".old"));

        vorexSysMigration m{store, nullptr};
        ASSERT_FALSE(migrateConfigToVorexSys(set.xl, m));
        EXPECT_EQ(etcdValue(*etcd.client, "config/config.json"), "");
        ASSERT_FALSE(migrateVorexSysConfig(set.xl, m));

        std::string want;
        // The name changes at 28, where the record moves. With v = 26, two lines name the path key
        // (26 to 27, 27 to 28) and five name config/config.json, up to 33.
        for (int k = v; k < 33; ++k) {
            want += "Configuration file " + (k < 28 ? key : std::string("config/config.json")) +
                    " migrated from version '" + std::to_string(k) + "' to '" + std::to_string(k + 1) +
                    "' successfully.\n";
        }
        EXPECT_EQ(out.str(), want);
        auto data = readConfig(ctx, set.xl, std::string(configFile));
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(ojson::parse(std::string(data->begin(), data->end())),
                  ojson::parse(slurp(legacyGoldenDir() / "expected" / ("v" + std::to_string(v) + ".json"))));
    }
}

TEST(ConfigMigrateEtcd, ShortV2AccessKeyKeepsTheKey) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    testing::TempDir dir;
    logger::CaptureStdout out;
    const std::string key = (fs::path(dir.path()) / "config.json").string();
    // The access key has two characters, one short of the minimum, while the secret has eleven, so
    // only the access key can be refused.
    const std::string doc = R"({"version": "2", "credentials": {"accessKeyId": "ab", "secretAccessKey": "longenough1"}})";
    ASSERT_FALSE(etcd.client->Put(Context::Background(), key, doc));
    Error err = migrateConfig(legacyStore{dir.path(), etcd.client, {}, std::nullopt});
    EXPECT_EQ(err.Message(), "Invalid credential in V2 configuration file. access key must be minimum 3 or more "
                             "characters long");
    EXPECT_EQ(etcdValue(*etcd.client, key), doc);
}

}  // namespace
}  // namespace vorex
