/*
 * Checks the configuration migration both as a whole and one step at a time. migrateConfig lifts a
 * legacy record in a directory to version 28, migrateConfigToVorexSys moves it into the meta
 * bucket, and migrateVorexSysConfig takes the stored document on to 33. Each stage reads what the
 * one before it left, so full runs call them in that order. The other tests run single steps to
 * pin the rules for each version, or make a stage fail and check that the record and its version
 * stay as they were. Some steps also read process-wide settings, such as the cache percentage and
 * the compression lists.
 */
#include "cmd/config/config_migrate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/config/config_object.h"
#include "cmd/config/config_sys.h"
#include "cmd/config/config_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/dynamic_timeout.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testing::ConfigSettingsGuard;
using testing::XLSet;
using ojson = nlohmann::ordered_json;

const auto ctx = Context::Background();

fs::path sourceDir() {
    // Without the variable the path is relative, so the tests must then run from a directory two
    // levels below the source root.
    const char* env = std::getenv("VOREX_SOURCE_DIR");
    return env ? env : "../..";
}
fs::path goldenDir() { return sourceDir() / "tests/cmd/config/testdata/legacy"; }

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void writeFile(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// Returns "" when the document cannot be read. Passing that on to ojson::parse throws, so a
// missing document fails a test instead of comparing as empty.
std::string stored(ObjectLayer& obj) {
    auto data = readConfig(ctx, obj, std::string(configFile));
    return data.ok() ? std::string(data->begin(), data->end()) : "";
}

std::string migratedLine(const std::string& name, int from) {
    return "Configuration file " + name + " migrated from version '" + std::to_string(from) + "' to '" +
           std::to_string(from + 1) + "' successfully.\n";
}

// One configuration directory with a legacy record, console output captured.
struct legacyFixture {
    // Members are built in this order and destroyed in reverse, so the guard outlives both the
    // directory and the console capture.
    ConfigSettingsGuard guard;
    testing::TempDir dir;
    logger::CaptureStdout out;
    // There is no etcd client, so the record is the local file, and no drive layout, so storage
    // classes are not checked against the drives. Tests that need that check set `layout` on the
    // returned copy.
    legacyStore store() const { return legacyStore{dir.path(), nullptr, testing::envOf({}), std::nullopt}; }
    fs::path config() const { return dir / "config.json"; }
    std::string name() const { return config().string(); }
    // Reads the file again on each call, so it shows the state after the latest step. A missing or
    // malformed file makes the parse throw.
    ojson doc() const { return ojson::parse(readFile(config())); }
};

// Every golden legacy document runs the whole chain into the meta bucket and
// comes out as its golden version-33 document (compared as JSON values with
// member order, since the stored form is compact).
TEST(ConfigMigrate, GoldenDocumentsReachVersion33) {
    for (int v = 2; v <= 27; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        // A new fixture and set for each version keep files, stored documents and captured output
        // from carrying over to the next one.
        legacyFixture f;
        XLSet set(4);
        const std::string legacy = readFile(goldenDir() / ("v" + std::to_string(v) + ".json"));
        ASSERT_FALSE(legacy.empty());
        writeFile(f.config(), legacy);
        ASSERT_FALSE(migrateConfig(f.store()));
        EXPECT_EQ(f.doc()["version"], "28");
        // The second member holds the namespace locks. It stays null here because only one caller
        // moves the configuration; ConcurrentMovesMoveOnce passes a real one.
        vorexSysMigration m{f.store(), nullptr};
        ASSERT_FALSE(migrateConfigToVorexSys(set.xl, m));
        EXPECT_FALSE(fs::exists(f.config()));
        EXPECT_TRUE(fs::exists(f.dir / "config.json.deprecated"));
        ASSERT_FALSE(migrateVorexSysConfig(set.xl, m));

        std::string want;
        // Steps below 28 print the path of the legacy file, later ones the name in the meta
        // bucket. With v = 25 that is three lines for the path and then five for
        // config/config.json.
        for (int k = v; k < 28; ++k) want += migratedLine(f.name(), k);
        for (int k = 28; k < 33; ++k) want += migratedLine("config/config.json", k);
        EXPECT_EQ(f.out.str(), want);
        // Console output must not contain this secret.
        EXPECT_EQ(f.out.str().find("legacysecret123"), std::string::npos);

        const std::string got = stored(set.xl);
        const fs::path expected = goldenDir() / "expected" / ("v" + std::to_string(v) + ".json");
        // With this variable set, the expected file is rewritten from the result just before the
        // comparison. Such a run refreshes the golden files and cannot notice a change in the
        // migration.
        if (std::getenv("VOREX_WRITE_GOLDEN")) writeFile(expected, ojson::parse(got).dump(1, '\t') + "\n");
        ASSERT_TRUE(fs::exists(expected));
        EXPECT_EQ(ojson::parse(got), ojson::parse(readFile(expected)));
        // A second run finds nothing to do.
        ASSERT_FALSE(migrateVorexSysConfig(set.xl, m));
        // Compared as text, not as JSON, so even a rewrite of the same values in another form
        // would fail.
        EXPECT_EQ(stored(set.xl), got);
    }
}

TEST(ConfigMigrate, StartUpMigratesAndLoadsALegacyFile) {
    legacyFixture f;
    XLSet set(4);
    writeFile(f.config(), readFile(goldenDir() / "v2.json"));
    configStartup s;
    // Matches the set of four drives created above.
    s.layout = {true, 4};
    s.configDir = f.dir.path();
    s.getenv = testing::envOf({});
    // Init is the only call made here, so it has to run the whole chain itself and publish the
    // result in activeServerConfig, which is read next.
    ASSERT_FALSE(ConfigSys().Init(&set.xl, s));
    auto active = activeServerConfig.load();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->Version, "33");
    EXPECT_EQ(active->Credential.AccessKey, "legacyadmin");
    EXPECT_EQ(active->Region, "us-west-1");
    EXPECT_TRUE(fs::exists(f.dir / "config.json.deprecated"));
}

TEST(ConfigMigrate, ShortV2AccessKeyStopsAndKeepsTheRecord) {
    legacyFixture f;
    const std::string doc = R"({"version": "2", "credentials": {"accessKeyId": "ab", "secretAccessKey": "longenough1"}})";
    writeFile(f.config(), doc);
    Error err = migrateConfig(f.store());
    EXPECT_EQ(err.Message(), "Invalid credential in V2 configuration file. access key must be minimum 3 or more "
                             "characters long");
    EXPECT_EQ(readFile(f.config()), doc);
    // A step prints its line only on success, so a refused document leaves the output empty.
    EXPECT_EQ(f.out.str(), "");
    // "abc" just meets the minimum of three characters, so the check goes on to the secret, whose
    // five characters are below the minimum of eight.
    writeFile(f.config(), R"({"version": "2", "credentials": {"accessKeyId": "abc", "secretAccessKey": "short"}})");
    EXPECT_EQ(migrateConfig(f.store()).Message(),
              "Invalid credential in V2 configuration file. secret key must be minimum 8 or more characters long");
}

TEST(ConfigMigrate, FsUsersVersion1IsRemovedOtherVersionsRefused) {
    legacyFixture f;
    writeFile(f.dir / "fsUsers.json", R"({"version": "1", "accessKeyId": "a", "secretAccessKey": "s3cr3tkey"})");
    // There is no config.json in the directory, so the call succeeds after it has dealt with
    // fsUsers.json alone.
    ASSERT_FALSE(migrateConfig(f.store()));
    EXPECT_FALSE(fs::exists(f.dir / "fsUsers.json"));
    EXPECT_EQ(f.out.str(), "Removed unsupported config version \u20181\u2019.\n");

    writeFile(f.dir / "fsUsers.json", R"({"version": "2"})");
    EXPECT_EQ(migrateConfig(f.store()).Message(), "unrecognized config version \u20182\u2019");
    EXPECT_TRUE(fs::exists(f.dir / "fsUsers.json"));

    // The version is a number here, not a string. That counts as a failure to load and not as
    // version 1, so the file is not treated as one to remove.
    writeFile(f.dir / "fsUsers.json", R"({"version": 1})");
    // rfind with position 0 can match only at the start, which makes this a prefix check. The text
    // after the prefix comes from the parser and is left open.
    EXPECT_EQ(migrateConfig(f.store()).Message().rfind("Unable to load config version \u20181\u2019. ", 0), 0u);
}

TEST(ConfigMigrate, VersionsWithoutAStepAreLeftAlone) {
    // Versions 1, 28 and 33 lie outside the range 2 to 27 that has legacy steps, and "" and "x"
    // are not versions at all. All five count as success, and the file stays the same byte for
    // byte.
    for (const char* v : {"1", "28", "33", "", "x"}) {
        legacyFixture f;
        const std::string doc = std::string(R"({"version": ")") + v + R"(", "region": "keep"})";
        writeFile(f.config(), doc);
        EXPECT_FALSE(migrateConfig(f.store())) << v;
        EXPECT_EQ(readFile(f.config()), doc);
        EXPECT_EQ(f.out.str(), "");
    }
    legacyFixture none;
    EXPECT_FALSE(migrateConfig(none.store()));
    // A step that finds no record succeeds and must not create one.
    for (int v = 2; v <= 27; ++v) EXPECT_FALSE(migrateLegacyStep(none.store(), v));
    EXPECT_FALSE(fs::exists(none.config()));
}

TEST(ConfigMigrate, AStepForAnotherVersionChangesNothing) {
    legacyFixture f;
    const std::string doc = readFile(goldenDir() / "v17.json");
    writeFile(f.config(), doc);
    // A step acts only on a record of its own version and otherwise reports success without
    // writing. Steps can therefore be tried in sequence, whatever version the record starts from.
    EXPECT_FALSE(migrateLegacyStep(f.store(), 16));
    EXPECT_EQ(readFile(f.config()), doc);
    EXPECT_EQ(f.out.str(), "");
}

TEST(ConfigMigrate, LoggerTargetsOfVersion5BecomeNotificationTargets) {
    legacyFixture f;
    writeFile(f.config(), R"({"version": "5", "credential": {"accessKey": "abc", "secretKey": "abcdefgh"},
        "logger": {"amqp": {"enable": true, "url": ""}, "redis": {"enable": true, "address": "cache.local:6380", "key": "k"}}})");
    ASSERT_FALSE(migrateLegacyStep(f.store(), 5));
    ojson d = f.doc();
    EXPECT_EQ(d["version"], "6");
    ASSERT_TRUE(d["notify"]["redis"].is_object());
    // Only the redis target has an address, so it alone becomes an entry, under the key "1".
    EXPECT_EQ(d["notify"]["redis"].size(), 1u);
    EXPECT_EQ(d["notify"]["redis"]["1"]["address"], "cache.local:6380");
    EXPECT_EQ(d["notify"]["redis"]["1"]["enable"], true);
    // amqp was enabled, but its url is empty, so it ends up null just like the kinds that the
    // logger section never named.
    for (const char* k : {"amqp", "nats", "elasticsearch", "postgresql", "kafka"}) EXPECT_TRUE(d["notify"][k].is_null()) << k;
    // The previous record stays as "<name>.old".
    EXPECT_EQ(ojson::parse(readFile(f.dir / "config.json.old"))["version"], "5");

    // An address that does not parse ends the step with the parser's own error.
    writeFile(f.config(), R"({"version": "5", "credential": {"accessKey": "abc", "secretKey": "abcdefgh"},
        "logger": {"redis": {"address": "cache.local:99999"}}})");
    // Port 99999 is above 65535, the highest TCP port. The step fails before it saves, so the
    // record keeps version 5.
    Error err = migrateLegacyStep(f.store(), 5);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Message().find("Failed"), std::string::npos) << err.Message();
    EXPECT_EQ(f.doc()["version"], "5");
}

TEST(ConfigMigrate, NotificationKindRules) {
    // One step run on its own. `from` is both the version of the document and the number of the
    // step, and `check` receives the document as saved.
    struct Case {
        int from;
        std::string doc;
        std::function<void(const ojson&)> check;
    };
    // Both values sit exactly on the minimum lengths, three and eight characters, so the
    // credential check passes in every case.
    const std::string cred = R"("credential": {"accessKey": "abc", "secretKey": "abcdefgh"})";
    std::vector<Case> cases = {
        {11, R"({"version": "11", )" + cred + R"(, "notify": {"nats": {"1": {"enable": true, "address": ""}}}})",
         [](const ojson& d) {
             // The kind had an entry, but without an address it is dropped. The kind stays an
             // empty object and gets no default entry, unlike the next case, where `nats` is empty
             // from the start and receives a disabled "1".
             EXPECT_TRUE(d["notify"]["nats"].is_object());
             EXPECT_TRUE(d["notify"]["nats"].empty());
             EXPECT_EQ(d["notify"]["kafka"].size(), 1u);
         }},
        {11, R"({"version": "11", )" + cred + R"(, "notify": {"nats": {}}})",
         [](const ojson& d) { EXPECT_EQ(d["notify"]["nats"]["1"]["enable"], false); }},
        {15, R"({"version": "15", )" + cred + R"(, "logger": {"console": {"enable": true}, "file": {"enable": true, "fileName": "/x"}}})",
         [](const ojson& d) {
             // Step 15 does not carry the logger settings over: both targets were enabled and come
             // out disabled, and the file name is emptied. The member is also spelled `filename`
             // from here on, not `fileName`.
             EXPECT_EQ(d["logger"], ojson::parse(R"({"console": {"enable": false}, "file": {"enable": false, "filename": ""}})"));
             EXPECT_TRUE(d["notify"]["mqtt"].is_null());
             EXPECT_EQ(d["notify"]["mysql"].size(), 1u);
         }},
        {16, R"({"version": "16", )" + cred + R"(, "notify": {"elasticsearch": {"a": {"enable": true, "format": "access", "index": "i"}, "b": {"index": "j"}}, "redis": null, "mqtt": {"m": {"enable": true}}}})",
         [](const ojson& d) {
             // Step 16 sets the format to "namespace" whether the entry had another value, as in
             // "a", or none, as in "b". The other members of the entry survive.
             EXPECT_EQ(d["notify"]["elasticsearch"]["a"]["format"], "namespace");
             EXPECT_EQ(d["notify"]["elasticsearch"]["a"]["index"], "i");
             EXPECT_EQ(d["notify"]["elasticsearch"]["a"]["enable"], true);
             EXPECT_EQ(d["notify"]["elasticsearch"]["b"]["format"], "namespace");
             // A null kind gets a default entry. Its format is empty here, whereas the default
             // that step 17 adds below has "namespace".
             EXPECT_EQ(d["notify"]["redis"]["1"]["format"], "");
             EXPECT_EQ(d["notify"]["redis"]["1"]["enable"], false);
             // The enabled mqtt target is not carried over; the kind becomes null in this step and
             // the next.
             EXPECT_TRUE(d["notify"]["mqtt"].is_null());
         }},
        {17, R"({"version": "17", )" + cred + R"(, "notify": {"redis": {}, "mqtt": {"m": {"enable": true}}}})",
         [](const ojson& d) {
             EXPECT_EQ(d["notify"]["redis"]["1"]["format"], "namespace");
             EXPECT_TRUE(d["notify"]["mqtt"].is_null());
         }},
        {18, R"({"version": "18", )" + cred + R"(, "notify": {"mqtt": {"m": {"enable": true}}}})",
         [](const ojson& d) {
             // Step 18 replaces the target "m" with one default entry "1", which is disabled, so
             // an mqtt target from the old record does not survive.
             EXPECT_EQ(d["notify"]["mqtt"].size(), 1u);
             EXPECT_EQ(d["notify"]["mqtt"]["1"]["enable"], false);
         }},
        {19, R"({"version": "19", "browser": "", )" + cred + R"(})",
         [](const ojson& d) {
             // The document has no domain and no logger section, so the step writes both with
             // empty defaults.
             EXPECT_EQ(d["domain"], "");
             EXPECT_EQ(d["browser"], "on");  // an empty flag reads as on
             EXPECT_EQ(d["logger"]["file"]["filename"], "");
         }},
        {20, R"({"version": "20", )" + cred + R"(, "logger": {"console": {"enable": true}}})",
         [](const ojson& d) { EXPECT_FALSE(d.contains("logger")); }},
        {21, R"({"version": "21", )" + cred + R"(})",
         [](const ojson& d) { EXPECT_EQ(d["storageclass"], ojson::parse(R"({"standard": "", "rrs": ""})")); }},
        {22, R"({"version": "22", )" + cred + R"(})",
         [](const ojson& d) {
             // With no cache section in the document, the step adds one with these defaults.
             EXPECT_EQ(d["cache"], ojson::parse(R"({"drives": [], "expiry": 90, "maxuse": 0, "exclude": []})"));
         }},
        {24, R"({"version": "24", )" + cred + R"(, "worm": "on"})", [](const ojson& d) { EXPECT_EQ(d["worm"], "off"); }},
        {25, R"({"version": "25", )" + cred + R"(, "cache": {"maxuse": 50}})",
         [](const ojson& d) { EXPECT_EQ(d["cache"]["maxuse"], 80); }},
        {26, R"({"version": "26", )" + cred + R"(, "logger": {"console": {"enabled": false}, "http": {"x": {"enabled": true, "endpoint": "http://a"}}}})",
         [](const ojson& d) {
             // Logger settings start afresh in step 26: the console is on although the document
             // had it off, and the http target "x" gives way to a disabled "1" with no endpoint.
             EXPECT_EQ(d["logger"], ojson::parse(R"({"console": {"enabled": true}, "http": {"1": {"enabled": false, "endpoint": ""}}})"));
         }},
        {27, R"({"version": "27", )" + cred + R"(, "browser": "on", "domain": "d", "kms": {"vault": {"endpoint": "http://v"}}})",
         [](const ojson& d) {
             // Step 27 removes browser and domain from the document and resets the vault settings,
             // so the endpoint given above is lost.
             EXPECT_FALSE(d.contains("browser"));
             EXPECT_FALSE(d.contains("domain"));
             EXPECT_EQ(d["kms"]["vault"]["endpoint"], "");
             EXPECT_EQ(d["kms"]["vault"]["key-id"]["version"], 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        legacyFixture f;
        writeFile(f.config(), c.doc);
        ASSERT_FALSE(migrateLegacyStep(f.store(), c.from));
        ojson d = f.doc();
        EXPECT_EQ(d["version"], std::to_string(c.from + 1));
        c.check(d);
        // Exactly one line shows that a single step ran and that the chain did not go on from
        // there.
        EXPECT_EQ(f.out.str(), migratedLine(f.name(), c.from));
    }
}

TEST(ConfigMigrate, CacheMaxUseIsResetThenTakenFromTheProcess) {
    legacyFixture f;
    writeFile(f.config(), R"({"version": "23", "credential": {"accessKey": "abc", "secretKey": "abcdefgh"}, "cache": {"expiry": 7, "maxuse": 50}})");
    ASSERT_FALSE(migrateLegacyStep(f.store(), 23));
    // Step 23 resets the stored 50 to 0 but keeps the expiry, so the two cache members follow
    // different rules.
    EXPECT_EQ(f.doc()["cache"]["maxuse"], 0);
    EXPECT_EQ(f.doc()["cache"]["expiry"], 7);
    ASSERT_FALSE(migrateLegacyStep(f.store(), 24));
    EXPECT_EQ(f.doc()["cache"]["maxuse"], 0);
    // Step 25 takes the percentage from this process-wide value and not from the document: the
    // stored 0 becomes 70.
    cacheMaxUsePercent.store(70);
    ASSERT_FALSE(migrateLegacyStep(f.store(), 25));
    EXPECT_EQ(f.doc()["cache"]["maxuse"], 70);
}

// Safe form: a record without its "notify" or "logger" section migrates
// with the default entries instead of failing.
TEST(ConfigMigrate, MissingSectionsMigrateWithDefaults) {
    // These versions enter the chain at different points. `notify` is present but null and
    // `logger` is absent altogether, so both ways of lacking a section are covered.
    for (int v : {6, 13, 16, 19, 21}) {
        SCOPED_TRACE(v);
        legacyFixture f;
        writeFile(f.config(), R"({"version": ")" + std::to_string(v) +
                                  R"(", "credential": {"accessKey": "abc", "secretKey": "abcdefgh"}, "notify": null})");
        ASSERT_FALSE(migrateConfig(f.store()));
        ojson d = f.doc();
        EXPECT_EQ(d["version"], "28");
        EXPECT_EQ(d["notify"]["webhook"]["1"]["enable"], false);
        EXPECT_EQ(d["logger"]["console"]["enabled"], true);
    }
}

TEST(ConfigMigrate, LoadFailuresNameTheSourceVersion) {
    legacyFixture f;
    writeFile(f.config(), R"({"version": "19", "region": "a", "region": "b"})");
    // Called directly, the step puts its source version in front of the parser's message.
    EXPECT_EQ(migrateLegacyStep(f.store(), 19).Message(),
              "Unable to load config version \u201819\u2019. config.json => `region` entry is duplicated");
    // The version probe before the chain returns its error as it is.
    EXPECT_EQ(migrateConfig(f.store()).Message(), "config.json => `region` entry is duplicated");
    writeFile(f.config(), R"({"version": "26", "cache": {"expiry": -1}})");
    // The step from 26 uses a message without a version, unlike the step from 14 below. A negative
    // expiry is enough to make the load fail.
    EXPECT_EQ(migrateConfig(f.store()).Message().rfind("Unable to load config file. ", 0), 0u);
    // "maybe" is not a valid flag value, while an empty string would read as on.
    writeFile(f.config(), R"({"version": "14", "browser": "maybe"})");
    EXPECT_EQ(migrateConfig(f.store()).Message().rfind("Unable to load config version \u201814\u2019. ", 0), 0u);
    EXPECT_EQ(f.out.str(), "");
}

// Safe form: a failed save leaves the previous version, and the next run resumes.
TEST(ConfigMigrate, FailedSaveKeepsThePreviousVersionAndResumes) {
    legacyFixture f;
    writeFile(f.config(), readFile(goldenDir() / "v22.json"));
    // Each step keeps the previous record under this name. A directory with a file in it cannot be
    // replaced by that backup, so the save fails.
    fs::create_directory(f.dir / "config.json.old");
    writeFile(fs::path(f.dir / "config.json.old") / "x", "blocks the backup");
    Error err = migrateConfig(f.store());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("Failed to migrate config from \u201822\u2019 to \u201823\u2019. ", 0), 0u)
        << err.Message();
    EXPECT_EQ(f.doc()["version"], "22");
    EXPECT_EQ(f.out.str(), "");
    fs::remove_all(f.dir / "config.json.old");
    ASSERT_FALSE(migrateConfig(f.store()));
    EXPECT_EQ(f.doc()["version"], "28");
    // Each step overwrites the backup, so after the chain it holds the input of the last step, 27
    // to 28.
    EXPECT_EQ(ojson::parse(readFile(f.dir / "config.json.old"))["version"], "27");
}

TEST(ConfigMigrate, VorexSysStepsStartAt27) {
    ConfigSettingsGuard guard;
    logger::CaptureStdout out;
    XLSet set(4);
    testing::TempDir dir;
    vorexSysMigration m{legacyStore{dir.path(), nullptr, testing::envOf({}), std::nullopt}, nullptr};
    const std::string v26 = R"({"version":"26","region":"x"})";
    // Version 26 has a step for legacy files but none for documents in the meta bucket, so the
    // call succeeds without writing or printing.
    ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), testing::asBytes(v26)));
    EXPECT_FALSE(migrateVorexSysConfig(set.xl, m));
    EXPECT_EQ(stored(set.xl), v26);
    EXPECT_EQ(out.str(), "");

    auto cfg = newServerConfig();
    cfg.Version = "29";
    cfg.Region = "r29";
    auto text = marshalServerConfig(cfg);
    ASSERT_TRUE(text.ok());
    ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), testing::asBytes(*text)));
    ASSERT_FALSE(migrateVorexSysConfig(set.xl, m));
    std::string want;
    // Starting from 29, four steps run: 29, 30, 31 and 32.
    for (int k = 29; k < 33; ++k) want += migratedLine("config/config.json", k);
    EXPECT_EQ(out.str(), want);
    // Reading through the server's own loader, with a layout, checks that the result is a document
    // the server accepts and not merely valid JSON.
    auto got = readServerConfig(ctx, set.xl, {true, 4});
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Version, "33");
    EXPECT_EQ(got->Region, "r29");
    EXPECT_EQ(got->Credential.AccessKey, cfg.Credential.AccessKey);
    EXPECT_EQ(got->Notify.NSQ.size(), 1u);
    EXPECT_EQ(got->Compression.Extensions, globalCompressionConfig()->compressExtensions);
    // Compact JSON, as the steps write it.
    EXPECT_EQ(stored(set.xl).find('\n'), std::string::npos);

    // No document: nothing to migrate, the probe's error.
    XLSet empty(4);
    EXPECT_EQ(migrateVorexSysConfig(empty.xl, m), errConfigFileNotFound);
    // A single step treats a missing document as nothing to do, while the full run above returns
    // errConfigFileNotFound.
    EXPECT_FALSE(migrateVorexSysStep(empty.xl, 27));
}

TEST(ConfigMigrate, CompressListsComeFromTheProcess) {
    ConfigSettingsGuard guard;
    logger::CaptureStdout out;
    XLSet set(4);
    CompressionConfig c;
    c.compressExtensions = {".txt", ".csv"};
    setGlobalCompressionConfig(c);
    ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), testing::asBytes(R"({"version":"29","compress":{"enabled":true}})")));
    ASSERT_FALSE(migrateVorexSysStep(set.xl, 29));
    ojson d = ojson::parse(stored(set.xl));
    EXPECT_EQ(d["version"], "30");
    // The stored `enabled` is not kept: step 29 writes a new section that is turned off and takes
    // its extensions from the process-wide configuration set above.
    EXPECT_EQ(d["compress"]["enabled"], false);
    EXPECT_EQ(d["compress"]["extensions"], ojson::parse(R"([".txt", ".csv"])"));
}

TEST(ConfigMigrate, MoveFindsTheDeprecatedCopyAndLeavesAnExistingDocument) {
    legacyFixture f;
    XLSet set(4);
    vorexSysMigration m{f.store(), nullptr};
    auto cfg = newServerConfig();
    cfg.Version = "28";
    cfg.Region = "from-deprecated";
    writeFile(f.dir / "config.json.deprecated", *marshalServerConfig(cfg));
    ASSERT_FALSE(migrateConfigToVorexSys(set.xl, m));
    EXPECT_EQ(ojson::parse(stored(set.xl))["region"], "from-deprecated");
    // The move copies the document without changing its version; migrateVorexSysConfig does that
    // afterwards.
    EXPECT_EQ(ojson::parse(stored(set.xl))["version"], "28");

    // The document exists: a legacy config.json is neither read nor moved aside.
    writeFile(f.config(), "not json");
    ASSERT_FALSE(migrateConfigToVorexSys(set.xl, m));
    EXPECT_TRUE(fs::exists(f.config()));

    // A legacy copy that cannot be read ends the move; nothing is written.
    XLSet other(4);
    // config.json still holds "not json", and this set has no document yet, so the move has to
    // read the file and fails.
    EXPECT_TRUE(migrateConfigToVorexSys(other.xl, m));
    EXPECT_EQ(checkConfig(ctx, other.xl, std::string(configFile)), errConfigFileNotFound);
    EXPECT_TRUE(fs::exists(f.config()));

    // No legacy copy anywhere: the default document.
    legacyFixture g;
    XLSet fresh(4);
    ASSERT_FALSE(migrateConfigToVorexSys(fresh.xl, vorexSysMigration{g.store(), nullptr}));
    // The default document is written at the newest version straight away, so it needs no steps.
    EXPECT_EQ(ojson::parse(stored(fresh.xl))["version"], "33");
}

// Safe form: two nodes starting together move the configuration once; the
// transaction lock makes the second find the first's document.
TEST(ConfigMigrate, ConcurrentMovesMoveOnce) {
    ConfigSettingsGuard guard;
    logger::CaptureStdout out;
    XLSet set(4);
    auto locks = newNSLock(false);
    testing::TempDir a, b;
    for (auto* d : {&a, &b}) {
        auto cfg = newServerConfig();
        cfg.Version = "28";
        // The region marks which node a document came from, which is how the checks below tell
        // whose configuration was stored.
        cfg.Region = d == &a ? "node-a" : "node-b";
        writeFile(*d / "config.json", *marshalServerConfig(cfg));
    }
    // Node b waits for the lock that node a holds while it moves.
    auto held = locks->NewNSLock(ctx, systemMetaBucket, "config/config.json.transaction");
    // Taken before the thread starts, so node b cannot complete its move until the lock is
    // released.
    ASSERT_FALSE(held->GetLock(operationLockTimeout));
    // Both start as errors, so a thread that never assigns its result fails the checks.
    Error ea = errUnexpected, eb = errUnexpected;
    std::thread tb([&] { eb = migrateConfigToVorexSys(set.xl, {{b.path(), nullptr, {}, std::nullopt}, locks}); });
    // The main thread plays node a and stores the document while it holds the lock. When node b
    // gets the lock, it finds that document and leaves it, so the region stays "node-a".
    ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), testing::asBytes(readFile(a / "config.json"))));
    held->Unlock();
    // Joining first makes it safe to read `eb`, which the thread writes.
    tb.join();
    EXPECT_FALSE(eb);
    EXPECT_EQ(ojson::parse(stored(set.xl))["region"], "node-a");

    XLSet race(4);
    std::thread ta([&] { ea = migrateConfigToVorexSys(race.xl, {{a.path(), nullptr, {}, std::nullopt}, locks}); });
    std::thread tb2([&] { eb = migrateConfigToVorexSys(race.xl, {{b.path(), nullptr, {}, std::nullopt}, locks}); });
    ta.join();
    tb2.join();
    EXPECT_FALSE(ea);
    EXPECT_FALSE(eb);
    std::string region = ojson::parse(stored(race.xl))["region"];
    // Either node may win the lock, so both regions are valid. What matters is that neither call
    // fails and that the result is one node's document.
    EXPECT_TRUE(region == "node-a" || region == "node-b") << region;
}

TEST(ConfigMigrate, LegacyVersion28FileIsMovedThenMigratedInFiveSteps) {
    legacyFixture f;
    XLSet set(4);
    auto cfg = newServerConfig();
    cfg.Version = "28";
    writeFile(f.config(), *marshalServerConfig(cfg));
    ASSERT_FALSE(migrateConfig(f.store()));
    // 28 is where the legacy chain ends, so migrateConfig has nothing to do for this file.
    EXPECT_EQ(f.out.str(), "");
    vorexSysMigration m{f.store(), nullptr};
    ASSERT_FALSE(migrateConfigToVorexSys(set.xl, m));
    EXPECT_EQ(ojson::parse(stored(set.xl))["version"], "28");
    EXPECT_TRUE(fs::exists(f.dir / "config.json.deprecated"));
    ASSERT_FALSE(migrateVorexSysConfig(set.xl, m));
    std::string want;
    for (int k = 28; k < 33; ++k) want += migratedLine("config/config.json", k);
    EXPECT_EQ(f.out.str(), want);
}

TEST(ConfigMigrate, LegacyDecoderNormalisesByVersion) {
    // These two functions work on text alone, with no store, so the rules can be checked without
    // files.
    auto step = migrateLegacyDocument(20, R"({"version": "20", "domain": "d", "logger": {}})");
    ASSERT_TRUE(step.ok()) << step.err().Message();
    EXPECT_EQ(ojson::parse(*step)["domain"], "d");
    EXPECT_FALSE(ojson::parse(*step).contains("logger"));
    // Member names match regardless of case, members the version does not know are dropped, and an
    // empty flag becomes "on".
    auto got = decodeLegacyDocument(16, R"({"VERSION": "16", "unknown": 1, "browser": ""})");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    ojson d = ojson::parse(*got);
    EXPECT_EQ(d["version"], "16");
    EXPECT_FALSE(d.contains("unknown"));
    EXPECT_EQ(d["browser"], "on");
    // Three kinds of refusal: a version given as a number, a version with no decoder, and a
    // notification kind given as an array instead of an object.
    EXPECT_TRUE(decodeLegacyDocument(16, R"({"version": 16})").err());
    EXPECT_TRUE(decodeLegacyDocument(1, "{}").err());
    EXPECT_TRUE(decodeLegacyDocument(6, R"({"notify": {"nats": []}})").err());
}

// A document whose storage classes the drives cannot hold (parity 3 of a
// set of 4) is refused by the step that would migrate it, as the server's
// load would refuse it: nothing is written and the document keeps its
// version, wherever it is (meta bucket, legacy file, the move between them).
TEST(ConfigMigrate, StorageClassesTheDrivesCannotHoldAreRefusedBeforeAnyWrite) {
    // The limit is half the set: with four drives, parity may be 2 at most, so 3 is refused.
    const std::string tooHigh = "Standard storage class parity 3 should be less than or equal to 2";
    {
        ConfigSettingsGuard guard;
        logger::CaptureStdout out;
        XLSet set(4);
        testing::TempDir dir;
        configStartup s;
        s.layout = {true, 4};
        s.configDir = dir.path();
        s.getenv = testing::envOf({});
        auto cfg = newServerConfig();
        cfg.Version = "30";
        cfg.StorageClass.Standard = storageClass{"EC", 3};
        auto text = marshalServerConfig(cfg);
        ASSERT_TRUE(text.ok());
        ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), testing::asBytes(*text)));
        const std::string before = stored(set.xl);
        // initConfig hands the layout from `s` to the migration, so the check runs inside the
        // step, before anything is saved or printed.
        Error err = initConfig(&set.xl, s);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), tooHigh);
        EXPECT_EQ(stored(set.xl), before);
        EXPECT_EQ(out.str(), "");
        // The same step without a layout to check against migrates as before.
        ASSERT_FALSE(migrateVorexSysStep(set.xl, 30));
        EXPECT_EQ(ojson::parse(stored(set.xl))["version"], "31");
    }
    {
        // Parities that fit are carried through every step.
        ConfigSettingsGuard guard;
        logger::CaptureStdout out;
        XLSet set(4);
        testing::TempDir dir;
        // The layout is given here, so the check does run. Parity 2 equals the limit for four
        // drives and passes.
        vorexSysMigration m{legacyStore{dir.path(), nullptr, testing::envOf({}), erasureLayout{true, 4}}, nullptr};
        auto cfg = newServerConfig();
        cfg.Version = "30";
        cfg.StorageClass.Standard = storageClass{"EC", 2};
        ASSERT_FALSE(saveConfig(ctx, set.xl, std::string(configFile), testing::asBytes(*marshalServerConfig(cfg))));
        ASSERT_FALSE(migrateVorexSysConfig(set.xl, m));
        ojson d = ojson::parse(stored(set.xl));
        EXPECT_EQ(d["version"], "33");
        EXPECT_EQ(d["storageclass"]["standard"], "EC:2");
    }
    {
        // A legacy file: its step's load-failure message, the file unchanged.
        legacyFixture f;
        legacyStore store = f.store();
        // store() leaves the layout unset, so it is added here to turn the check on.
        store.layout = erasureLayout{true, 4};
        ojson v27 = ojson::parse(readFile(goldenDir() / "v27.json"));
        v27["storageclass"]["standard"] = "EC:3";
        const std::string text = v27.dump(1, '\t');
        writeFile(f.config(), text);
        Error err = migrateConfig(store);
        ASSERT_TRUE(err);
        // The legacy step puts its own load message in front, while the move in the next block
        // returns the bare text.
        EXPECT_EQ(err.Message(), "Unable to load config file. " + tooHigh);
        EXPECT_EQ(readFile(f.config()), text);
        EXPECT_EQ(f.out.str(), "");
    }
    {
        // The move into the meta bucket: nothing stored, the legacy file not set aside.
        legacyFixture f;
        XLSet set(4);
        legacyStore store = f.store();
        store.layout = erasureLayout{true, 4};
        auto cfg = newServerConfig();
        cfg.Version = "28";
        cfg.StorageClass.Standard = storageClass{"EC", 3};
        writeFile(f.config(), *marshalServerConfig(cfg));
        Error err = migrateConfigToVorexSys(set.xl, vorexSysMigration{store, nullptr});
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), tooHigh);
        // "" means that no document could be read, so the refused move stored nothing.
        EXPECT_EQ(stored(set.xl), "");
        EXPECT_TRUE(fs::exists(f.config()));
        EXPECT_FALSE(fs::exists(f.dir / "config.json.deprecated"));
    }
}

}  // namespace
}  // namespace vorex
