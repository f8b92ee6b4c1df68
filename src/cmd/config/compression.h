// The compression settings the upload path consults: whether stored objects
// may be compressed at all, and which names and content types qualify.
//
// Thread safety: the settings are an immutable snapshot swapped whole; read
// it from any task without a lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorex {

struct CompressionConfig {
    bool compressionEnabled = false;
    // File-name endings whose objects are compressed.
    std::vector<std::string> compressExtensions = {".txt", ".log", ".csv", ".json"};
    // Content-type wildcard patterns whose objects are compressed.
    std::vector<std::string> compressMimeTypes = {"text/csv", "text/plain", "application/json"};
};

// The settings in force; never null (the defaults until start-up sets them).
std::shared_ptr<const CompressionConfig> globalCompressionConfig();
void setGlobalCompressionConfig(CompressionConfig cfg);

// `base` overridden by VOREX_COMPRESS ("on"/"off" or a boolean text),
// VOREX_COMPRESS_EXTENSIONS and VOREX_COMPRESS_MIMETYPES (comma-separated,
// blanks around elements trimmed, empty elements dropped), as far as they are
// set. `getenv` is injectable for tests (null: the process environment). An
// unreadable switch value is an error naming it.
Result<CompressionConfig> lookupCompressionConfig(
    CompressionConfig base, const std::function<std::optional<std::string>(std::string_view)>& getenv = {});

}  // namespace vorex
