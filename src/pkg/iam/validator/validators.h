// The registry of identity-token validators, keyed by the validator's ID.
// The server keeps one (`tokenValidators`), rebuilt whole each time the
// configuration is applied; the STS actions look "jwt" up in it for every
// request.
//
// Thread safety: Validators may be used from any task at once (one
// reader/writer lock over the map, held only for the map access); a
// Validator must be safe to call from many tasks at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex::validator {

// The text naming a validator kind.
using ID = std::string;

class Validator {
public:
    virtual ~Validator() = default;
    virtual validator::ID ID() const = 0;
    // The token's claims (a JSON object) when the token is genuine and
    // current and the requested session duration is allowed.
    virtual Result<nlohmann::json> Validate(std::string_view token, std::string_view durationSeconds) = 0;
};

class Validators {
public:
    // Fails with "provider <id> already exists" when the ID is taken.
    Error Add(std::shared_ptr<Validator> v);
    // Fails with "provider <id> doesn't exist".
    Result<std::shared_ptr<Validator>> Get(std::string_view id) const;
    // The registered IDs, in no fixed order.
    std::vector<validator::ID> List() const;

private:
    mutable std::shared_mutex mu_;
    std::map<validator::ID, std::shared_ptr<Validator>, std::less<>> providers;  // guarded by mu_
};

std::shared_ptr<Validators> NewValidators();

}  // namespace vorex::validator
