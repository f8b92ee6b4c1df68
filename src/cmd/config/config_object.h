// Small server records kept as whole objects of the meta bucket (".vorex.sys"):
// read, write and existence test through the object layer.
//
// Thread safety: safe from any task; the object layer does its own locking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/config/config_etcd.h"

namespace vorex {

class ObjectLayer;

// The bytes of the meta-bucket object `configFile`, read whole. An absent or
// empty object is errConfigFileNotFound; any other failure is logged with the
// tag "configFile" and returned.
Result<std::vector<uint8_t>> readConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& configFile);

// Writes `data` as the meta-bucket object `configFile`, replacing any earlier
// one; the upload is checked against the bytes' SHA-256. Result: the object
// layer's error.
Error saveConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& configFile,
                 std::span<const uint8_t> data);

// Nothing when the object exists, errConfigFileNotFound when it does not,
// else the failure (logged with the tag "configFile").
Error checkConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& configFile);

}  // namespace vorex
