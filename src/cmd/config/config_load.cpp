/*
 * Moves the configuration record between the object layer, a checked in-memory form and the
 * process-wide published pointer. Reading runs the duplicate-name check, decoding, the parity
 * check and the record check in turn, and stops at the first failure. Both start-up paths apply
 * the environment overrides, then the cached settings, then publish; the fresh-record path saves
 * after that.
 */
#include "cmd/config/config_load.h"

#include <mutex>

#include "cmd/auth/accounts.h"
#include "cmd/config/config_apply.h"
#include "cmd/config/config_object.h"
#include "cmd/util/ui_errors.h"
#include "pkg/quick/config.h"
#include "pkg/quick/encoding.h"

namespace vorex {

std::atomic<std::shared_ptr<const serverConfigV33>> activeServerConfig;
std::shared_mutex activeServerConfigLock;

void publishServerConfig(std::shared_ptr<const serverConfigV33> cfg) {
    std::unique_lock lock(activeServerConfigLock);
    // The credential is copied out before `cfg` is moved from on the next line; swapping the two
    // would dereference an empty pointer.
    activeConfigCredential.store(std::make_shared<const auth::Credentials>(cfg->Credential));
    activeServerConfig.store(std::move(cfg));
}

Result<serverConfigV33> readServerConfig(const Context& ctx, ObjectLayer& objAPI, const erasureLayout& layout) {
    auto data = readConfig(ctx, objAPI, std::string(configFile));
    if (!data.ok()) return data.err();
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    // Repeated names are looked for in the raw text, since a decoded record has one slot per field
    // and can't show them.
    if (Error err = quick::checkDupJSONKeys(text)) return err;
    serverConfigV33 cfg;
    if (Error err = unmarshalServerConfig(text, cfg)) return err;
    // Part of reading the section: parities the layout cannot hold make the
    // document unreadable.
    if (Error err = validateParity(cfg.StorageClass.Standard.Parity, cfg.StorageClass.RRS.Parity, layout)) return err;
    if (Error err = quick::CheckData(quick::RecordRef(cfg))) return err;
    return cfg;
}

Error saveServerConfig(const Context& ctx, ObjectLayer& objAPI, const serverConfigV33& cfg) {
    auto& rec = const_cast<serverConfigV33&>(cfg);
    if (Error err = quick::CheckData(quick::RecordRef(rec))) return err;
    auto data = marshalServerConfig(cfg);
    if (!data.ok()) return data.err();
    // The stored bytes are read just before the overwrite and copied as they are, without
    // decoding, so even a document that would not parse can be backed up.
    auto current = readConfig(ctx, objAPI, std::string(configFile));
    if (current.ok()) {
        if (Error err = saveConfig(ctx, objAPI, std::string(configBackupFile), *current)) return err;
    } else if (current.err() != errConfigFileNotFound) {
        return current.err();
    }
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()), data->size());
    return saveConfig(ctx, objAPI, std::string(configFile), bytes);
}

validConfig getValidConfig(ObjectLayer& objAPI, const erasureLayout& layout) {
    auto cfg = readServerConfig(Context::Background(), objAPI, layout);
    if (!cfg.ok()) return {std::nullopt, cfg.err()};
    Error err = cfg->Validate();
    // Validate has run before the move, so the record can be handed over together with its error.
    return {std::move(*cfg), err};
}

Error loadConfig(ObjectLayer& objAPI, const erasureLayout& layout, const configEnv& getenv) {
    auto v = getValidConfig(objAPI, layout);
    if (v.err) return uiErrInvalidConfig().Msg(v.err.Message());
    auto cfg = std::make_shared<serverConfigV33>(std::move(*v.config));
    fatalIfConfigApplyFailed(cfg->loadFromEnvs(getenv));
    fatalIfConfigApplyFailed(cfg->loadToCachedConfigs(getenv));
    publishServerConfig(std::move(cfg));
    return {};
}

Error newSrvConfig(ObjectLayer& objAPI, const configEnv& getenv) {
    auto cfg = std::make_shared<serverConfigV33>(newServerConfig());
    fatalIfConfigApplyFailed(cfg->loadFromEnvs(getenv));
    fatalIfConfigApplyFailed(cfg->loadToCachedConfigs(getenv));
    publishServerConfig(cfg);
    // What is stored is the record after the environment overrides were applied to it.
    return saveServerConfig(Context::Background(), objAPI, *cfg);
}

}  // namespace vorex
