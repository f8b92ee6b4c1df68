// The configuration start-up: the version probe of a stored document, the
// migrate-then-load sequence `initConfig`, and ConfigSys, which runs it again
// while the storage has no quorum yet.
//
// The migration steps are slots (configMigrations): the legacy migration of
// "<config dir>/config.json", the move of a legacy document into the meta
// bucket, and the stepwise migration of the stored document to version 33.
// `builtConfigMigrations` gives the migrations of config_migrate.h.
//
// Thread safety: Init runs on the start-up task; its retry timer runs as its
// own task and only hands out attempt numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/retry_timer.h"
#include "cmd/config/config_migrate.h"
#include "cmd/config/server_config.h"
#include "cmd/config/storage_class.h"

namespace vorex {

class ObjectLayer;

// Whether the stored `name` has exactly `version` (texts compared), with the
// bytes read. Read errors (errConfigFileNotFound for an absent or empty
// object) and a document whose "version" cannot be read are the error.
struct configVersionProbe {
    bool matches = false;
    std::vector<uint8_t> data;
    Error err;
};
configVersionProbe checkConfigVersion(ObjectLayer& objAPI, const std::string& name, std::string_view version);

// Each slot is given where the legacy record is (the configuration directory,
// the etcd client or none, the environment).
struct configMigrations {
    std::function<Error(const legacyStore&)> legacy;                  // brings <config dir>/config.json to version 28
    std::function<Error(ObjectLayer&, const legacyStore&)> toVorexSys;  // moves (or makes) the document in the meta bucket
    std::function<Error(ObjectLayer&, const legacyStore&)> vorexSys;    // migrates the stored document to version 33
};
configMigrations builtConfigMigrations();

inline const Error errLegacyConfigMigrationNotAvailable = Error::New(
    "a legacy configuration file was found, but migrating it is not available in this build; "
    "move config.json out of the configuration directory to start with a new configuration");

struct configStartup {
    erasureLayout layout;
    std::string configDir;  // where a legacy config.json would be
    std::shared_ptr<etcd::Client> etcd;  // with etcd the legacy record is the key of its path
    configMigrations migrations = builtConfigMigrations();
    configEnv getenv;                  // null: the process environment
    RetryTimerOptions retry;           // tests: a manual clock
};

// In order, stopping at the first error: errServerNotInitialized without an
// object layer; the legacy migration when "<config dir>/config.json" is a
// regular file; the move into the meta bucket; the stored document's
// migration; loadConfig.
Error initConfig(ObjectLayer* objAPI, const configStartup& s);

// True for the errors that mean the storage is not ready yet: the read and
// write quorum errors (by their texts) and errServerNotInitialized.
bool configStorageNotReady(const Error& err);

class ConfigSys {
public:
    // errInvalidArguments without an object layer. Runs initConfig at once and,
    // while it fails because the storage is not ready ("Waiting for
    // configuration to be initialized.." is printed), again after the retry
    // timer's back-off (1 s unit, 30 s cap, full jitter); any other error is
    // returned. No limit on the attempts.
    Error Init(ObjectLayer* objAPI, const configStartup& s);
    // The same as Init.
    Error Load(ObjectLayer* objAPI, const configStartup& s) { return Init(objAPI, s); }
};

}  // namespace vorex
