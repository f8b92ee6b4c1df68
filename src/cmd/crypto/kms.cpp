/*
 * Reads key-management settings from a configuration record and environment variables, builds the
 * service they select and publishes it for the whole process. lookupKMSSettings lets the
 * environment override the record, then takes a local master key or Vault, but not both;
 * LookupKMSConfig installs the result, which readers get through serverKMSSettings. The master-key
 * service derives its sealing key from the key ID and the context, so the text from
 * Context::String has to be identical at sealing and unsealing.
 */
#include "cmd/crypto/kms.h"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

#include "base/bytes_buffer.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/key.h"
#include "cmd/crypto/vault.h"
#include "cmd/logger/logger.h"

namespace vorex::crypto {

namespace {

void appendJSONString(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

class masterKeyKMS final : public KMS {
public:
    explicit masterKeyKMS(const std::array<uint8_t, 32>& key) : masterKey_(key) {}

    Result<DataKey> GenerateKey(std::string_view keyID, const Context& ctx) const override {
        DataKey out;
        out.Plaintext = mustReadRandom(nullptr);
        auto sealed = sealBytes(deriveKey(keyID, ctx), out.Plaintext);
        // The 32 plaintext bytes must seal to 64. A failure here is logged and thrown, not
        // returned through the Result.
        if (!sealed.ok() || sealed->size() != 64) {
            auto err = vorex::Error::New("KMS: unable to encrypt data key");
            logger::CriticalIf(vorex::Context::Background(), err);
            throw CriticalError(err);  // CriticalIf always throws
        }
        out.Sealed = std::move(*sealed);
        return out;
    }

    // The key ID and context must equal those given to GenerateKey; otherwise deriveKey yields
    // another key and the opening error is returned.
    Result<std::array<uint8_t, 32>> UnsealKey(std::string_view keyID, std::span<const uint8_t> sealedKey,
                                              const Context& ctx) const override {
        auto opened = openBytes(deriveKey(keyID, ctx), sealedKey);
        if (!opened.ok()) return opened.err();
        // Checked before the copy into a fixed 32-byte array, which a longer plaintext would
        // overrun.
        if (opened->size() != 32) return errKMSInvalidDataKey;
        std::array<uint8_t, 32> key;
        std::copy(opened->begin(), opened->end(), key.begin());
        return key;
    }

private:
    // HMAC-SHA256 under the master key over the key ID followed by the context's JSON text; an
    // empty context still contributes {}.
    std::array<uint8_t, 32> deriveKey(std::string_view keyID, const Context& ctx) const {
        auto mac = NewHMAC(*NewSHA256(), masterKey_);
        mac->Write(keyID);
        mac->Write(ctx.String());
        std::array<uint8_t, 32> out;
        mac->SumInto(out);
        return out;
    }

    const std::array<uint8_t, 32> masterKey_;
};

// The on/off setting's own rule: exactly "on" or "off".
Result<bool> parseBoolFlag(std::string_view v) {
    if (v == "on") return true;
    if (v == "off") return false;
    return vorex::Error::New("invalid value \u2018" + std::string(v) + "\u2019 for BoolFlag");
}

// Starts with default settings, so a load before any configuration yields an object and not null.
// Settings are swapped as a whole through the atomic pointer, and a reader's own shared_ptr keeps
// its snapshot alive after a swap.
std::atomic<std::shared_ptr<const KMSSettings>>& serverKMS() {
    static std::atomic<std::shared_ptr<const KMSSettings>> s{std::make_shared<const KMSSettings>()};
    return s;
}

}  // namespace

io::CopyResult Context::WriteTo(io::Writer& w) const {
    auto r = w.Write(AsBytes(String()));
    return {static_cast<int64_t>(r.n), r.err};
}

// Compact JSON with the pairs in the container's own order, such as {"a":"b","c":"d"}, and {} when
// empty. The text feeds deriveKey, so a change to spacing, order or escaping would leave existing
// sealed data keys unopenable.
std::string Context::String() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : *this) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k);
        out += ':';
        appendJSONString(out, v);
    }
    out += '}';
    return out;
}

std::shared_ptr<const KMS> newMasterKeyKMS(const std::array<uint8_t, 32>& masterKey) {
    return std::make_shared<masterKeyKMS>(masterKey);
}

Result<MasterKey> parseKMSMasterKey(std::string_view text) {
    auto cut = Cut(text, ":");
    // The whole text may be key material, so the error names the setting
    // rather than repeating its value.
    if (!cut.found) return vorex::Error::New("Invalid KMS master key: VOREX_SSE_MASTER_KEY does not contain a ':'");
    auto raw = HexDecode(cut.after);
    // 64 hex digits make 32 bytes; the size of raw is read only once raw.ok() holds.
    if (cut.after.size() != 64 || !raw.ok() || raw->size() != 32) {
        return vorex::Error::New("Invalid KMS master key: VOREX_SSE_MASTER_KEY is not a 32 bytes long HEX value");
    }
    std::array<uint8_t, 32> key;
    std::copy(raw->begin(), raw->end(), key.begin());
    return MasterKey{std::string(cut.before), newMasterKeyKMS(key)};
}

bool VaultConfig::IsEmpty() const {
    return Endpoint.empty() && CAPath.empty() && Auth.Type.empty() && Auth.AppRole.ID.empty() &&
           Auth.AppRole.Secret.empty() && Key.Name.empty() && Key.Version == 0 && Namespace.empty();
}

vorex::Error VaultConfig::Verify() const {
    // Having no Vault settings at all is valid. A single one, even just a namespace, brings in the
    // checks below and so fails on the missing endpoint.
    if (IsEmpty()) return {};
    if (Endpoint.empty()) return vorex::Error::New("crypto: missing hashicorp vault endpoint");
    if (ToLower(Auth.Type) != "approle") {
        return vorex::Error::New(
            fmt::format("crypto: invalid hashicorp vault authentication type: {} is not supported", Auth.Type));
    }
    if (Auth.AppRole.ID.empty()) return vorex::Error::New("crypto: missing hashicorp vault AppRole ID");
    if (Auth.AppRole.Secret.empty()) return vorex::Error::New("crypto: missing hashicorp vault AppSecret ID");
    if (Key.Name.empty()) return vorex::Error::New("crypto: missing hashicorp vault key name");
    // Version 0 passes; it is also what IsEmpty takes as unset.
    if (Key.Version < 0) {
        return vorex::Error::New(
            "crypto: invalid hashicorp vault key version: The key version must not be negative");
    }
    return {};
}

Result<KMSSettings> lookupKMSSettings(KMSConfig config, const Getenv& getenv, const VaultOptions* vault) {
    auto get = [&](std::string_view k) -> std::optional<std::string> {
        if (getenv) return getenv(k);
        const char* v = std::getenv(std::string(k).c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    VaultConfig& v = config.Vault;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"VOREX_SSE_VAULT_ENDPOINT", &v.Endpoint},        {"VOREX_SSE_VAULT_CAPATH", &v.CAPath},
        {"VOREX_SSE_VAULT_AUTH_TYPE", &v.Auth.Type},      {"VOREX_SSE_VAULT_APPROLE_ID", &v.Auth.AppRole.ID},
        {"VOREX_SSE_VAULT_APPROLE_SECRET", &v.Auth.AppRole.Secret}, {"VOREX_SSE_VAULT_KEY_NAME", &v.Key.Name},
        {"VOREX_SSE_VAULT_NAMESPACE", &v.Namespace},
    };
    for (const auto& [name, field] : texts) {
        // A variable that is set but empty clears the stored value; an unset one leaves it.
        if (auto value = get(name)) *field = std::move(*value);
    }
    if (auto version = get("VOREX_SSE_VAULT_KEY_VERSION")) {
        // The 32-bit limit keeps the value within range for the cast to int below.
        auto n = ParseInt(*version, 10, 32);
        if (!n.ok()) {
            return vorex::Error::New(fmt::format("Invalid ENV variable: Unable to parse {} value (`{}`)",
                                                 "VOREX_SSE_VAULT_KEY_VERSION", *version));
        }
        v.Key.Version = static_cast<int>(*n);
    }
    // Runs after the overrides and so judges the merged values. A half-filled Vault section is
    // reported here even when a master key is also set.
    if (auto err = v.Verify()) return err;

    KMSSettings out;
    auto master = get("VOREX_SSE_MASTER_KEY");
    // Presence decides, not content: an empty variable enters this branch and fails in
    // parseKMSMasterKey for want of a colon.
    if (master) {
        if (!v.IsEmpty()) {
            return vorex::Error::New(
                "Ambiguous KMS configuration: vault configuration and a master key are provided at the same "
                "time");
        }
        auto mk = parseKMSMasterKey(*master);
        if (!mk.ok()) return mk.err();
        out.Service = std::move(mk->Service);
        out.KeyID = std::move(mk->KeyID);
    } else if (!v.IsEmpty()) {
        auto service = vault ? NewVault(v, *vault) : NewVault(v);
        if (!service.ok()) return service.err();
        out.Service = std::move(*service);
        out.KeyID = v.Key.Name;
    }

    std::string autoText = get("VOREX_SSE_AUTO_ENCRYPTION").value_or("off");
    auto on = parseBoolFlag(autoText);
    if (!on.ok()) return on.err();
    out.AutoEncryption = *on;
    // Comes after the service has been chosen, because auto-encryption needs either a master key
    // or Vault behind it.
    if (out.AutoEncryption && !out.Service) {
        return vorex::Error::New(
            "Invalid KMS configuration: auto-encryption is enabled but no valid KMS configuration is present");
    }
    return out;
}

vorex::Error LookupKMSConfig(KMSConfig config, const Getenv& getenv, const VaultOptions* vault) {
    auto s = lookupKMSSettings(std::move(config), getenv, vault);
    if (!s.ok()) return s.err();
    // Reached only on success, so a failed lookup leaves the previous settings in force.
    setServerKMSSettings(std::move(*s));
    return {};
}

std::shared_ptr<const KMSSettings> serverKMSSettings() {
    return serverKMS().load();
}

void setServerKMSSettings(KMSSettings settings) {
    serverKMS().store(std::make_shared<const KMSSettings>(std::move(settings)));
}

}  // namespace vorex::crypto
