// The server's configuration record in the meta bucket: reading and saving
// "config/config.json" (with the previous bytes kept as
// "config/config.json.backup"), the start-up load that checks, applies and
// publishes it, and the fresh record stored when none exists.
//
// The published record, `activeServerConfig`, is replaced whole under the
// write side of `activeServerConfigLock` and read without the lock.
//
// Thread safety: safe from any task; the object layer does its own locking,
// and these operations take no namespace lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/config/server_config.h"
#include "cmd/config/storage_class.h"

namespace vorex {

class ObjectLayer;

inline constexpr std::string_view configFile = "config/config.json";
inline constexpr std::string_view configBackupFile = "config/config.json.backup";

// The published record; null until the first publication.
extern std::atomic<std::shared_ptr<const serverConfigV33>> activeServerConfig;
extern std::shared_mutex activeServerConfigLock;

// Replaces the published record (and the credential that authentication
// falls back on) under activeServerConfigLock.
void publishServerConfig(std::shared_ptr<const serverConfigV33> cfg);

// Reads config/config.json: errConfigFileNotFound when absent or empty; a
// repeated member name, a decoding error, storage classes that break the
// parity rules of `layout`, or a record without a text Version are refused
// with their errors. The version is not compared here.
Result<serverConfigV33> readServerConfig(const Context& ctx, ObjectLayer& objAPI, const erasureLayout& layout);

// Stores the record as JSON with one tab of indent per level. When a
// document exists its bytes are first stored as config/config.json.backup
// (a failure there is returned and the document is left as it was); a read
// failure other than errConfigFileNotFound is returned before anything is
// written.
Error saveServerConfig(const Context& ctx, ObjectLayer& objAPI, const serverConfigV33& cfg);

// readServerConfig, then Validate. The record is given also when only the
// validation failed.
struct validConfig {
    std::optional<serverConfigV33> config;
    Error err;
};
validConfig getValidConfig(ObjectLayer& objAPI, const erasureLayout& layout);

// getValidConfig, then the environment overrides and the process-wide
// settings, then publication. A read or check failure is returned as
// uiErrInvalidConfig with the failure's text, and nothing is published. A
// failure of applying the record ends the process (its fatal message).
Error loadConfig(ObjectLayer& objAPI, const erasureLayout& layout, const configEnv& getenv = {});

// A fresh record, applied and published, then stored; the store's error is
// returned and the record stays published.
Error newSrvConfig(ObjectLayer& objAPI, const configEnv& getenv = {});

}  // namespace vorex
