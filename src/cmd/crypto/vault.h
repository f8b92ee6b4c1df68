// The Vault service: data keys from the transit engine of a Vault server,
// reached with an AppRole login whose token a background task keeps renewed.
//
// Every data-key generation and unsealing is one HTTP round trip. The token
// is sent as a bearer credential and is replaced by the renewal task while
// requests run. The AppRole secret and the tokens never reach a log or an
// error text. Plain HTTP is refused unless the server is on a loopback
// address: the secret and the data keys would otherwise travel in the clear.
//
// Thread safety: the service is safe from any number of tasks at once.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/crypto/kms.h"

namespace vorex::crypto {

struct VaultOptions {
    // The clock of the renewal task's waits; null: the real clock.
    Clock* RenewalClock = nullptr;
    // The shortest wait between two rounds of the renewal task, for a token
    // whose time to live is zero or tiny.
    Duration MinRetryDelay = std::chrono::seconds(1);
    // Bounds of one request to Vault.
    Duration ConnectTimeout = std::chrono::seconds(10);
    Duration RequestTimeout = std::chrono::seconds(30);
    // The trusted roots (PEM) when the settings name no CA path; empty: the
    // system's roots. The server passes its own pool (system roots and its
    // CAs folder).
    std::string RootCAsPEM{};
};

// Logs in and starts the renewal task, which ends when the last reference to
// the service goes. An empty or invalid record, a TLS or client set-up
// error and a failed login are returned.
Result<std::shared_ptr<const KMS>> NewVault(const VaultConfig& config, const VaultOptions& options = {});

}  // namespace vorex::crypto
