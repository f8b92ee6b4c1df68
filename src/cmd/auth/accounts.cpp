/*
 * Defines the process-wide account snapshots and copies them out for each check.
 */
#include "cmd/auth/accounts.h"

namespace vorex {

ReadMostly<auth::Credentials> ownerCredential;
ReadMostly<auth::Credentials> activeConfigCredential;
std::atomic<std::shared_ptr<const CredentialStore>> credentialStore;

auth::Credentials GetCredential() {
    // Kept in a local so that the validity test and the copy use the same snapshot.
    auto owner = ownerCredential.load();
    if (owner->IsValid()) return *owner;
    return *activeConfigCredential.load();
}

TokenContext currentTokenContext() {
    return TokenContext{GetCredential(), credentialStore.load(), UTCNow()};
}

}  // namespace vorex
