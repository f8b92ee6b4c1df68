#include "cmd/auth/accounts.h"

namespace vorex {

std::atomic<std::shared_ptr<const auth::Credentials>> ownerCredential{
    std::make_shared<const auth::Credentials>()};
std::atomic<std::shared_ptr<const auth::Credentials>> activeConfigCredential{
    std::make_shared<const auth::Credentials>()};
std::atomic<std::shared_ptr<const CredentialStore>> credentialStore;

auth::Credentials GetCredential() {
    auto owner = ownerCredential.load();
    if (owner->IsValid()) return *owner;
    return *activeConfigCredential.load();
}

TokenContext currentTokenContext() {
    return TokenContext{GetCredential(), credentialStore.load(), UTCNow()};
}

}  // namespace vorex
