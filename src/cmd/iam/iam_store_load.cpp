// Loading the identity store from its records and keeping it in step: the
// full reload, the per-record reloads, Init with its retry, the periodic
// refresh and the etcd watch.
#include <nlohmann/json.hpp>

#include "base/json_detail.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/config/config_etcd.h"
#include "cmd/iam/iam_store.h"
#include "cmd/iam/iam_store_api.h"
#include "cmd/logger/console.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/etcd/client.h"

namespace vorex {
namespace {

// The library's parse messages quote the bytes they stopped at, which may
// be a secret key: the errors name the document only.
Error malformedDocument(const std::string& name) {
    return Error::New("malformed identity record " + quote(name));
}

// ParseJSON reports bad input as a discarded value, which becomes an Error here, so callers have
// only one failure path to handle.
Result<nlohmann::json> parseDocument(const std::vector<uint8_t>& data, const std::string& name) {
    auto j = ParseJSON(data);
    if (j.is_discarded()) return malformedDocument(name);
    return j;
}

// Decides whether Init tries again. Two of the cases are recognised by message text, so an error
// that wraps one of these sentences still counts, and rewording the sentences elsewhere would turn
// a retry into a failed start.
bool isStorageNotReady(const Error& err) {
    if (err == errDiskNotFound) return true;
    const std::string msg = err.Message();
    return Contains(msg, "Storage resources are insufficient for the read operation.") ||
           Contains(msg, "Storage resources are insufficient for the write operation.");
}

}  // namespace

// Reads both documents of one record folder into the caller's maps, not the live ones, so it needs
// no lock. An error leaves memory untouched and ends the walk when reloadUsers is the caller.
Error IAMSys::reloadUser(const Context& ctx, ObjectLayer* obj, std::string_view prefix, const std::string& name,
                         UsersMap& users, PolicyMap& mappings) const {
    const std::string idPath = pathJoin(prefix, name, iamIdentityFile);
    const std::string policyPath = pathJoin(prefix, name, iamPolicyFile);
    auto idData = store_->readDocument(ctx, obj, idPath);
    auto policyData = store_->readDocument(ctx, obj, policyPath);
    // Only a missing document is tolerated, and each is judged alone: a folder holding just a
    // policy document yields a mapping without a user, and one holding neither yields nothing and
    // still succeeds.
    if (!idData.ok() && idData.err() != errConfigFileNotFound) return idData.err();
    if (!policyData.ok() && policyData.err() != errConfigFileNotFound) return policyData.err();
    if (!idData.ok() && !policyData.ok()) return {};

    // The last path element becomes the key of both maps: folder "alice" under "config/iam/users/"
    // gives "alice".
    const std::string accessKey = PathBase(pathJoin(prefix, name));
    if (idData.ok()) {
        auto j = parseDocument(*idData, idPath);
        if (!j.ok()) return j.err();
        if (!j->is_object()) return malformedDocument(idPath);
        auth::Credentials cred;
        // from_json throws when a field has the wrong type; the exception must stop here because
        // callers expect an Error.
        try {
            auth::from_json(*j, cred);
        } catch (const nlohmann::json::exception&) {
            return malformedDocument(idPath);
        }
        // The folder name overrides any access key in the document, so the map key and the
        // credential cannot disagree.
        cred.AccessKey = accessKey;
        // An expired credential counts as success with nothing added, so it does not end a walk
        // over the other users. During a full reload it thereby drops out of memory when the new
        // maps are swapped in.
        if (cred.IsExpired(opts_.clock->Now())) {
            // The next load tries again when a delete fails.
            ignoreError(store_->deleteDocument(ctx, obj, idPath), "retried by the next load");
            ignoreError(store_->deleteDocument(ctx, obj, policyPath), "retried by the next load");
            return {};
        }
        users.insert_or_assign(accessKey, std::move(cred));
    }
    if (policyData.ok()) {
        auto j = parseDocument(*policyData, policyPath);
        if (!j.ok()) return j.err();
        // The mapping is stored as a bare JSON string, quotes included, such as "readwrite"; an
        // object or a number is refused.
        if (!j->is_string()) return malformedDocument(policyPath);
        mappings.insert_or_assign(accessKey, j->get<std::string>());
    }
    return {};
}

// Unlike reloadUser, a missing document is an error here, which is how LoadPolicy can report
// errConfigFileNotFound.
Error IAMSys::reloadPolicy(const Context& ctx, ObjectLayer* obj, std::string_view prefix, const std::string& name,
                           CannedMap& policies) const {
    const std::string path = pathJoin(prefix, name, iamPolicyFile);
    auto data = store_->readDocument(ctx, obj, path);
    if (!data.ok()) return data.err();
    iampolicy::Policy p;
    // The bytes carry no terminating zero, so the view is built with an explicit length.
    if (Error err = p.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
        return err;
    }
    policies.insert_or_assign(name, std::move(p));
    return {};
}

Error IAMSys::reloadUsers(const Context& ctx, ObjectLayer* obj, std::string_view prefix, UsersMap& users,
                          PolicyMap& mappings) const {
    // Each record is read under the context the walk hands out, not the outer one, so that any
    // bound the store puts on a single record applies.
    return store_->forEachRecord(ctx, obj, prefix, [&](const Context& rctx, const std::string& name) {
        return reloadUser(rctx, obj, prefix, name, users, mappings);
    });
}

Error IAMSys::reloadPolicies(const Context& ctx, ObjectLayer* obj, CannedMap& policies) const {
    return store_->forEachRecord(ctx, obj, iamConfigPoliciesPrefix,
                                 [&](const Context& rctx, const std::string& name) {
                                     return reloadPolicy(rctx, obj, iamConfigPoliciesPrefix, name, policies);
                                 });
}

namespace {

// The entry of `key` in `to` becomes what `from` holds for it: the same
// value, or none.
template <class Map>
void takeEntry(Map& to, const Map& from, const std::string& key) {
    if (auto it = from.find(key); it != from.end()) {
        to.insert_or_assign(key, it->second);
    } else {
        to.erase(key);
    }
}

}  // namespace

// The mark is the number of the latest change so far. Every later change gets a higher number, so
// "changed since this load began" is simply number > mark. It has to be taken before the first
// read, or a change made in between would be missed.
uint64_t IAMSys::beginLoad() {
    std::unique_lock l(mu_);
    loadsInFlight_.insert(changeSeq_);
    return changeSeq_;
}

// Must run exactly once per beginLoad. Several loads can share one mark, so a single entry is
// erased by iterator; erasing by value would end all of them.
void IAMSys::endLoad(uint64_t mark) {
    // Under the write lock, taken by the caller.
    if (auto it = loadsInFlight_.find(mark); it != loadsInFlight_.end()) loadsInFlight_.erase(it);
    // A change every load in flight began after can no longer be undone.
    const uint64_t oldest = loadsInFlight_.empty() ? changeSeq_ : *loadsInFlight_.begin();
    // With loads at marks 5 and 7, ending the first makes 7 the oldest: changes 6 and 7 are
    // forgotten and 8 is kept for the other load. With no load left, everything is forgotten, so
    // the map does not grow without bound.
    std::erase_if(changedUsers_, [&](const auto& e) { return e.second <= oldest; });
    std::erase_if(changedPolicies_, [&](const auto& e) { return e.second <= oldest; });
}

void IAMSys::noteUserChange(const std::string& accessKey) {
    // Under the write lock, taken by the caller.
    ++changeSeq_;
    // With no load in flight nothing could undo the change, so only the counter moves.
    if (!loadsInFlight_.empty()) changedUsers_.insert_or_assign(accessKey, changeSeq_);
}

void IAMSys::notePolicyChange(const std::string& policyName) {
    // Under the write lock, taken by the caller.
    ++changeSeq_;
    if (!loadsInFlight_.empty()) changedPolicies_.insert_or_assign(policyName, changeSeq_);
}

// Builds three complete maps aside and replaces the live ones in one step. Readers see either the
// old state or the new one, and any read error returns with the live maps as they were.
Error IAMSys::refresh(ObjectLayer* obj) {
    UsersMap users;
    PolicyMap mappings;
    CannedMap policies;
    const Context ctx = Context::Background();
    const uint64_t mark = beginLoad();
    // Covers the early returns below; without it a failed read would leave its mark behind and
    // changes would pile up for a load that no longer runs.
    auto abandoned = makeScopeGuard([&] {
        std::unique_lock l(mu_);
        endLoad(mark);
    });
    if (Error err = reloadPolicies(ctx, obj, policies)) return err;
    if (Error err = reloadUsers(ctx, obj, iamConfigUsersPrefix, users, mappings)) return err;
    // Temporary users come second into the same maps, so on an equal name their record replaces
    // the permanent user's.
    if (Error err = reloadUsers(ctx, obj, iamConfigSTSPrefix, users, mappings)) return err;
    // try_emplace fills only the gaps: a stored policy that bears a default's name wins over the
    // built-in one.
    for (const auto& [name, p] : iampolicy::DefaultPolicies()) policies.try_emplace(name, p);

    // From here endLoad is called directly under the lock. Were the guard still armed, it would
    // call it a second time and could remove the equal mark of another load.
    abandoned.Dismiss();
    std::unique_lock l(mu_);
    // What changed while the store was read stays as memory has it.
    for (const auto& [name, seq] : changedUsers_) {
        // Such entries are kept for an older load; this one began after them. At mark 5, change 5
        // is skipped and change 6 is taken from memory.
        if (seq <= mark) continue;
        // A user deleted meanwhile is absent from the live map, so takeEntry removes it from the
        // new one instead of letting the reload bring it back.
        takeEntry(users, iamUsersMap, name);
        takeEntry(mappings, iamPolicyMap, name);
    }
    for (const auto& [name, seq] : changedPolicies_) {
        if (seq > mark) takeEntry(policies, iamCannedPolicyMap, name);
    }
    // The old maps end up in the locals, which are destroyed after the lock is released, so
    // freeing them does not hold up readers.
    iamUsersMap.swap(users);
    iamPolicyMap.swap(mappings);
    iamCannedPolicyMap.swap(policies);
    endLoad(mark);
    return {};
}

// Adds or replaces the names it is given and leaves every other entry alone, unlike refresh, which
// replaces the maps whole. It also ends the load, so callers must not call endLoad after it.
void IAMSys::mergeLoaded(uint64_t mark, UsersMap users, PolicyMap mappings, CannedMap policies) {
    std::unique_lock l(mu_);
    auto changedSince = [&](const auto& changed, const std::string& name) {
        auto it = changed.find(name);
        return it != changed.end() && it->second > mark;
    };
    for (auto& [k, v] : users) {
        if (!changedSince(changedUsers_, k)) iamUsersMap.insert_or_assign(k, std::move(v));
    }
    for (auto& [k, v] : mappings) {
        // Mappings are checked against changedUsers_ too, since a user and its mapping share one
        // change record.
        if (!changedSince(changedUsers_, k)) iamPolicyMap.insert_or_assign(k, std::move(v));
    }
    for (auto& [k, v] : policies) {
        if (!changedSince(changedPolicies_, k)) iamCannedPolicyMap.insert_or_assign(k, std::move(v));
    }
    endLoad(mark);
}

Error IAMSys::Init(const Context& ctx, std::shared_ptr<ObjectLayer> objAPI) {
    if (!objAPI) return errInvalidArguments;
    // Runs on every return below, so the background task starts even when the first load fails and
    // can fill the maps later. Being declared before the retry guard, it fires after the retry
    // timer has ended.
    auto startTask = makeScopeGuard([&] { startBackground(objAPI); });
    if (isEtcd()) return refresh(objAPI.get());

    // A child context lets the timer be stopped on success without cancelling the caller's
    // context.
    auto [rctx, stopRetry] = WithCancel(ctx);
    auto attempts = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), retryTimerMaxJitter,
                                            rctx, opts_.retry);
    // The timer's task may wait on the caller's clock: it has ended when
    // this returns.
    auto stop = makeScopeGuard([&] {
        stopRetry();
        // The order matters: the timer has to be told to stop before it is waited for.
        awaitRetryTimer(*attempts);
    });
    while (attempts->Recv()) {
        Error err = refresh(objAPI.get());
        if (!err) return {};
        // Any other error ends Init at once, for instance a malformed record, which waiting would
        // not mend.
        if (!isStorageNotReady(err)) return err;
        logger::Info("Waiting for IAM subsystem to be initialized..");
    }
    // Reached when the timer stops giving attempts. The fallback below ensures that Init does not
    // report success without a completed load.
    if (Error err = ctx.Err()) return err;
    return errContextCanceled;
}

Error IAMSys::Load(std::shared_ptr<ObjectLayer> objAPI) {
    if (!objAPI) return errInvalidArguments;
    return refresh(objAPI.get());
}

Error IAMSys::LoadUser(std::shared_ptr<ObjectLayer> objAPI, const std::string& accessKey, bool isSTS) {
    if (!objAPI) return errInvalidArguments;
    if (Error err = checkIAMName(accessKey)) return err;
    // The name is checked first, so a bad one is refused on etcd as well.
    if (isEtcd()) return {};
    UsersMap users;
    PolicyMap mappings;
    const uint64_t mark = beginLoad();
    if (Error err = reloadUser(Context::Background(), objAPI.get(), isSTS ? iamConfigSTSPrefix : iamConfigUsersPrefix,
                               accessKey, users, mappings)) {
        // Nothing is applied on failure, but the mark still has to be given back, under the lock
        // that endLoad expects.
        std::unique_lock l(mu_);
        endLoad(mark);
        return err;
    }
    mergeLoaded(mark, std::move(users), std::move(mappings), {});
    return {};
}

Error IAMSys::LoadPolicy(std::shared_ptr<ObjectLayer> objAPI, const std::string& policyName) {
    if (!objAPI) return errInvalidArguments;
    if (Error err = checkIAMName(policyName)) return err;
    if (isEtcd()) return {};
    CannedMap policies;
    const uint64_t mark = beginLoad();
    if (Error err = reloadPolicy(Context::Background(), objAPI.get(), iamConfigPoliciesPrefix, policyName, policies)) {
        std::unique_lock l(mu_);
        endLoad(mark);
        return err;
    }
    mergeLoaded(mark, {}, {}, std::move(policies));
    return {};
}

// ---- the background task ----------------------------------------------------------

void IAMSys::startBackground(std::shared_ptr<ObjectLayer> obj) {
    // The ticker starts now, so that the first tick comes one interval after
    // Init returned, however late the task gets to run.
    std::shared_ptr<Ticker> ticker;
    // The pointer stays null on etcd, and the task picks its loop by that.
    if (!isEtcd()) ticker = std::make_shared<Ticker>(opts_.clock->NewTicker(opts_.refreshInterval));
    // The task holds a shared reference, so the store cannot be destroyed while it runs. This
    // requires the store to be owned by a shared_ptr already.
    go([self = shared_from_this(), obj = std::move(obj), ticker] {
        if (ticker) {
            self->watchIAMDisk(*ticker, obj);
        } else {
            self->watchIAMEtcd();
        }
        self->backgroundDone_.Close();
    });
}

void IAMSys::watchIAMDisk(Ticker& ticker, std::shared_ptr<ObjectLayer> obj) {
    auto stop = makeScopeGuard([&] { ticker.Stop(); });
    while (ticker.C()->RecvUntil(opts_.serviceDone)) {
        // A failed reload keeps the maps as they were until a later tick.
        ignoreError(refresh(obj.get()), "the previous maps stay until a later refresh succeeds");
    }
}

void IAMSys::watchIAMEtcd() {
    const Context& service = opts_.serviceDone;
    while (!service.Err()) {
        if (!watchOnce()) return;
        // The pause keeps a cluster that refuses watches from being asked in a tight loop; the end
        // of the service cuts it short.
        if (!opts_.clock->Sleep(opts_.watchRetryDelay, service)) return;
    }
}

// The end of the service is tested before an error is logged, so an orderly shutdown is not
// reported as a failure.
bool IAMSys::watchOnce() {
    const Context& service = opts_.serviceDone;
    auto [wctx, cancel] = WithCancel(service);
    // Cancels this watch on every way out, so reopening does not leave the earlier one running.
    auto stopWatch = makeScopeGuard(cancel);
    auto watcher = opts_.etcdClient->Watch(wctx, iamConfigPrefix);
    if (!watcher.ok()) {
        if (service.Err()) return false;
        logger::LogIf(Context::Background(), watcher.err());
        return true;
    }
    watchOpened_.Close();
    for (;;) {
        auto resp = (*watcher)->Next();
        if (!resp.ok()) {
            if (service.Err()) return false;
            // An ended stream is reopened quietly; a broken one is logged.
            if (resp.err() != io::ErrEOF) logger::LogIf(Context::Background(), resp.err());
            return true;
        }
        // Events are applied one after another on this task, so two changes to one record keep
        // their order.
        for (const auto& ev : resp->Events) reloadFromEvent(ev.type == etcd::WatchEvent::Type::Delete, ev.Key);
    }
}

// The event serves only as a signal: its key says which record to read again, and that read
// supplies the contents. Keys outside the three record prefixes are ignored.
void IAMSys::reloadFromEvent(bool isDelete, const std::string& key) {
    enum class Kind { User, Policy };
    Kind kind;
    std::string_view prefix;
    if (HasPrefix(key, iamConfigUsersPrefix)) {
        kind = Kind::User, prefix = iamConfigUsersPrefix;
    } else if (HasPrefix(key, iamConfigSTSPrefix)) {
        kind = Kind::User, prefix = iamConfigSTSPrefix;
    } else if (HasPrefix(key, iamConfigPoliciesPrefix)) {
        kind = Kind::Policy, prefix = iamConfigPoliciesPrefix;
    } else {
        return;
    }
    // For "config/iam/users/alice/identity.json" the rest after the prefix is
    // "alice/identity.json", whose directory gives "alice"; either document of a user thus leads
    // to the same name.
    const std::string name = PathClean(PathDir(std::string_view(key).substr(prefix.size())));

    if (isDelete) {
        std::unique_lock l(mu_);
        if (kind == Kind::User) {
            iamUsersMap.erase(name);
            iamPolicyMap.erase(name);
            // Noted under the same lock as the erase, so a load that read the record before it was
            // deleted cannot put it back.
            noteUserChange(name);
        } else {
            iamCannedPolicyMap.erase(name);
            notePolicyChange(name);
        }
        return;
    }
    // The record is read back before the lock is taken, so a slow cluster
    // does not hold up authentication.
    auto [ctx, cancel] = WithTimeout(opts_.serviceDone, opts_.etcdClient->RequestTimeout());
    auto release = makeScopeGuard(cancel);
    UsersMap users;
    PolicyMap mappings;
    CannedMap policies;
    const uint64_t mark = beginLoad();
    // Only the maps of the event's kind are filled; the others stay empty and the merge passes
    // over them. The object layer is null because the etcd store does not use it.
    Error err = kind == Kind::User ? reloadUser(ctx, nullptr, prefix, name, users, mappings)
                                   : reloadPolicy(ctx, nullptr, prefix, name, policies);
    if (err) {
        // Memory keeps the previous entry.
        std::unique_lock l(mu_);
        endLoad(mark);
        return;
    }
    mergeLoaded(mark, std::move(users), std::move(mappings), std::move(policies));
}

}  // namespace vorex
