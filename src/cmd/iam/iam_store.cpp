/*
 * Keeps users, canned policies and the user-to-policy mapping in maps under mu_, mirrors changes
 * to a document store and answers access questions from the maps. Writers save or delete the
 * document first, then change the map and note the change while holding mu_ exclusively; a failed
 * save returns before its map is touched. Readers take mu_ shared and do not go to the store.
 * IsAllowed resolves an account to a policy name and that name to a policy, so a replaced policy
 * applies to its users without any change to their mappings.
 */
#include "cmd/iam/iam_store.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/auth/opa.h"
#include "cmd/iam/iam_etcd_store.h"
#include "cmd/iam/iam_object_store.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_layer.h"

namespace vorex {

std::atomic<std::shared_ptr<IAMSys>> identityStore;

void setIdentityStore(std::shared_ptr<IAMSys> sys) {
    // The copy has to come first: the next line moves sys away, and the reverse order would
    // publish a null credential store.
    credentialStore.store(std::shared_ptr<const CredentialStore>(sys));
    identityStore.store(std::move(sys));
}

// A name becomes one element of a document path, so separators and the two dot names are refused,
// as are control characters. The length is counted in bytes, and a name of exactly iamNameMaxLen
// bytes passes.
Error checkIAMName(std::string_view name) {
    if (name.empty() || name.size() > iamNameMaxLen) return errInvalidArguments;
    if (name == "." || name == "..") return errInvalidArguments;
    for (char c : name) {
        // Where char is signed, the UTF-8 byte 0xC3 would read as -61 and fail the control
        // character test; as unsigned it is 195 and passes.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return errInvalidArguments;
    }
    return {};
}

// The access key goes into the path unchecked, here and in the two helpers below, so callers run
// checkIAMName first.
std::string getUserIdentityPath(std::string_view accessKey, bool isSTS) {
    return pathJoin(isSTS ? iamConfigSTSPrefix : iamConfigUsersPrefix, accessKey, iamIdentityFile);
}

std::string getUserPolicyPath(std::string_view accessKey, bool isSTS) {
    return pathJoin(isSTS ? iamConfigSTSPrefix : iamConfigUsersPrefix, accessKey, iamPolicyFile);
}

std::string getPolicyDocPath(std::string_view policyName) {
    return pathJoin(iamConfigPoliciesPrefix, policyName, iamPolicyFile);
}

std::string UserInfo::MarshalJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Empty fields are left out but the status is written even when empty: secret "s" with status
    // "enabled" and no policy gives {"secretKey":"s","status":"enabled"}.
    if (!SecretKey.empty()) j["secretKey"] = SecretKey;
    if (!PolicyName.empty()) j["policyName"] = PolicyName;
    j["status"] = Status;
    return j.dump();
}

namespace {

// STS-issued credentials are the ones with an expiry or a session token.
bool isTempCredential(const auth::Credentials& c) {
    // A zero expiry and epochNeverExpires both count as no expiry, so without a session token such
    // a credential is permanent.
    return !c.SessionToken.empty() || (!c.Expiration.IsZero() && c.Expiration != auth::epochNeverExpires);
}

// The mapping document is a bare JSON string: the policy name readwrite is stored as "readwrite",
// quotes included.
std::string policyNameDocument(const std::string& name) { return nlohmann::json(name).dump(); }

// A view without a copy: the string must outlive the call that uses the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// store_ is chosen from opts_, not from the moved-from argument, so opts_ must stay declared
// before store_ in the class.
IAMSys::IAMSys(Options opts)
    : opts_(std::move(opts)),
      store_(opts_.etcdClient ? newIAMEtcdStore(opts_.etcdClient) : newIAMObjectStore()) {}

IAMSys::~IAMSys() = default;

std::shared_ptr<IAMSys> IAMSys::New(Options opts) {
    if (!opts.objectLayer) opts.objectLayer = newObjectLayerFn;
    // The agent is looked up on each call rather than captured here, so one installed later is
    // still picked up.
    if (!opts.policyAgent) opts.policyAgent = [] { return policyAgent.load(); };
    if (!opts.clock) opts.clock = &realClock();
    // Must follow the line above, or the retry settings could take over a null clock. A caller
    // that sets just opts.clock drives both with it.
    if (!opts.retry.clock) opts.retry.clock = opts.clock;
    return std::shared_ptr<IAMSys>(new IAMSys(std::move(opts)));
}

std::shared_ptr<IAMSys> IAMSys::New() { return New(Options{}); }

bool IAMSys::isEtcd() const { return store_->isEtcd(); }

std::shared_ptr<const Opa> IAMSys::agent() const { return opts_.policyAgent(); }

Result<std::shared_ptr<ObjectLayer>> IAMSys::requireObjectLayer() const {
    auto obj = opts_.objectLayer();
    // Asked for with the etcd store too, although that store ignores the pointer; readers use the
    // call purely as a check that the server is ready.
    if (!obj) return errServerNotInitialized;
    return obj;
}

Error IAMSys::saveIAMConfig(ObjectLayer* obj, const std::string& name, std::string_view data) const {
    // The background context keeps a caller's cancellation from breaking off the write.
    return store_->saveDocument(Context::Background(), obj, name, bytesOf(data));
}

Error IAMSys::deleteIAMConfig(ObjectLayer* obj, const std::string& name) const {
    return store_->deleteDocument(Context::Background(), obj, name);
}

Error IAMSys::setUserIdentity(ObjectLayer* obj, const std::string& accessKey, const UserInfo& u) const {
    return saveIAMConfig(obj, getUserIdentityPath(accessKey, false), u.MarshalJSON());
}

// ---- readers --------------------------------------------------------------------

std::pair<auth::Credentials, bool> IAMSys::GetUser(const std::string& accessKey) const {
    std::shared_lock l(mu_);
    auto it = iamUsersMap.find(accessKey);
    if (it == iamUsersMap.end()) return {auth::Credentials{}, false};
    // False covers two cases: an unknown key comes with an empty credential, a known one that
    // IsValid rejects comes with its credential filled in.
    return {it->second, it->second.IsValid(opts_.clock->Now())};
}

Result<std::string> IAMSys::GetUserPolicy(const std::string& accessKey) const {
    if (auto obj = requireObjectLayer(); !obj.ok()) return obj.err();
    std::shared_lock l(mu_);
    if (!iamUsersMap.contains(accessKey)) return errUserDoesNotExist;
    auto it = iamPolicyMap.find(accessKey);
    // A user without a mapping gives the same error as an unknown user.
    if (it == iamPolicyMap.end()) return errUserDoesNotExist;
    return it->second;
}

Result<std::map<std::string, UserInfo>> IAMSys::ListUsers() const {
    if (auto obj = requireObjectLayer(); !obj.ok()) return obj.err();
    std::map<std::string, UserInfo> out;
    std::shared_lock l(mu_);
    for (const auto& [key, cred] : iamUsersMap) {
        // The secret key is not copied into the result. Temporary credentials are listed as well,
        // since SetTempUser puts them in the same map.
        UserInfo u;
        if (auto it = iamPolicyMap.find(key); it != iamPolicyMap.end()) u.PolicyName = it->second;
        u.Status = cred.Status;
        out.emplace(key, std::move(u));
    }
    return out;
}

Result<std::map<std::string, std::string>> IAMSys::ListPolicies() const {
    if (auto obj = requireObjectLayer(); !obj.ok()) return obj.err();
    std::map<std::string, std::string> out;
    std::shared_lock l(mu_);
    for (const auto& [name, p] : iamCannedPolicyMap) {
        auto doc = p.MarshalJSON();
        // One policy that cannot be encoded fails the whole listing instead of being left out
        // silently.
        if (!doc.ok()) return doc.err();
        out.emplace(name, std::move(*doc));
    }
    return out;
}

// ---- writers --------------------------------------------------------------------

Error IAMSys::SetUser(const std::string& accessKey, const UserInfo& uinfo) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    if (Error err = checkIAMName(accessKey)) return err;
    if (Error err = setUserIdentity(obj->get(), accessKey, uinfo)) return err;
    std::unique_lock l(mu_);
    // Replaces an existing user of that key, including a temporary one. The entry in iamPolicyMap
    // stays as it is; SetUserPolicy changes that.
    iamUsersMap[accessKey] = auth::Credentials{accessKey, uinfo.SecretKey, Time{}, "", uinfo.Status};
    noteUserChange(accessKey);
    return {};
}

Error IAMSys::SetUserStatus(const std::string& accessKey, const std::string& status) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    // Exactly these two texts are accepted, so no other status reaches the document through this
    // call.
    if (status != statusEnabledText && status != statusDisabledText) return errInvalidArguments;
    return updateUserIdentity(obj->get(), accessKey, [&](UserInfo& u) { u.Status = status; });
}

Error IAMSys::SetUserSecretKey(const std::string& accessKey, const std::string& secretKey) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    return updateUserIdentity(obj->get(), accessKey, [&](UserInfo& u) { u.SecretKey = secretKey; });
}

Error IAMSys::updateUserIdentity(ObjectLayer* obj, const std::string& accessKey,
                                 const std::function<void(UserInfo&)>& change) {
    if (Error err = checkIAMName(accessKey)) return err;
    // The exclusive lock spans reading, changing and saving. Otherwise a status change and a
    // secret change running together could each write back the other's old value, and a user just
    // disabled could come back enabled. Readers wait while the document is saved.
    std::unique_lock l(mu_);
    auto it = iamUsersMap.find(accessKey);
    if (it == iamUsersMap.end()) return errUserDoesNotExist;
    // A temporary credential must not become a permanent user.
    if (isTempCredential(it->second)) return errInvalidArguments;
    // The policy name stays empty because the mapping has a document of its own.
    UserInfo u{it->second.SecretKey, "", it->second.Status};
    change(u);
    if (Error err = setUserIdentity(obj, accessKey, u)) return err;
    it->second = auth::Credentials{accessKey, u.SecretKey, Time{}, "", u.Status};
    noteUserChange(accessKey);
    return {};
}

Error IAMSys::SetUserPolicy(const std::string& accessKey, const std::string& policyName) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    if (Error err = checkIAMName(accessKey)) return err;
    std::unique_lock l(mu_);
    if (!iamUsersMap.contains(accessKey)) return errUserDoesNotExist;
    // Both lookups and the save share one lock, so neither entry can leave the maps in between.
    // The policy name needs no checkIAMName: it has to match a known policy and is stored as
    // content, not as a path.
    if (!iamCannedPolicyMap.contains(policyName)) return errCannedPolicyDoesNotExist;
    if (Error err = saveIAMConfig(obj->get(), getUserPolicyPath(accessKey, false), policyNameDocument(policyName))) {
        return err;
    }
    iamPolicyMap[accessKey] = policyName;
    noteUserChange(accessKey);
    return {};
}

Error IAMSys::DeleteUser(const std::string& accessKey) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    // Without this check "../policies/x" would delete another record.
    if (Error err = checkIAMName(accessKey)) return err;
    ignoreError(deleteIAMConfig(obj->get(), getUserPolicyPath(accessKey, false)),
                "a user without a mapping has no policy document");
    Error err = deleteIAMConfig(obj->get(), getUserIdentityPath(accessKey, false));
    std::unique_lock l(mu_);
    // The maps are cleared even when the identity delete failed, so this process stops accepting
    // the user; the caller still gets the error.
    iamUsersMap.erase(accessKey);
    iamPolicyMap.erase(accessKey);
    noteUserChange(accessKey);
    return err;
}

Error IAMSys::SetTempUser(const std::string& accessKey, const auth::Credentials& cred,
                          const std::string& policyName) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    if (Error err = checkIAMName(accessKey)) return err;
    std::unique_lock l(mu_);
    // With a policy agent the agent decides, so the policy name is ignored and no mapping is
    // written. An empty name skips this block too and leaves an existing mapping alone.
    if (!agent() && !policyName.empty()) {
        auto p = iamCannedPolicyMap.find(policyName);
        if (p == iamCannedPolicyMap.end()) return errInvalidArguments;
        // Reporting success here would hand out a credential that nothing
        // stores; the caller learns that the policy grants nothing.
        if (p->second.IsEmpty()) return errInvalidArguments;
        if (Error err = saveIAMConfig(obj->get(), getUserPolicyPath(accessKey, true), policyNameDocument(policyName))) {
            return err;
        }
        iamPolicyMap[accessKey] = policyName;
        noteUserChange(accessKey);
    }
    nlohmann::json doc = cred;
    // Saved after the policy mapping, so a failure to store the mapping returns before a
    // credential exists that could be used without it.
    if (Error err = saveIAMConfig(obj->get(), getUserIdentityPath(accessKey, true), doc.dump())) return err;
    iamUsersMap[accessKey] = cred;
    noteUserChange(accessKey);
    return {};
}

Error IAMSys::SetPolicy(const std::string& policyName, const iampolicy::Policy& p) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    if (policyName.empty() || p.IsEmpty()) return errInvalidArguments;
    if (Error err = checkIAMName(policyName)) return err;
    // Encoded before anything is written, so a policy that cannot be encoded leaves both the store
    // and the map unchanged.
    auto doc = p.MarshalJSON();
    if (!doc.ok()) return doc.err();
    if (Error err = saveIAMConfig(obj->get(), getPolicyDocPath(policyName), *doc)) return err;
    std::unique_lock l(mu_);
    iamCannedPolicyMap.insert_or_assign(policyName, p);
    notePolicyChange(policyName);
    return {};
}

Error IAMSys::DeletePolicy(const std::string& policyName) {
    auto obj = requireObjectLayer();
    if (!obj.ok()) return obj.err();
    if (policyName.empty()) return errInvalidArguments;
    if (Error err = checkIAMName(policyName)) return err;
    Error err = deleteIAMConfig(obj->get(), getPolicyDocPath(policyName));
    std::unique_lock l(mu_);
    // Mappings to the policy stay. IsAllowed then finds a name without a policy and denies, even
    // for an owner, until the name is set again or the user is mapped to another policy.
    iamCannedPolicyMap.erase(policyName);
    notePolicyChange(policyName);
    return err;
}

// ---- authorisation ------------------------------------------------------------

namespace {

// The parent user the claims name; empty for a credential without one.
std::string parentUserOf(const iampolicy::Args& args) {
    // Missing claims, claims that are not an object and a parent that is not a string all end as
    // empty, which callers treat as having no parent.
    if (!args.Claims || !args.Claims->is_object()) return {};
    auto it = args.Claims->find(stsParentUserClaim);
    if (it == args.Claims->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

bool IAMSys::parentUserActive(const std::string& parent) const {
    // Takes mu_ itself, so it must not be called with mu_ held: locking a shared mutex twice on
    // one thread is undefined. IsAllowed calls it before taking its own lock.
    std::shared_lock l(mu_);
    auto it = iamUsersMap.find(parent);
    return it != iamUsersMap.end() && !isTempCredential(it->second) && it->second.IsValid(opts_.clock->Now());
}

bool IAMSys::IsAllowed(const iampolicy::Args& args) const {
    // Checked ahead of the agent, so removing or disabling the parent user stops the credentials
    // issued under it whichever way the decision is made.
    if (const std::string parent = parentUserOf(args); !parent.empty() && !parentUserActive(parent)) return false;
    if (auto a = agent()) return a->IsAllowed(args);
    // Has to come before the lock below, because IsAllowedSTS locks mu_ too. Empty claims fall
    // through to the plain user lookup.
    if (args.Claims && args.Claims->is_object() && !args.Claims->empty()) return IsAllowedSTS(args);
    std::shared_lock l(mu_);
    auto m = iamPolicyMap.find(args.AccountName);
    // Without a mapping the owner may do everything and others nothing. Once a mapping exists, the
    // policy decides for the owner as well.
    if (m == iamPolicyMap.end()) return args.IsOwner;
    auto p = iamCannedPolicyMap.find(m->second);
    if (p == iamCannedPolicyMap.end()) return false;
    return p->second.IsAllowed(args);
}

bool IAMSys::IsAllowedSTS(const iampolicy::Args& args) const {
    if (!args.Claims || !args.Claims->is_object()) return false;
    auto pc = args.Claims->find("policy");
    // The claim has to be present even when a parent is named, although its value is then not
    // used.
    if (pc == args.Claims->end() || !pc->is_string()) return false;
    const std::string parent = parentUserOf(args);

    std::shared_lock l(mu_);
    std::string policyName;
    if (!parent.empty()) {
        // The parent's policy as it is now, not as it was at issue.
        auto m = iamPolicyMap.find(parent);
        if (m == iamPolicyMap.end()) return false;
        policyName = m->second;
    } else {
        policyName = pc->get<std::string>();
        auto m = iamPolicyMap.find(args.AccountName);
        // The claim must agree with the stored mapping: a credential claiming "readwrite" while
        // its account is mapped to "readonly" is denied, as is one without a mapping.
        if (m == iamPolicyMap.end() || m->second != policyName) return false;
    }
    // May be the end iterator when the policy was deleted; both paths below test for that before
    // using it.
    auto p = iamCannedPolicyMap.find(policyName);
    auto sp = args.Claims->find("sessionPolicy");
    if (sp == args.Claims->end()) return p != iamCannedPolicyMap.end() && p->second.IsAllowed(args);

    // A session policy that is present but malformed denies the request. Falling back to the
    // canned policy would grant more than the session was meant to have.
    if (!sp->is_string()) return false;
    auto parsed = iampolicy::ParseConfig(sp->get_ref<const std::string&>());
    if (parsed.err) {
        logger::LogIf(Context::Background(), parsed.err);
        return false;
    }
    if (!parsed.policy || parsed.policy->Version.empty()) return false;
    // A session policy narrows the canned policy, never widens it.
    if (p == iamCannedPolicyMap.end() || !p->second.IsAllowed(args)) return false;
    // Reached when the canned policy has already agreed, so both must allow. If the canned policy
    // permits reads and writes and the session policy just reads, a write passes the check above
    // and is refused here.
    return parsed.policy->IsAllowed(args);
}

}  // namespace vorex
