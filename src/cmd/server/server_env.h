// The server's environment settings: the `VOREX_` variables read once at
// start-up into process-wide settings (owner credential, browser switch,
// etcd connection, bucket domains and public addresses, disk cache, update
// notice, storage classes, write-once mode, compression, region), and the
// log and audit targets made from the environment or the configuration.
//
// Every bad value is a fatal start-up error (logger::Fatal, exit code 1);
// tests swap the logger's exit for one that throws. The environment is read
// through `environment`, whose lookup a test replaces. Secret values (the
// secret key, the master key, the AppRole secret) never appear in a message.
//
// Thread safety: everything here runs in the main task during start-up,
// before the HTTP server task starts; the settings are only read afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cmd/crypto/kms.h"

namespace vorex {

namespace etcd {
class Client;
}

// How configuration and start-up code read the process environment. The
// default reads the real environment; a test passes its own lookup.
class environment {
public:
    environment() = default;
    explicit environment(crypto::Getenv lookup) : lookup_(std::move(lookup)) {}

    // The value when the variable exists (even empty), else `def`.
    std::string Get(std::string_view name, std::string_view def) const;
    // The value, or none when the variable does not exist.
    std::optional<std::string> Lookup(std::string_view name) const;
    // The key-management lookup (crypto::LookupKMSConfig) over this environment.
    [[nodiscard]] Error LookupKMSConfig(const crypto::KMSConfig& config) const;

    // A lookup for the functions that take one (never null).
    crypto::Getenv Getter() const;

private:
    crypto::Getenv lookup_;
};

// Settings written here beside those of their own areas (auth/accounts.h,
// util/server_values.h, config/config_settings.h, config/compression.h).
extern std::atomic<bool> browserFromEnv;
extern std::atomic<bool> updateCommandOff;
// The etcd connection of VOREX_ETCD_ENDPOINTS; null without one.
extern std::shared_ptr<etcd::Client> etcdClient;

// The words unchanged when none is empty; else uiErrCompressIncludesValue
// with "extension/mime-type () cannot be empty".
Result<std::vector<std::string>> parseCompressIncludes(const std::vector<std::string>& words);

// True for a syntactically valid DNS domain name: labels of 1 to 63 bytes
// separated by single dots, at most 253 bytes in all, a trailing dot allowed.
bool isValidDomainName(std::string_view name);

// Reads the common variables in their order and sets what they say; fatal
// on a bad value. Storage classes are read in erasure mode only
// (`isErasureMode`, judged against `erasureSetDriveCount`).
void handleCommonEnvVars(const environment& env = environment());

// handleCommonEnvVars, then VOREX_REGION.
void serverHandleEnvVars(const environment& env = environment());

// Creates and starts the audit target, the HTTP log targets and the console
// target from VOREX_AUDIT_LOGGER_HTTP_ENDPOINT, VOREX_LOGGER_HTTP_ENDPOINT
// and the active configuration's logger section (which must be loaded).
void loadLoggers(const environment& env = environment());

}  // namespace vorex
