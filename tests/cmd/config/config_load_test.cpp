// The configuration record in the meta bucket of a real one-set erasure
// layer on temporary drives.
#include "cmd/config/config_load.h"

#include <gtest/gtest.h>

#include "cmd/config/config_object.h"
#include "cmd/config/config_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/util/ui_errors.h"

namespace vorex {
namespace {

using testing::ConfigSettingsGuard;
using testing::asBytes;
using testing::envOf;
using testing::XLSet;

const auto ctx = Context::Background();
const erasureLayout fourDrives{true, 4};

std::string bytesText(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

Result<std::string> stored(XLSet& set, std::string_view name) {
    auto b = readConfig(ctx, set.xl, std::string(name));
    if (!b.ok()) return b.err();
    return bytesText(*b);
}

TEST(ConfigLoad, SaveKeepsThePreviousBytesAsBackupAndReadsBack) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    serverConfigV33 first = newServerConfig();
    ASSERT_FALSE(saveServerConfig(ctx, set.xl, first));
    EXPECT_EQ(stored(set, configBackupFile).err(), errConfigFileNotFound) << "the first save makes no backup";
    auto firstText = stored(set, configFile);
    ASSERT_TRUE(firstText.ok());
    EXPECT_EQ(*firstText, *marshalServerConfig(first));

    serverConfigV33 second = first;
    second.Region = "us-east-2";
    second.Notify.NATS["1"].Password = "s3cret-pass";
    ASSERT_FALSE(saveServerConfig(ctx, set.xl, second));
    EXPECT_EQ(*stored(set, configBackupFile), *firstText);

    auto back = readServerConfig(ctx, set.xl, fourDrives);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(second.ConfigDiff(&*back), "");
    EXPECT_EQ(back->Notify.NATS["1"].Password, "s3cret-pass");
}

TEST(ConfigLoad, ReadRefusals) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    EXPECT_EQ(readServerConfig(ctx, set.xl, fourDrives).err(), errConfigFileNotFound);

    // An empty object reads as absent, while its existence check succeeds.
    ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), {}));
    EXPECT_EQ(readConfig(ctx, set.xl, std::string(configFile)).err(), errConfigFileNotFound);
    EXPECT_EQ(readServerConfig(ctx, set.xl, fourDrives).err(), errConfigFileNotFound);
    EXPECT_FALSE(checkConfig(ctx, set.xl, std::string(configFile)));
    EXPECT_EQ(checkConfig(ctx, set.xl, "config/absent.json"), errConfigFileNotFound);

    struct Case {
        std::string doc;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"version": "33", "region": "a", "region": "b"})", "config.json => `region` entry is duplicated"},
        {R"({"version": "33", "storageclass": {"standard": "EC:3"}})",
         "Standard storage class parity 3 should be less than or equal to 2"},
        {R"({"version": "33", "storageclass": {"standard": "EC:2", "rrs": "EC:1"}})",
         "Reduced redundancy storage class parity 1 should be greater than or equal to 2"},
        {R"({"version": "33", "cache": {"maxuse": -5}})", "config max use value should not be null or negative"},
        {R"({"version": )", "Unable to parse JSON schema due to a syntax error"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), asBytes(c.doc)));
        auto r = readServerConfig(ctx, set.xl, fourDrives);
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_NE(r.err().Message().find(c.want), std::string::npos) << c.doc << ": " << r.err().Message();
    }

    // Another version is read as it stands; loading refuses it.
    ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), asBytes(R"({"version": "32"})")));
    auto r = readServerConfig(ctx, set.xl, fourDrives);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->Version, "32");
}

TEST(ConfigLoad, LoadRefusesAnotherVersionAndPublishesNothing) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    auto before = std::make_shared<const serverConfigV33>(newServerConfig());
    activeServerConfig.store(before);
    serverConfigV33 old = newServerConfig();
    old.Version = "32";
    ASSERT_FALSE(saveServerConfig(ctx, set.xl, old));
    Error err = loadConfig(set.xl, fourDrives, envOf({}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "configuration version mismatch. Expected: \u201833\u2019, Got: \u201832\u2019");
    ASSERT_NE(err.As<uiErr>(), nullptr);
    EXPECT_EQ(err.As<uiErr>()->action, "Please ensure a valid value in the configuration file");
    EXPECT_EQ(activeServerConfig.load(), before);

    EXPECT_EQ(loadConfig(set.xl, fourDrives, envOf({})).Message(), err.Message());
    EXPECT_EQ(getValidConfig(set.xl, fourDrives).config->Version, "32") << "the record comes back with the failure";
}

TEST(ConfigLoad, PublishedRecordShowsTheEnvironmentsSettings) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    serverConfigV33 cfg = newServerConfig();
    cfg.SetWorm(false);
    cfg.SetRegion("stored");
    ASSERT_FALSE(saveServerConfig(ctx, set.xl, cfg));

    wormEnabled = true;
    wormFromEnv = true;
    ASSERT_FALSE(loadConfig(set.xl, fourDrives, envOf({})));
    auto active = activeServerConfig.load();
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(active->Worm.On);
    EXPECT_TRUE(wormEnabled.load());
    EXPECT_EQ(serverRegion.Get(), "stored");
    EXPECT_EQ(activeConfigCredential.load()->AccessKey, cfg.Credential.AccessKey);
    EXPECT_EQ(GetCredential().AccessKey, ownerCredential.load()->AccessKey);
}

TEST(ConfigLoad, FreshRecordIsStoredAndStaysPublishedWhenTheStoreFails) {
    ConfigSettingsGuard guard;
    {
        XLSet set(4);
        ASSERT_FALSE(newSrvConfig(set.xl, envOf({})));
        auto active = activeServerConfig.load();
        ASSERT_NE(active, nullptr);
        auto back = readServerConfig(ctx, set.xl, fourDrives);
        ASSERT_TRUE(back.ok()) << back.err().Message();
        EXPECT_EQ(active->ConfigDiff(&*back), "");
    }
    XLSet set(4);
    for (int i = 0; i < 4; i++) set.setAbsent(i);
    logger::LoggerTestPeer::Scope scope;
    Error err = newSrvConfig(set.xl, envOf({}));
    EXPECT_TRUE(err);
    auto active = activeServerConfig.load();
    ASSERT_NE(active, nullptr);
    EXPECT_FALSE(active->Validate());
}

TEST(ConfigLoad, SaveFailuresLeaveTheDocumentAsItWas) {
    ConfigSettingsGuard guard;
    XLSet set(4);
    serverConfigV33 cfg = newServerConfig();
    ASSERT_FALSE(saveServerConfig(ctx, set.xl, cfg));
    auto before = *stored(set, configFile);
    for (int i = 0; i < 3; i++) set.setAbsent(i);
    logger::LoggerTestPeer::Scope scope;
    cfg.Region = "changed";
    EXPECT_TRUE(saveServerConfig(ctx, set.xl, cfg));
    for (int i = 0; i < 3; i++) set.setAbsent(i, false);
    EXPECT_EQ(*stored(set, configFile), before);
}

}  // namespace
}  // namespace vorex
