// The accounts requests authenticate as, as the token and signature checks
// see them: the owner credential in use and the identity store's users.
//
// The owner credential is `ownerCredential` (set from the environment) when
// it is valid, else the credential of the active configuration. The identity
// store does not exist until start-up creates it, after the server has begun
// to answer, so every check copes with its absence.
//
// Thread safety: the process-wide values are snapshots swapped whole and read
// without a lock from any task; a CredentialStore guards itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/read_mostly.h"
#include "base/time.h"
#include "pkg/auth/credentials.h"

namespace vorex {

// What authentication asks of the identity store.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The credential stored under `accessKey` (the zero credential when there
    // is none) and whether it is present and valid.
    virtual std::pair<auth::Credentials, bool> GetUser(const std::string& accessKey) const = 0;
};

// The owner's credential from the environment; may be invalid (unset). Never null.
extern ReadMostly<auth::Credentials> ownerCredential;
// The credential of the active configuration; the zero credential until one
// is loaded. Never null.
extern ReadMostly<auth::Credentials> activeConfigCredential;
// The identity store as authentication sees it; null until start-up makes it.
extern std::atomic<std::shared_ptr<const CredentialStore>> credentialStore;

// The owner credential in use: ownerCredential when valid, else the active
// configuration's (the zero credential before either is known).
auth::Credentials GetCredential();

// One check's view of the accounts and of the time, taken once so that the
// whole check sees one state.
struct TokenContext {
    auth::Credentials owner;
    std::shared_ptr<const CredentialStore> users;  // null: no identity store yet
    Time now;
};

// GetCredential(), the published identity store and the current time.
TokenContext currentTokenContext();

}  // namespace vorex
