#include "cmd/config/config_sys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "cmd/config/config_object.h"
#include "cmd/config/config_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::ConfigSettingsGuard;
using testing::asBytes;
using testing::envOf;
using testing::XLSet;

const auto ctx = Context::Background();


configStartup startup(std::string dir = "") {
    configStartup s;
    s.layout = {true, 4};
    s.configDir = std::move(dir);
    s.getenv = envOf({});
    s.migrations = builtConfigMigrations();
    return s;
}

TEST(ConfigVersion, Probe) {
    XLSet set(4);
    EXPECT_EQ(checkConfigVersion(set.xl, "config/config.json", "33").err, errConfigFileNotFound);
    ASSERT_FALSE(saveConfig(ctx, set.xl, "config/config.json", {}));
    EXPECT_EQ(checkConfigVersion(set.xl, "config/config.json", "33").err, errConfigFileNotFound);
    struct Case {
        std::string doc;
        bool matches;
    };
    for (const auto& c : std::vector<Case>{{R"({"version":"33"})", true},
                                           {R"({"version":"32"})", false},
                                           {R"({"version":"033"})", false}}) {
        ASSERT_FALSE(saveConfig(ctx, set.xl, "config/config.json", asBytes(c.doc)));
        auto p = checkConfigVersion(set.xl, "config/config.json", "33");
        ASSERT_FALSE(p.err) << p.err.Message();
        EXPECT_EQ(p.matches, c.matches) << c.doc;
        EXPECT_EQ(std::string(p.data.begin(), p.data.end()), c.doc);
    }
    ASSERT_FALSE(saveConfig(ctx, set.xl, "config/config.json", asBytes(R"({"version":33})")));
    EXPECT_TRUE(checkConfigVersion(set.xl, "config/config.json", "33").err);
}

TEST(ConfigSys, FirstStartStoresAndLoadsAFreshRecord) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    ConfigSys sys;
    EXPECT_EQ(sys.Init(nullptr, startup()), errInvalidArguments);
    EXPECT_EQ(initConfig(nullptr, startup()), errServerNotInitialized);
    ASSERT_FALSE(sys.Init(&set.xl, startup()));
    auto active = activeServerConfig.load();
    ASSERT_NE(active, nullptr);
    auto stored = readServerConfig(ctx, set.xl, {true, 4});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(active->ConfigDiff(&*stored), "");
    // A second start loads what the first stored.
    activeServerConfig.store(nullptr);
    ASSERT_FALSE(sys.Load(&set.xl, startup()));
    ASSERT_NE(activeServerConfig.load(), nullptr);
    EXPECT_EQ(activeServerConfig.load()->Credential.AccessKey, stored->Credential.AccessKey);
}

TEST(ConfigSys, WaitsWhileTheStorageHasNoQuorumThenLoads) {
    ConfigSettingsGuard guard;
    logger::LoggerTestPeer::Scope scope;
    logger::CaptureStdout out;
    XLSet set(4);
    ASSERT_FALSE(saveServerConfig(ctx, set.xl, newServerConfig()));
    for (int i = 0; i < 3; i++) set.setAbsent(i);

    ManualClock clock;
    configStartup s = startup();
    s.retry.clock = &clock;
    s.retry.random = [] { return 0.0; };
    // The drives come back just before the second attempt.
    std::atomic<int> attempts{0};
    auto move = s.migrations.toVorexSys;
    s.migrations.toVorexSys = [&](ObjectLayer& objAPI, const legacyStore& store) {
        if (attempts++ == 1) {
            for (int i = 0; i < 3; i++) set.setAbsent(i, false);
        }
        return move(objAPI, store);
    };
    Error result = errUnexpected;
    std::thread t([&] { result = ConfigSys().Init(&set.xl, s); });
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(2));
    t.join();
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_FALSE(result) << result.Message();
    EXPECT_NE(activeServerConfig.load(), nullptr);
    EXPECT_NE(out.str().find("Waiting for configuration to be initialized.."), std::string::npos);
}

TEST(ConfigSys, OtherFailuresEndTheWait) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    // Stored documents are migrated from version 27 on; an older one is refused.
    ASSERT_FALSE(saveConfig(ctx, set.xl, "config/config.json", asBytes(R"({"version": "26"})")));
    Error err = ConfigSys().Init(&set.xl, startup());
    EXPECT_EQ(err.Message(), "configuration version mismatch. Expected: \u201833\u2019, Got: \u201826\u2019");
}

TEST(ConfigSys, LegacyFileStartsTheLegacyMigrationButADirectoryDoesNot) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    testing::TempDir dir;
    int ran = 0;
    configStartup s = startup(dir.path());
    s.migrations.legacy = [&](const legacyStore& store) {
        ++ran;
        EXPECT_EQ(store.configDir, dir.path());
        return Error();
    };
    std::filesystem::create_directory(dir / "config.json");
    // Not a legacy file; the move cannot read it and says so.
    EXPECT_TRUE(initConfig(&set.xl, s));
    EXPECT_EQ(ran, 0);

    std::filesystem::remove(dir / "config.json");
    std::ofstream(dir / "config.json") << "{\"version\": \"33\"}";
    EXPECT_TRUE(initConfig(&set.xl, s));  // its empty credential is refused by the load
    EXPECT_EQ(ran, 1);
}

TEST(ConfigStorageNotReady, OnlyQuorumAndNotInitialised) {
    EXPECT_TRUE(configStorageNotReady(Error::New("x: Storage resources are insufficient for the read operation.")));
    EXPECT_TRUE(configStorageNotReady(Error::New("Storage resources are insufficient for the write operation.")));
    EXPECT_TRUE(configStorageNotReady(errServerNotInitialized));
    EXPECT_FALSE(configStorageNotReady(errDiskNotFound));
    EXPECT_FALSE(configStorageNotReady(errConfigFileNotFound));
}

}  // namespace
}  // namespace vorex
