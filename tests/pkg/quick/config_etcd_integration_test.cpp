/*
 * Checks saving, loading and reading the version when an etcd client is passed, so that the name
 * is a key and not a path. A record goes in through SaveConfig or as raw text through Put, and
 * comes back both as stored bytes and as a decoded record. The last test swaps the running server
 * for a port that refuses connections and expects the same message from the three entry points.
 */
#include <gtest/gtest.h>

#include "pkg/etcd/etcd_server.h"
#include "pkg/quick/config.h"
#include "pkg/quick/not_exist.h"
#include "pkg/quick/test_records.h"

namespace vorex::quick {
namespace {

using testing::testConfig;

TEST(QuickConfigEtcd, SaveAndLoadUnderAKey) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    for (const std::string key : {"config/config.json", "config/config.yaml"}) {
        SCOPED_TRACE(key);
        testConfig rec;
        rec.Version = "33";
        rec.Credential = {"ak", "sk"};
        rec.Users["u"] = {"1", "2"};
        ASSERT_FALSE(SaveConfig(rec, key, etcd.client));
        // The key holds the document in the form of its extension; no backup key is made.
        auto stored = etcd.client->Get(Context(), key);
        ASSERT_TRUE(stored.ok());
        ASSERT_EQ(stored->Kvs.size(), 1u);
        bool yaml = key.ends_with(".yaml");
        EXPECT_EQ(stored->Kvs[0].Value.find("\"version\"") != std::string::npos, !yaml) << stored->Kvs[0].Value;
        // Saving over an existing key is the step that leaves an ".old" copy when the target is a
        // file, so the zero count below means something only after this second save.
        ASSERT_FALSE(SaveConfig(rec, key, etcd.client));
        EXPECT_EQ(etcd.client->Get(Context(), key + ".old")->Count, 0);

        testConfig back;
        auto loaded = LoadConfig(key, etcd.client, back);
        ASSERT_FALSE(loaded.err) << loaded.err.Message();
        EXPECT_TRUE(Codec<testConfig>::Equal(rec, back));
        auto version = GetVersion(key, etcd.client);
        ASSERT_TRUE(version.ok());
        EXPECT_EQ(*version, "33");
    }
}

TEST(QuickConfigEtcd, MissingKeyDoesNotExistAndDuplicatesAreAccepted) {
    etcd::testing::RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    testConfig rec;
    auto loaded = LoadConfig("config/absent.json", etcd.client, rec);
    // The config is set although the load failed; err, not config, tells whether the key was
    // there.
    ASSERT_TRUE(loaded.config);
    EXPECT_EQ(loaded.err, errNotExist);
    EXPECT_EQ(loaded.err.Message(), "file does not exist");
    EXPECT_TRUE(isNotExist(loaded.err));

    // Put bypasses SaveConfig, whose encoder writes a member once. The file path refuses such
    // text, but here it loads and the later member wins, leaving Version "2".
    ASSERT_FALSE(etcd.client->Put(Context(), "config/dup.json", R"({"version": "1", "version": "2"})"));
    loaded = LoadConfig("config/dup.json", etcd.client, rec);
    ASSERT_FALSE(loaded.err) << loaded.err.Message();
    EXPECT_EQ(rec.Version, "2");
}

TEST(QuickConfigEtcd, UnreachableClusterGivesTheUnreachableText) {
    etcd::testing::RefusingPort refusing;
    std::string ep = "http://127.0.0.1:" + std::to_string(refusing.Port());
    etcd::Config cfg{{ep}, {}};
    cfg.RequestTimeout = std::chrono::milliseconds(300);
    auto clnt = etcd::Client::New(cfg);
    // The client is created without error although nothing listens, so the failure first shows in
    // the requests below.
    ASSERT_TRUE(clnt.ok());
    std::string want = "etcd setup is unreachable, please check your endpoints [" + ep + "]";
    testConfig rec;
    EXPECT_EQ(SaveConfig(rec, "config/config.json", *clnt).Message(), want);
    EXPECT_EQ(LoadConfig("config/config.json", *clnt, rec).err.Message(), want);
    EXPECT_EQ(GetVersion("config/config.json", *clnt).err().Message(), want);
}

}  // namespace
}  // namespace vorex::quick
