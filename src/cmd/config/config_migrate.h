// Migration of configuration documents written by earlier releases: the
// legacy record "<config dir>/config.json" (a file, or with etcd the key of
// that path text) from version 2 to 28, the removal of the version-1
// "fsUsers.json", and the document in the meta bucket from 27 to 33.
//
// Every step is a row of a table: the shapes of the old and the new
// document, a few transforms between them, and the step's message texts.
// One driver runs a row against a store (file, etcd key, meta bucket).
// Legacy documents carry credentials: no step prints or logs a document,
// and errors only repeat a decoder's own text.
//
// Thread safety: the migrations run on the start-up task; the meta-bucket
// ones take the configuration's transaction lock.
#pragma once

#include <memory>
#include <string>

#include <optional>

#include "base/error.h"
#include "cmd/config/server_config.h"
#include "cmd/config/storage_class.h"
#include "pkg/quick/record.h"

namespace vorex {

class ObjectLayer;
class nsLockMap;
namespace etcd {
class Client;
}

struct legacyStore {
    std::string configDir;
    std::shared_ptr<etcd::Client> etcd;  // null: files
    configEnv getenv;                    // null: the process environment
    // The drives the storage classes of a document must fit: a document
    // whose parities break the rules is refused before anything is written.
    // Unset: not checked.
    std::optional<erasureLayout> layout;
};

// The record at "<config dir>/fsUsers.json": removed when of version "1".
Error purgeV1(const legacyStore& s);
// purgeV1, then the legacy record from its version up to 28, step by step.
Error migrateConfig(const legacyStore& s);
// Runs the legacy step whose source version is `from` (2 to 27) once.
Error migrateLegacyStep(const legacyStore& s, int from);

struct vorexSysMigration {
    legacyStore legacy;
    std::shared_ptr<nsLockMap> locks;  // null: namespaceLocks()
};
// Moves the legacy document (or a fresh one) into the meta bucket when it has none.
Error migrateConfigToVorexSys(ObjectLayer& objAPI, const vorexSysMigration& m);
// Brings config/config.json in the meta bucket from 27 to 33.
Error migrateVorexSysConfig(ObjectLayer& objAPI, const vorexSysMigration& m);
// One meta-bucket step from `from` (27 to 32); with `layout`, a document
// whose storage classes it cannot hold is refused and keeps its version.
Error migrateVorexSysStep(ObjectLayer& objAPI, int from, const configEnv& getenv = {},
                          const std::optional<erasureLayout>& layout = std::nullopt);

// The decoder of a legacy document of `version` (2 to 33): its normalised
// text, or the decoding error. For the fuzz harness and the tests.
Result<std::string> decodeLegacyDocument(int version, std::string_view json);
// The document that the step from `from` (2 to 32) makes of `json`, as text,
// without reading or writing any store.
Result<std::string> migrateLegacyDocument(int from, std::string_view json);

}  // namespace vorex
