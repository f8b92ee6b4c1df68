// Helpers of the configuration tests: a guard that saves every process-wide
// setting the configuration writes and puts it back, an environment made of
// a map, and test targets that count how often they were closed.
//
// Thread safety: one test at a time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cmd/auth/accounts.h"
#include "cmd/auth/opa.h"
#include "cmd/config/compression.h"
#include "cmd/config/config_apply.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_settings.h"
#include "cmd/crypto/kms.h"
#include "cmd/util/server_values.h"
#include "pkg/event/target_list.h"

namespace vorex::testing {

class ConfigSettingsGuard {
public:
    ConfigSettingsGuard()
        : owner_(ownerCredential.load()),
          activeCred_(activeConfigCredential.load()),
          active_(activeServerConfig.load()),
          worm_(wormEnabled.load()),
          region_(serverRegion.Get()),
          standard_(standardStorageClass.Get()),
          rrs_(reducedRedundancyStorageClass.Get()),
          drives_(cacheDrives.Get()),
          excludes_(cacheExcludes.Get()),
          expiry_(cacheExpiryDays.load()),
          maxUse_(cacheMaxUsePercent.load()),
          compress_(*globalCompressionConfig()),
          kms_(*crypto::serverKMSSettings()),
          agent_(policyAgent.load()),
          makers_(targetMakers.Get()),
          flags_{credentialsFromEnv.load(), wormFromEnv.load(), regionFromEnv.load(), storageClassFromEnv.load(),
                 cacheFromEnv.load(), compressListsFromEnv.load()} {}
    ~ConfigSettingsGuard() {
        ownerCredential.store(owner_);
        activeConfigCredential.store(activeCred_);
        activeServerConfig.store(active_);
        wormEnabled.store(worm_);
        serverRegion.Store(region_);
        standardStorageClass.Store(standard_);
        reducedRedundancyStorageClass.Store(rrs_);
        cacheDrives.Store(drives_);
        cacheExcludes.Store(excludes_);
        cacheExpiryDays.store(expiry_);
        cacheMaxUsePercent.store(maxUse_);
        setGlobalCompressionConfig(compress_);
        crypto::setServerKMSSettings(kms_);
        policyAgent.store(agent_);
        targetMakers.Store(makers_);
        credentialsFromEnv = flags_[0];
        wormFromEnv = flags_[1];
        regionFromEnv = flags_[2];
        storageClassFromEnv = flags_[3];
        cacheFromEnv = flags_[4];
        compressListsFromEnv = flags_[5];
    }
    ConfigSettingsGuard(const ConfigSettingsGuard&) = delete;
    ConfigSettingsGuard& operator=(const ConfigSettingsGuard&) = delete;

private:
    std::shared_ptr<const auth::Credentials> owner_, activeCred_;
    std::shared_ptr<const serverConfigV33> active_;
    bool worm_;
    std::string region_;
    storageClass standard_, rrs_;
    std::vector<std::string> drives_, excludes_;
    int expiry_, maxUse_;
    CompressionConfig compress_;
    crypto::KMSSettings kms_;
    std::shared_ptr<const Opa> agent_;
    notificationTargetMakers makers_;
    bool flags_[6];
};

// An environment of exactly these variables.
inline configEnv envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
        auto it = vars.find(std::string(k));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

inline std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A target that counts its closes in a shared counter.
class CountingTarget final : public event::Target {
public:
    CountingTarget(event::TargetID id, std::shared_ptr<std::atomic<int>> closes)
        : id_(std::move(id)), closes_(std::move(closes)) {}
    Error Close() override {
        ++*closes_;
        return {};
    }
    event::TargetID ID() const override { return id_; }
    Error Save(const event::Event&) override { return {}; }
    Error Send(const std::string&) override { return {}; }

private:
    event::TargetID id_;
    std::shared_ptr<std::atomic<int>> closes_;
};

}  // namespace vorex::testing
