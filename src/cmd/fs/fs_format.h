// The FS backend's own `format.json` at `<root>/.vorex.sys/format.json`: it
// marks the directory as an FS root, names the deployment and carries the FS
// layout version ("1" as created, "2" current, reached by a migration that
// empties the multipart area). Created, migrated and repaired at start-up,
// then held under a shared lock for the life of the object layer, so that no
// other process can change it meanwhile.
//
// Across processes the advisory locks order every change: shared for reading
// and for the layer's life, exclusive tries for creating, migrating and fixing
// the identifier; a process that finds the file locked retries and then reads
// what the other one wrote.
//
// Thread safety: start-up calls these from one task; the records are values.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/retry_timer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/fs/file_lock.h"

namespace vorex {

inline constexpr std::string_view formatBackendFS = "fs";
inline constexpr std::string_view formatFSVersionV1 = "1";
inline constexpr std::string_view formatFSVersionV2 = "2";

// {"version","format","id","fs":{"version"}}: written at creation and by the
// migration.
struct formatFSV1 {
    std::string Version;  // "version": "1"
    std::string Format;   // "format": "fs"
    std::string ID;       // "id": the deployment identifier
    struct FSPart {
        std::string Version;  // "fs"."version"
    } FS;
};
// The compact JSON of the record, members in record order.
std::string encodeFormatFSV1(const formatFSV1& f);
// The record from a format.json document; missing members stay empty.
// Errors: the parse error, a member of the wrong type.
Result<formatFSV1> decodeFormatFSV1(std::span<const uint8_t> data);

// "version" "1", "format" "fs", a new UUID, "fs" {"version": "1"}.
formatFSV1 newFormatFSV1();

// The "format" text of an open format.json; errors: the read's or decoder's,
// "format.Version expected: 1, got: %s" for another head version.
Result<std::string> formatMetaGetFormatBackendFS(LockedFile& f);
// The "fs" "version" text ("" when absent).
Result<std::string> formatFSGetVersion(LockedFile& f);
// The "id" text.
Result<std::string> formatFSGetDeploymentID(LockedFile& f);

// Creates format.json (0600, exclusive try) when it is missing or empty.
// errFileAlreadyLocked when another open holds it; success when another
// process wrote it meanwhile.
Error createFormatFS(const Context& ctx, const std::string& fsFormatPath);
// The migrations the file's FS version needs ("1" -> "2"); the caller holds
// the exclusive lock. A version other than "1" or "2" after them is
// uiErrBackendTooRecent.
Error formatFSMigrate(const Context& ctx, LockedFile& wlk, const std::string& fsPath);
// Drops every multipart upload and sets the FS version to "2". Errors: "format.json
// version expected 1, found %s"; the removal's; the re-creation's; the write's.
Error formatFSMigrateV1ToV2(const Context& ctx, LockedFile& wlk, const std::string& fsPath);
// Fills in an empty "id" of an existing format.json with a new UUID, keeping
// "fs" as it was. While another process holds the file, retries on a
// jittered timer (1 s unit, 30 s cap), printing one console line per refusal.
Error formatFSFixDeploymentID(const std::string& fsFormatPath, RetryTimerOptions retry = {});

// Makes, migrates or repairs format.json under `fsPath` and returns it open
// under a shared lock, which the caller keeps for the life of the layer.
// Publishes the file's "id" as clusterDeploymentID. A file locked by another
// process during creation or migration is retried every `retryPause` of
// `clock`. Errors: those of the steps above; "format.json file: expected
// format-type: fs, found: %s".
Result<std::shared_ptr<RLockedFile>> initFormatFS(const Context& ctx, const std::string& fsPath,
                                                  Clock& clock = realClock(),
                                                  Duration retryPause = std::chrono::milliseconds(100));

}  // namespace vorex
