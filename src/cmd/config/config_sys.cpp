#include "cmd/config/config_sys.h"

#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "base/scope_guard.h"
#include "base/sync.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_migrate.h"
#include "cmd/config/config_object.h"
#include "cmd/logger/console.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/utils.h"
#include "pkg/quick/encoding.h"
#include "pkg/quick/record.h"

namespace vorex {
namespace {

struct versionOnly {
    std::string Version;
    static constexpr auto quickRecord() {
        return quick::Record<versionOnly>("versionOnly", quick::Field("Version", "version", &versionOnly::Version));
    }
};

}  // namespace

configVersionProbe checkConfigVersion(ObjectLayer& objAPI, const std::string& name, std::string_view version) {
    auto data = readConfig(Context::Background(), objAPI, name);
    if (!data.ok()) return {false, {}, data.err()};
    versionOnly v;
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (Error err = quick::jsonEncoding().Unmarshal(text, quick::RecordRef(v))) return {false, {}, err};
    return {v.Version == version, std::move(*data), {}};
}

configMigrations builtConfigMigrations() {
    configMigrations m;
    m.legacy = [](const legacyStore& store) { return migrateConfig(store); };
    m.toVorexSys = [](ObjectLayer& objAPI, const legacyStore& store) {
        return migrateConfigToVorexSys(objAPI, vorexSysMigration{store, nullptr});
    };
    m.vorexSys = [](ObjectLayer& objAPI, const legacyStore& store) {
        return migrateVorexSysConfig(objAPI, vorexSysMigration{store, nullptr});
    };
    return m;
}

bool configStorageNotReady(const Error& err) {
    if (err == errServerNotInitialized) return true;
    const std::string msg = err.Message();
    return Contains(msg, "Storage resources are insufficient for the read operation.") ||
           Contains(msg, "Storage resources are insufficient for the write operation.");
}

Error initConfig(ObjectLayer* objAPI, const configStartup& s) {
    if (!objAPI) return errServerNotInitialized;
    const legacyStore store{s.configDir, s.etcd, s.getenv, s.layout};
    if (isFile((std::filesystem::path(s.configDir) / "config.json").string())) {
        if (!s.migrations.legacy) return errLegacyConfigMigrationNotAvailable;
        if (Error err = s.migrations.legacy(store)) return err;
    }
    if (s.migrations.toVorexSys) {
        if (Error err = s.migrations.toVorexSys(*objAPI, store)) return err;
    }
    if (s.migrations.vorexSys) {
        if (Error err = s.migrations.vorexSys(*objAPI, store)) return err;
    }
    return loadConfig(*objAPI, s.layout, s.getenv);
}

Error ConfigSys::Init(ObjectLayer* objAPI, const configStartup& s) {
    if (!objAPI) return errInvalidArguments;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), retryTimerMaxJitter,
                                            done, s.retry);
    // The timer's task may wait on the caller's clock: it has ended when
    // this returns.
    auto stop = makeScopeGuard([&] { stopRetryTimer(*done, *attempts); });
    Error err;
    while (attempts->Recv()) {
        err = initConfig(objAPI, s);
        if (!err) return {};
        if (!configStorageNotReady(err)) return err;
        logger::Info("Waiting for configuration to be initialized..");
    }
    return err;
}

}  // namespace vorex
