// Key management: the interface of the services that hand out the data keys
// of SSE-S3 objects, the canonical text of the context that binds a data key
// to its object, the master-key service, the key-management settings and
// their lookup at start-up.
//
// Thread safety: `KMS` implementations are safe to call from any number of
// request tasks at once. `Context` is a plain value. The process-wide KMS is
// set at start-up and read without a lock afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "pkg/quick/record.h"

namespace vorex::crypto {

// What a data key belongs to: a map from text to text. Not vorex::Context.
class Context : public std::map<std::string, std::string> {
public:
    using map::map;

    // Writes the canonical text: the keys in ascending byte order as
    // {"k1":"v1","k2":"v2"} ({} when empty). Keys and values are escaped as
    // JSON strings (a quote, a backslash and control characters), so ordinary
    // names come out as they stand and no two contexts share a text. The
    // count is what was written before the first failing write.
    io::CopyResult WriteTo(io::Writer& w) const;
    // The canonical text itself.
    std::string String() const;
};

// A new data key and its sealed form, which is what gets stored.
struct DataKey {
    std::array<uint8_t, 32> Plaintext{};
    std::vector<uint8_t> Sealed;
};

class KMS {
public:
    virtual ~KMS() = default;
    // A fresh 32-byte data key for `keyID`, bound to `ctx`.
    virtual Result<DataKey> GenerateKey(std::string_view keyID, const Context& ctx) const = 0;
    // The data key of `sealedKey`; fails for another key id or context.
    virtual Result<std::array<uint8_t, 32>> UnsealKey(std::string_view keyID, std::span<const uint8_t> sealedKey,
                                                      const Context& ctx) const = 0;
};

// The service that derives every data key's sealing key from one static
// master key. Holds nothing but the key; never shows it.
std::shared_ptr<const KMS> newMasterKeyKMS(const std::array<uint8_t, 32>& masterKey);

struct MasterKey {
    std::string KeyID;
    std::shared_ptr<const KMS> Service;
};

// "<key id>:<64 hexadecimal digits>", split at the first colon. Neither error
// repeats the key material.
Result<MasterKey> parseKMSMasterKey(std::string_view text);

// ---- settings ------------------------------------------------------------

struct VaultAppRole {
    std::string ID;      // "id"
    std::string Secret;  // "secret"; never logged
    static constexpr auto quickRecord() {
        return quick::Record<VaultAppRole>("VaultAppRole", quick::Field("ID", "id", &VaultAppRole::ID),
                                           quick::Field("Secret", "secret", &VaultAppRole::Secret));
    }
};

struct VaultAuth {
    std::string Type;  // "type": only "approle", any case
    VaultAppRole AppRole;
    static constexpr auto quickRecord() {
        return quick::Record<VaultAuth>("VaultAuth", quick::Field("Type", "type", &VaultAuth::Type),
                                        quick::Field("AppRole", "approle", &VaultAuth::AppRole));
    }
};

struct VaultKey {
    std::string Name;  // "name": the transit key
    int Version = 0;   // "version": checked, never sent
    static constexpr auto quickRecord() {
        return quick::Record<VaultKey>("VaultKey", quick::Field("Name", "name", &VaultKey::Name),
                                       quick::Field("Version", "version", &VaultKey::Version));
    }
};

struct VaultConfig {
    std::string Endpoint;  // "endpoint"
    std::string CAPath;    // not stored: a file or directory of trusted CA certificates
    VaultAuth Auth;        // "auth"
    VaultKey Key;          // "key-id"
    std::string Namespace; // not stored: the namespace of every request, none when empty

    // True when every field is empty or zero.
    bool IsEmpty() const;
    // The first failing check of the settings, none for an empty record.
    [[nodiscard]] vorex::Error Verify() const;

    // The stored form leaves out the CA path and the namespace.
    static constexpr auto quickRecord() {
        return quick::Record<VaultConfig>("VaultConfig", quick::Field("Endpoint", "endpoint", &VaultConfig::Endpoint),
                                          quick::Field("Auth", "auth", &VaultConfig::Auth),
                                          quick::Field("Key", "key-id", &VaultConfig::Key));
    }
};

struct KMSConfig {
    bool AutoEncryption = false;  // not stored
    VaultConfig Vault;            // "vault"
    static constexpr auto quickRecord() {
        return quick::Record<KMSConfig>("KMSConfig", quick::Field("Vault", "vault", &KMSConfig::Vault));
    }
};

// How the Vault service is built: production uses the defaults; tests pass a
// manual clock, short delays and a loopback test server.
struct VaultOptions;

// The outcome of the key-management lookup.
struct KMSSettings {
    std::shared_ptr<const KMS> Service;  // null when none is configured
    std::string KeyID;                   // the key id of every new SSE-S3 data key
    bool AutoEncryption = false;
};

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// `config` with its Vault fields overridden from the environment, checked,
// and turned into the master-key service (VOREX_SSE_MASTER_KEY) or the Vault
// service, with the auto-encryption switch. `getenv` null: the process
// environment; `vault` null: the production Vault options.
Result<KMSSettings> lookupKMSSettings(KMSConfig config, const Getenv& getenv = {},
                                      const VaultOptions* vault = nullptr);

// lookupKMSSettings, then publishes the result as the process-wide service,
// key id and switch. An error leaves them as they were.
[[nodiscard]] vorex::Error LookupKMSConfig(KMSConfig config, const Getenv& getenv = {},
                                           const VaultOptions* vault = nullptr);

// The process-wide settings (an empty record before LookupKMSConfig).
std::shared_ptr<const KMSSettings> serverKMSSettings();
void setServerKMSSettings(KMSSettings settings);

}  // namespace vorex::crypto
