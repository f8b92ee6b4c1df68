// Start-up loading of the notification system: every bucket's stored
// configuration becomes its rules, and the listeners that other nodes hold
// for it get forwarding targets here.
#include <fmt/format.h>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/console.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/notify/notification_store.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/notify/peer_rest_client_target.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

// Storage that is not ready yet: the loading waits and tries again.
bool notifyInitMustWait(const Error& err) {
    if (err == errDiskNotFound) return true;
    const std::string msg = err.Message();
    return msg.find("Storage resources are insufficient for the read operation.") != std::string::npos ||
           msg.find("Storage resources are insufficient for the write operation.") != std::string::npos;
}

Context notifyBucketContext(const std::string& bucket) {
    return logger::SetReqInfo(Context::Background(), logger::NewReqInfo({.BucketName = bucket}));
}

}  // namespace

Error NotificationSys::Init(ObjectLayer* objAPI, RetryTimerOptions retry) {
    if (!objAPI) return errInvalidArguments;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), 1.0, done,
                                            std::move(retry));
    auto stop = makeScopeGuard([&] { stopRetryTimer(*done, *attempts); });
    while (attempts->Recv()) {
        Error err = refresh(*objAPI);
        if (!err) return {};
        if (!notifyInitMustWait(err)) return err;
        logger::Info("Waiting for notification subsystem to be initialized..");
    }
    return {};
}

Error NotificationSys::refresh(ObjectLayer& objAPI) {
    auto buckets = objAPI.ListBuckets(Context::Background());
    if (!buckets.ok()) return buckets.err();
    for (const auto& b : *buckets) {
        const Context ctx = notifyBucketContext(b.Name);
        auto cfg = readNotificationConfig(ctx, objAPI, b.Name);
        if (!cfg.ok()) {
            if (cfg.err() == errNoBucketNotifications) continue;
            if (cfg.err().As<event::ErrARNNotFound>()) continue;
            return cfg.err();
        }
        AddRulesMap(b.Name, cfg->ToRulesMap());
        if (Error err = initListeners(ctx, objAPI, b.Name)) return err;
    }
    return {};
}

Error NotificationSys::initListeners(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket) {
    if (!isDistributedErasure.load()) return {};
    listenerRecords records = readListenerRecords(ctx, objAPI, bucket);
    if (records.err) return records.err;
    // Already logged; one bad record must not keep the later buckets from loading.
    if (records.decodeErr) return {};

    for (const auto& l : records.list) {
        // Only this cluster's nodes are asked, and only they get events.
        if (!isClusterPeer(l.Addr)) {
            auto info = logger::NewReqInfo({.BucketName = bucket});
            info->AppendTags("addr", l.Addr.String());
            logger::LogIf(logger::SetReqInfo(Context::Background(), info),
                          Error::New("listener.json names an address that is not a peer of this cluster"));
            continue;
        }
        // A record whose node cannot be looked up or asked (it is down, or
        // gone) is skipped with a log: the other records, and the buckets
        // after this one, still load.
        auto skip = [&](const std::string& tag, const std::string& value, const Error& err) {
            auto info = logger::NewReqInfo({.BucketName = bucket});
            info->AppendTags(tag, value);
            logger::LogIf(logger::SetReqInfo(Context::Background(), info), err);
        };
        auto local = isLocalHost(l.Addr.Name);
        if (!local.ok()) {
            skip("host", l.Addr.Name, local.err());
            continue;
        }
        if (*local) continue;

        std::shared_ptr<notificationPeerClient> client;
        if (peers_.makeClient) {
            if (auto made = peers_.makeClient(l.Addr); made.ok()) client = std::move(*made);
        }
        if (!client) {
            skip("addr", l.Addr.String(),
                 Error::New(fmt::format("unable to find PeerHost by address {} in listener.json for bucket {}",
                                        l.Addr.String(), bucket)));
            continue;
        }
        auto exists = client->RemoteTargetExist(bucket, l.TargetID);
        if (!exists.ok()) {
            skip("targetID", l.TargetID.Name, exists.err());
            continue;
        }
        if (!*exists) continue;

        auto target = NewPeerRESTClientTarget(bucket, l.TargetID, client);
        const std::string pattern = l.Pattern.empty() ? "*" : l.Pattern;
        event::RulesMap rules = event::NewRulesMap(l.EventNames, pattern, target->ID());
        if (Error err = AddRemoteTarget(bucket, target, rules)) {
            logger::GetReqInfo(ctx)->AppendTags("targetName", target->ID().Name);
            logger::LogIf(ctx, err);
            return err;
        }
    }
    return {};
}

}  // namespace vorex
