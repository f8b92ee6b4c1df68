/*
 * Reads and writes two stored objects per bucket through readConfig and saveConfig: the
 * notification document as XML and the listener list as JSON. The notification side is a single
 * read or write with no lock taken here. The listener side edits in read-modify-write cycles:
 * SaveListener and RemoveListener pass a small edit to changeListenerRecords, which loads, edits
 * and stores the list under the namespace write lock. Readers load through the same helper under
 * the shared form of that lock. Parsing a notification document consults the published
 * notification system, so its targets are known only once that system is published.
 */
#include "cmd/notify/notification_store.h"

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/json_detail.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config/config_object.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/notify/notification_config.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/server_values.h"

namespace vorex {

std::string notificationConfigPath(const std::string& bucket) {
    return pathJoin(bucketConfigPrefix, bucket, bucketNotificationConfig);
}

std::string listenerConfigPath(const std::string& bucket) {
    return pathJoin(bucketConfigPrefix, bucket, bucketListenerConfig);
}

std::string listenerLockPath(const std::string& bucket) { return listenerConfigPath(bucket) + ".transaction"; }

Result<event::Config> readNotificationConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket) {
    auto data = readConfig(ctx, objAPI, notificationConfigPath(bucket));
    if (!data.ok()) {
        // Only this error is translated, so callers can tell a bucket without a configuration from
        // a storage failure. activeStoredRules turns the translated error into an empty rules map.
        if (data.err() == errConfigFileNotFound) return errNoBucketNotifications;
        return data.err();
    }
    // This local reference keeps the system, and the target list borrowed from it below, alive
    // until parsing ends, even if another system is published meanwhile.
    std::shared_ptr<NotificationSys> sys = currentNotificationSys.load();
    // Before a system is published an empty list stands in. It needs an owner of its own, because
    // `targets` is only a reference.
    const std::shared_ptr<event::TargetList> none = sys ? nullptr : event::NewTargetList();
    const event::TargetList& targets = sys ? sys->targetList() : *none;
    io::BytesReader r{std::span<const uint8_t>(*data)};
    auto cfg = event::ParseConfig(r, serverRegion.Get(), targets);
    // The error is logged here and also returned, so a caller that logs it again gets two entries.
    if (!cfg.ok()) logger::LogIf(ctx, cfg.err());
    return cfg;
}

Error saveNotificationConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket,
                             const event::Config& cfg) {
    // The span passed on only views these bytes, so the string must live until saveConfig returns.
    const std::string xml = cfg.ToXML();
    return saveConfig(ctx, objAPI, notificationConfigPath(bucket),
                      std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
}

// ---- listener records ----------------------------------------------------------------------

std::string encodeListenerRecords(const std::vector<ListenBucketNotificationArgs>& list) {
    // The ordered type writes keys in the order they are set; the default json type would sort
    // them by name. Starting from array() makes an empty list "[]" instead of "null".
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& l : list) {
        nlohmann::ordered_json o;
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        for (const auto& n : l.EventNames) names.push_back(n.String());
        o["eventNames"] = std::move(names);
        o["pattern"] = l.Pattern;
        o["targetId"] = l.TargetID.String();
        o["addr"] = l.Addr.String();
        arr.push_back(std::move(o));
    }
    return arr.dump();
}

namespace {

// Builds one message form for wrong types: key "addr" and want "a string" give: listener record:
// "addr" is not a string.
Error listenerFieldError(std::string_view key, std::string_view want) {
    return Error::New("listener record: \"" + std::string(key) + "\" is not " + std::string(want));
}

// Takes the fields one by one into a default-built entry. A missing or null field keeps its
// default, while the first value that is wrong returns its error and drops the partly filled
// entry.
Result<ListenBucketNotificationArgs> decodeListenerRecord(const nlohmann::json& o) {
    if (!o.is_object()) return Error::New("listener record: an entry is not an object");
    ListenBucketNotificationArgs l;
    if (auto it = o.find("eventNames"); it != o.end() && !it->is_null()) {
        if (!it->is_array()) return listenerFieldError("eventNames", "an array");
        for (const auto& n : *it) {
            auto name = event::NameFromJSON(n);
            if (!name.ok()) return name.err();
            l.EventNames.push_back(*name);
        }
    }
    if (auto it = o.find("pattern"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return listenerFieldError("pattern", "a string");
        l.Pattern = it->get<std::string>();
    }
    if (auto it = o.find("targetId"); it != o.end() && !it->is_null()) {
        auto id = event::TargetIDFromJSON(*it);
        if (!id.ok()) return id.err();
        l.TargetID = std::move(*id);
    }
    if (auto it = o.find("addr"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return listenerFieldError("addr", "a string");
        // dump() gives the value back as quoted JSON text, which is the form UnmarshalJSON is
        // handed here, not the bare host.
        if (Error err = l.Addr.UnmarshalJSON(it->dump())) return err;
    }
    return l;
}

}  // namespace

Result<std::vector<ListenBucketNotificationArgs>> decodeListenerRecords(std::string_view json) {
    std::vector<ListenBucketNotificationArgs> list;
    // Empty text is not valid JSON, so without this check a zero-length object would be reported
    // as malformed.
    if (json.empty()) return list;
    nlohmann::json doc = ParseJSON(json);
    if (doc.is_discarded()) return Error::New("listener record: malformed JSON");
    if (doc.is_null()) return list;
    if (!doc.is_array()) return Error::New("listener record: not an array");
    // One bad entry fails the whole list. Skipping it instead would let the next change write the
    // list back without it.
    for (const auto& o : doc) {
        auto l = decodeListenerRecord(o);
        if (!l.ok()) return l.err();
        list.push_back(std::move(*l));
    }
    return list;
}

namespace {

// Built on the background context, so a listener change is not tied to the life of a request; the
// bucket name is kept for log records.
Context listenerContext(const std::string& bucket) {
    return logger::SetReqInfo(Context::Background(), logger::NewReqInfo({.BucketName = bucket}));
}

// The stored list; a missing list or drive is an empty one.
listenerRecords loadListenerRecords(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket) {
    listenerRecords out;
    auto data = readConfig(ctx, objAPI, listenerConfigPath(bucket));
    if (!data.ok()) {
        if (data.err() != errConfigFileNotFound && data.err() != errDiskNotFound) out.err = data.err();
        return out;
    }
    auto list = decodeListenerRecords(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!list.ok()) {
        logger::LogIf(ctx, list.err());
        // Kept apart from `err` so that a caller can tell unreadable content from a failed read.
        // changeListenerRecords stops on both, so an edit never replaces a list that did not
        // decode.
        out.decodeErr = list.err();
        return out;
    }
    out.list = std::move(*list);
    return out;
}

Error storeListenerRecords(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket,
                           const std::vector<ListenBucketNotificationArgs>& list) {
    const std::string data = encodeListenerRecords(list);
    return saveConfig(ctx, objAPI, listenerConfigPath(bucket),
                      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Runs `change` on the stored list under the cluster-wide write lock and
// stores the list it leaves, unless it says there is nothing to write.
template <class Change>
Error changeListenerRecords(ObjectLayer& objAPI, const std::string& bucket, Change change) {
    // This test comes first, so outside distributed erasure mode even an invalid bucket name
    // yields success.
    if (!isDistributedErasure.load()) return {};
    // The bucket name becomes part of a stored path.
    if (!IsValidBucketName(bucket)) return BucketNameInvalid(bucket);
    const Context ctx = listenerContext(bucket);
    std::shared_ptr<nsLockMap> locks = namespaceLocks();
    if (!locks) return errInvalidArguments;
    auto lk = locks->NewNSLock(ctx, systemMetaBucket, listenerLockPath(bucket));
    // A failed attempt returns before the guard below exists, so Unlock runs only for a lock that
    // was obtained.
    if (Error err = lk->GetLock(operationLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    // Loading must happen under the write lock. If two nodes both read [A] and then added B and C,
    // the later store would lose the other's entry; in turn they leave [A, B, C].
    listenerRecords stored = loadListenerRecords(ctx, objAPI, bucket);
    if (stored.err) return stored.err;
    if (stored.decodeErr) return stored.decodeErr;
    if (!change(stored.list)) return {};
    return storeListenerRecords(ctx, objAPI, bucket, stored.list);
}

}  // namespace

Error SaveListener(ObjectLayer& objAPI, const std::string& bucket, const std::vector<event::Name>& eventNames,
                   const std::string& pattern, const event::TargetID& id, const net::Host& addr) {
    return changeListenerRecords(objAPI, bucket, [&](std::vector<ListenBucketNotificationArgs>& list) {
        // No check for duplicates: saving the same listener twice stores two entries, and one
        // RemoveListener takes out both. The leading "" fills BucketName.
        list.push_back({"", eventNames, pattern, id, addr});
        return true;
    });
}

Error RemoveListener(ObjectLayer& objAPI, const std::string& bucket, const event::TargetID& id,
                     const net::Host& addr) {
    return changeListenerRecords(objAPI, bucket, [&](std::vector<ListenBucketNotificationArgs>& list) {
        // Returning false skips the store, so removing from a bucket without listeners does not
        // create a list object.
        if (list.empty()) return false;
        // Both identity and address must match: removing X at h1 from [X@h1, Y@h1, X@h2] leaves
        // [Y@h1, X@h2].
        std::erase_if(list, [&](const ListenBucketNotificationArgs& l) {
            return l.TargetID == id && l.Addr.String() == addr.String();
        });
        // Also true when nothing matched; the same entries are then written again.
        return true;
    });
}

listenerRecords readListenerRecords(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket) {
    if (!isDistributedErasure.load()) return {};
    std::shared_ptr<nsLockMap> locks = namespaceLocks();
    if (!locks) return {{}, errInvalidArguments, {}};
    auto lk = locks->NewNSLock(ctx, systemMetaBucket, listenerLockPath(bucket));
    if (Error err = lk->GetRLock(operationLockTimeout)) return {{}, err, {}};
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    // The result is complete before the guard releases the shared lock, so no change made under
    // the write lock can fall in the middle of the read.
    return loadListenerRecords(ctx, objAPI, bucket);
}

}  // namespace vorex
