/*
 * Keeps token validators in a map under the ID each one reports. Lookups share the lock and
 * registration takes it exclusively. Get returns a shared pointer, so a validator stays usable
 * after the lock is released.
 */
#include "pkg/iam/validator/validators.h"

#include <mutex>

namespace vorex::validator {

Error Validators::Add(std::shared_ptr<Validator> v) {
    const validator::ID id = v->ID();
    std::unique_lock l(mu_);
    // The first validator registered under an ID stays; a second one is refused, not swapped in.
    if (providers.contains(id)) return Error::New("provider " + id + " already exists");
    providers.emplace(id, std::move(v));
    return {};
}

Result<std::shared_ptr<Validator>> Validators::Get(std::string_view id) const {
    std::shared_lock l(mu_);
    auto it = providers.find(id);
    if (it == providers.end()) return Error::New("provider " + std::string(id) + " doesn't exist");
    return it->second;
}

std::vector<validator::ID> Validators::List() const {
    std::shared_lock l(mu_);
    std::vector<validator::ID> out;
    out.reserve(providers.size());
    for (const auto& [id, v] : providers) out.push_back(id);
    return out;
}

std::shared_ptr<Validators> NewValidators() {
    return std::make_shared<Validators>();
}

}  // namespace vorex::validator
