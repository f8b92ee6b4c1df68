// IAMSys: the identity store of one server process. It holds the IAM users,
// the temporary users issued by STS, the canned policies and the mapping of
// each user to one canned policy by name, in memory, and keeps every record
// in the store as well: objects under "config/iam/" of the meta bucket, or
// etcd keys of the same names when an etcd client is configured.
//
// Memory answers every question (GetUser, IsAllowed run on every signed
// request and touch no store); the store survives restarts and carries
// changes between the servers of a cluster. The loaders (Init, Load,
// LoadUser, LoadPolicy) fill memory from the store; after Init one
// background task keeps it current: a full reload every 5 minutes on the
// meta bucket, a watch of the "config/iam" prefix on etcd.
//
// Access keys and policy names become object names and etcd keys, so every
// operation that writes, deletes or reloads a record checks them first
// (checkIAMName) and refuses with errInvalidArguments.
//
// Thread safety: every operation may be called from any task at once; one
// reader/writer lock guards the three maps. Loads read the store without the
// lock and take the write lock only to apply what they read, so a slow drive
// or etcd never stalls authentication. No lock is held while the policy
// agent is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/retry_timer.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/auth/accounts.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/auth/credentials.h"
#include "pkg/iam/policy/policy.h"

namespace vorex {

namespace etcd {
class Client;
}
class ObjectLayer;
class Opa;
class IAMStorageAPI;

inline const Error errUserDoesNotExist = Error::New("Specified user does not exist");
inline const Error errCannedPolicyDoesNotExist = Error::New("Specified canned policy does not exist");

// Where the records live (meta-bucket object names and etcd keys alike).
inline constexpr std::string_view iamConfigPrefix = "config/iam";
inline constexpr std::string_view iamConfigUsersPrefix = "config/iam/users/";
inline constexpr std::string_view iamConfigSTSPrefix = "config/iam/sts/";
inline constexpr std::string_view iamConfigPoliciesPrefix = "config/iam/policies/";
inline constexpr std::string_view iamIdentityFile = "identity.json";
inline constexpr std::string_view iamPolicyFile = "policy.json";

// The session-token claim naming the user an AssumeRole credential was
// issued to: such a credential acts for that user as the user is at the time
// of each request (enabled, and through the user's current policy).
inline constexpr std::string_view stsParentUserClaim = "parentAccessKey";

// errInvalidArguments ("Invalid arguments specified") is the drive layer's
// value of that text, shared.

// The longest access key or policy name that may name a record.
inline constexpr size_t iamNameMaxLen = 128;

// Nothing when `name` may be a record's folder: not empty, at most 128
// bytes, no "/" or "\", not "." or "..", no control character. Else
// errInvalidArguments.
Error checkIAMName(std::string_view name);

// The record names of a user's (or temporary user's) two documents and of a
// canned policy's document.
std::string getUserIdentityPath(std::string_view accessKey, bool isSTS);
std::string getUserPolicyPath(std::string_view accessKey, bool isSTS);
std::string getPolicyDocPath(std::string_view policyName);

// A user as the admin API gives and lists it.
struct UserInfo {
    std::string SecretKey;
    std::string PolicyName;
    std::string Status;

    // {"secretKey" (when set), "policyName" (when set), "status" (always)}.
    std::string MarshalJSON() const;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// The status texts SetUserStatus accepts.
inline constexpr std::string_view statusEnabledText = "enabled";
inline constexpr std::string_view statusDisabledText = "disabled";

class IAMSys : public CredentialStore, public std::enable_shared_from_this<IAMSys> {
public:
    struct Options {
        // The etcd client; null keeps the records in the meta bucket.
        std::shared_ptr<etcd::Client> etcdClient;
        // The published object layer (newObjectLayerFn by default).
        std::function<std::shared_ptr<ObjectLayer>()> objectLayer;
        // The policy agent (policyAgent by default); null: none.
        std::function<std::shared_ptr<const Opa>()> policyAgent;
        // Time: expiry checks, the refresh ticker, the retry and watch waits.
        Clock* clock = &realClock();
        // The end of this context is the stop signal of the background task.
        Context serviceDone;
        Duration refreshInterval = std::chrono::minutes(5);
        Duration watchRetryDelay = std::chrono::seconds(1);
        // Init's retry timer (its clock and jitter draws).
        RetryTimerOptions retry;
    };

    // A store with empty maps; records go to etcd when opts.etcdClient is set.
    static std::shared_ptr<IAMSys> New(Options opts);
    static std::shared_ptr<IAMSys> New();
    ~IAMSys() override;

    // ---- readers (read lock)
    // The credential under `accessKey` (the zero credential when absent) and
    // whether it is present and valid now. Needs no object layer.
    std::pair<auth::Credentials, bool> GetUser(const std::string& accessKey) const override;
    // The mapped canned policy's name; errUserDoesNotExist for an unknown key
    // and for a user without a mapping.
    Result<std::string> GetUserPolicy(const std::string& accessKey) const;
    // Every user and temporary user, secret keys left out.
    Result<std::map<std::string, UserInfo>> ListUsers() const;
    // Every canned policy as its JSON document; the first encoding failure.
    Result<std::map<std::string, std::string>> ListPolicies() const;

    // ---- writers
    Error SetUser(const std::string& accessKey, const UserInfo& uinfo);
    // "enabled" or "disabled" only; refused for a temporary user.
    Error SetUserStatus(const std::string& accessKey, const std::string& status);
    // Refused for a temporary user; the caller checks the secret.
    Error SetUserSecretKey(const std::string& accessKey, const std::string& secretKey);
    Error SetUserPolicy(const std::string& accessKey, const std::string& policyName);
    // An unknown access key succeeds and changes nothing.
    Error DeleteUser(const std::string& accessKey);
    // Without a policy agent a non-empty policy name must name a canned
    // policy with statements, else errInvalidArguments and nothing stored.
    Error SetTempUser(const std::string& accessKey, const auth::Credentials& cred, const std::string& policyName);
    // errInvalidArguments for an empty name or a policy without statements.
    Error SetPolicy(const std::string& policyName, const iampolicy::Policy& p);
    Error DeletePolicy(const std::string& policyName);

    // ---- authorisation
    // A temporary credential whose claims name a parent user is refused
    // while that user is absent, disabled or itself temporary, before the
    // policy agent or any policy is asked.
    bool IsAllowed(const iampolicy::Args& args) const;
    // The claims' session policy narrows the parent user's current policy
    // or, for a credential without a parent, the policy its "policy" claim
    // names (which must be the one the temporary user is mapped to).
    bool IsAllowedSTS(const iampolicy::Args& args) const;

    // ---- loaders
    // The first full load, retried while storage is assembling (meta bucket
    // only), then the background task. errInvalidArguments without an
    // object layer.
    Error Init(const Context& ctx, std::shared_ptr<ObjectLayer> objAPI);
    // A full reload.
    Error Load(std::shared_ptr<ObjectLayer> objAPI);
    // Re-reads one user's (isSTS: temporary user's) records into memory; on
    // etcd nothing (the watch brings the change).
    Error LoadUser(std::shared_ptr<ObjectLayer> objAPI, const std::string& accessKey, bool isSTS);
    // Re-reads one canned policy; errConfigFileNotFound when it is gone.
    Error LoadPolicy(std::shared_ptr<ObjectLayer> objAPI, const std::string& policyName);

private:
    friend struct IAMSysTestPeer;

    using UsersMap = std::map<std::string, auth::Credentials, std::less<>>;
    using PolicyMap = std::map<std::string, std::string, std::less<>>;
    using CannedMap = std::map<std::string, iampolicy::Policy, std::less<>>;

    explicit IAMSys(Options opts);

    bool isEtcd() const;
    // Present, enabled and not a temporary user (read lock).
    bool parentUserActive(const std::string& parent) const;
    std::shared_ptr<const Opa> agent() const;
    // The published object layer, or errServerNotInitialized.
    Result<std::shared_ptr<ObjectLayer>> requireObjectLayer() const;
    Error saveIAMConfig(ObjectLayer* obj, const std::string& name, std::string_view data) const;
    Error deleteIAMConfig(ObjectLayer* obj, const std::string& name) const;
    Error setUserIdentity(ObjectLayer* obj, const std::string& accessKey, const UserInfo& u) const;
    // Rewrites a (permanent) user's identity document with `change` applied,
    // under the write lock, then the entry.
    Error updateUserIdentity(ObjectLayer* obj, const std::string& accessKey,
                             const std::function<void(UserInfo&)>& change);

    // ---- loading (iam_store_load.cpp)
    // One record folder into the given maps (an expired temporary user's
    // documents are deleted instead).
    Error reloadUser(const Context& ctx, ObjectLayer* obj, std::string_view prefix, const std::string& name,
                     UsersMap& users, PolicyMap& mappings) const;
    Error reloadPolicy(const Context& ctx, ObjectLayer* obj, std::string_view prefix, const std::string& name,
                       CannedMap& policies) const;
    Error reloadUsers(const Context& ctx, ObjectLayer* obj, std::string_view prefix, UsersMap& users,
                      PolicyMap& mappings) const;
    Error reloadPolicies(const Context& ctx, ObjectLayer* obj, CannedMap& policies) const;
    // A full reload: new maps read without the lock, swapped in under it.
    Error refresh(ObjectLayer* obj);
    // Loads read the store without the lock, so a change made meanwhile must
    // win over what they read. beginLoad (before the first read) gives the
    // mark that the load hands to mergeLoaded or applyRefresh, or to endLoad
    // when it applies nothing; noteUserChange and notePolicyChange (under
    // the write lock, with every change of memory) record what the loads in
    // flight must leave as it is.
    uint64_t beginLoad();
    void endLoad(uint64_t mark);
    void noteUserChange(const std::string& accessKey);
    void notePolicyChange(const std::string& policyName);
    // Puts what a per-record reload read into the live maps, but for the
    // names changed since `mark`.
    void mergeLoaded(uint64_t mark, UsersMap users, PolicyMap mappings, CannedMap policies);
    // One etcd event, read outside the lock and applied under it.
    void reloadFromEvent(bool isDelete, const std::string& key);
    void startBackground(std::shared_ptr<ObjectLayer> obj);
    void watchIAMDisk(Ticker& ticker, std::shared_ptr<ObjectLayer> obj);
    void watchIAMEtcd();
    // One watch, until it breaks (true: open another) or the service ends.
    bool watchOnce();

    const Options opts_;
    const std::shared_ptr<IAMStorageAPI> store_;
    // Raised once the etcd watch was first confirmed by the cluster.
    Signal watchOpened_;
    // Raised when the background task has ended.
    Signal backgroundDone_;

    mutable std::shared_mutex mu_;
    UsersMap iamUsersMap;           // guarded by mu_
    PolicyMap iamPolicyMap;         // guarded by mu_
    CannedMap iamCannedPolicyMap;   // guarded by mu_
    // The changes that loads in flight must not undo: name to the change's
    // number, kept only while a load that began before it runs.
    uint64_t changeSeq_ = 0;                                         // guarded by mu_
    std::multiset<uint64_t> loadsInFlight_;                          // guarded by mu_
    std::map<std::string, uint64_t, std::less<>> changedUsers_;      // guarded by mu_
    std::map<std::string, uint64_t, std::less<>> changedPolicies_;   // guarded by mu_
};

// The identity store of this process; null until start-up makes it.
// Publishing it here also makes it the accounts' credential store.
extern std::atomic<std::shared_ptr<IAMSys>> identityStore;
void setIdentityStore(std::shared_ptr<IAMSys> sys);

}  // namespace vorex
