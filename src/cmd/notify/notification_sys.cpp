/*
 * Routes bucket events to targets using two maps under one lock: the rules each bucket's events
 * are matched against, and the separate rules of each remote target, kept so that they survive a
 * change of configuration. Send matches under the shared lock, releases it, delivers through the
 * target list and then drops remote targets that failed. Changes made here go to the other nodes
 * in background tasks, and a peer that misses a configuration change is marked in a resync queue,
 * which sends the stored rules later. Start-up registers the target makers, builds the system,
 * publishes it and only then loads stored state, because reading a configuration consults the
 * published system.
 */
#include "cmd/notify/notification_sys.h"

#include <mutex>

#include "base/strings.h"
#include "base/task.h"
#include "cmd/config/config_apply.h"
#include "cmd/config/config_load.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/notify/message_queue_makers.h"
#include "cmd/notify/notification_store.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/resync_queue.h"
#include "cmd/util/server_values.h"
#include "pkg/event/arn.h"
#include "pkg/event/target/elasticsearch.h"
#include "pkg/event/target/kafka.h"
#include "pkg/event/target/redis.h"
#include "pkg/event/target/mysql.h"
#include "pkg/event/target/postgresql.h"
#include "pkg/event/target/webhook.h"

namespace vorex {

// Readers load their own shared reference, so a system that gets replaced lives on until its last
// user lets go of it.
std::atomic<std::shared_ptr<NotificationSys>> currentNotificationSys;

namespace {

// Remote targets serve listening clients; their IDs all start so.
constexpr std::string_view notifyRemoteTargetPrefix = "httpclient+";

Context notifyTargetContext(const event::TargetID& id) {
    auto info = logger::NewReqInfo({});
    info->AppendTags("targetID", id.Name);
    return logger::SetReqInfo(Context::Background(), info);
}

}  // namespace

namespace {

// The rules a bucket's stored configuration gives now: none without one (or
// without the bucket); an error when that cannot be told.
Result<event::RulesMap> activeStoredRules(const std::string& bucket) {
    // Holding the shared pointer keeps the object layer alive for the whole read.
    auto obj = newObjectLayerFn();
    if (!obj) return Error::New("object layer not initialized");
    auto cfg = readNotificationConfig(Context::Background(), *obj, bucket);
    if (cfg.ok()) return cfg->ToRulesMap();
    // A deleted configuration or bucket counts as success with no rules, so the resend goes out
    // with an empty map. Any other error makes the send fail, since the true rules are unknown.
    if (cfg.err() == errNoBucketNotifications || cfg.err().As<BucketNotFound>()) return event::RulesMap{};
    return cfg.err();
}

// The returned function runs long after the constructor, so it copies the clients and the rule
// source. Rules are read at the moment of sending: a peer that missed three changes is sent just
// the current state. The position `i` indexes the client list and must belong to a non-null
// client; notifyPeersInBackground ensures this for the marks it triggers by skipping null entries.
ResyncQueue::SendFn storedRulesSender(const notificationPeers& peers) {
    return [clients = peers.clients, stored = peers.storedRules ? peers.storedRules : storedRulesFn(activeStoredRules)](
               size_t i, const std::string& bucket) -> Error {
        auto rules = stored(bucket);
        if (!rules.ok()) return rules.err();
        return clients[i]->PutBucketNotification(bucket, *rules);
    };
}

}  // namespace

// Initialisation follows the order of declaration, and rulesResync_ is built from peers_, so
// peers_ must stay declared before it. The `peers` parameter has already been moved from by then.
NotificationSys::NotificationSys(std::shared_ptr<event::TargetList> targets, notificationPeers peers)
    : targets_(targets ? std::move(targets) : event::NewTargetList()),
      peers_(std::move(peers)),
      rulesResync_(std::make_shared<ResyncQueue>(peers_.clients.size(), peers_.clock ? *peers_.clock : realClock(),
                                                 storedRulesSender(peers_))) {}

// Rebuilds the bucket's matching rules from scratch instead of editing them, which is what makes
// the earlier configuration vanish. With old configuration A, a listener's rules L and new
// configuration B, the entry goes from A+L to B+L. The clone leaves the caller's rules untouched
// by the merge.
void NotificationSys::AddRulesMap(const std::string& bucket, const event::RulesMap& rules) {
    std::unique_lock lock(mu_);
    event::RulesMap merged = rules.Clone();
    if (auto it = bucketRemoteTargetRulesMap.find(bucket); it != bucketRemoteTargetRulesMap.end()) {
        for (const auto& [id, targetRules] : it->second) merged.Add(targetRules);
    }
    // Empty entries are erased, so a bucket without rules costs Send a single failed lookup.
    if (merged.empty()) {
        bucketRulesMap.erase(bucket);
    } else {
        bucketRulesMap[bucket] = std::move(merged);
    }
}

// Changes the matching map only. Rules still recorded for a remote target are merged back by the
// next AddRulesMap, until RemoveRemoteTarget or RemoveNotification drops that record.
void NotificationSys::RemoveRulesMap(const std::string& bucket, const event::RulesMap& rules) {
    std::unique_lock lock(mu_);
    auto it = bucketRulesMap.find(bucket);
    if (it == bucketRulesMap.end()) return;
    it->second.Remove(rules);
    if (it->second.empty()) bucketRulesMap.erase(it);
}

Error NotificationSys::AddRemoteTarget(const std::string& bucket, std::shared_ptr<event::Target> target,
                                       const event::RulesMap& rules) {
    // Taken before the next statement moves the target away.
    const event::TargetID id = target->ID();
    // In the list before any rule names it, so that it is deliverable at once.
    if (Error err = targets_->Add(std::move(target))) return err;
    std::unique_lock lock(mu_);
    // Recorded apart from the merged rules, so that AddRulesMap can add them again when the
    // configuration is replaced.
    bucketRemoteTargetRulesMap[bucket][id] = rules.Clone();
    event::RulesMap merged = rules.Clone();
    // The existing rules are merged in, so a new listener adds to the bucket's configuration and
    // other listeners and replaces nothing.
    if (auto it = bucketRulesMap.find(bucket); it != bucketRulesMap.end()) merged.Add(it->second);
    bucketRulesMap[bucket] = std::move(merged);
    return {};
}

// The answer can be out of date as soon as the lock is released. The removal in send copes with
// that, because RemoveRemoteTarget accepts an entry that is already gone.
bool NotificationSys::RemoteTargetExist(const std::string& bucket, const event::TargetID& id) {
    std::unique_lock lock(mu_);
    auto it = bucketRemoteTargetRulesMap.find(bucket);
    return it != bucketRemoteTargetRulesMap.end() && it->second.contains(id);
}

void NotificationSys::RemoveRemoteTarget(const std::string& bucket, const event::TargetID& id) {
    // Done before taking the system lock: the loop below waits until closing has been reported,
    // and holding the lock that long would stall event matching for every bucket.
    auto ch = targets_->Remove({id});
    while (auto failed = ch->Recv()) logger::LogIf(notifyTargetContext(failed->ID), failed->Err);

    std::unique_lock lock(mu_);
    auto it = bucketRemoteTargetRulesMap.find(bucket);
    if (it == bucketRemoteTargetRulesMap.end()) return;
    // Matching rules may still name this ID afterwards. Such a match has no effect, since delivery
    // reaches only targets the list holds.
    it->second.erase(id);
    if (it->second.empty()) bucketRemoteTargetRulesMap.erase(it);
}

void NotificationSys::removeTargetsInBackground(std::vector<event::TargetID> ids) {
    // Spares starting a task for the common case of a bucket without remote targets.
    if (ids.empty()) return;
    auto ch = targets_->Remove(std::move(ids));
    // The list must outlive its removal task; closing a remote target never fails.
    go([ch, list = targets_] {
        // Reports are read and dropped; the loop ends when the channel has nothing more to give.
        while (ch->Recv()) {
        }
    });
}

// Rules and remote records go in one locked step, so no event can match one half of a deleted
// bucket. The IDs are collected first because erasing the entry destroys them, and closing starts
// only after the lock is released.
void NotificationSys::RemoveNotification(const std::string& bucket) {
    std::vector<event::TargetID> ids;
    {
        std::unique_lock lock(mu_);
        bucketRulesMap.erase(bucket);
        if (auto it = bucketRemoteTargetRulesMap.find(bucket); it != bucketRemoteTargetRulesMap.end()) {
            for (const auto& [id, rules] : it->second) ids.push_back(id);
            bucketRemoteTargetRulesMap.erase(it);
        }
    }
    removeTargetsInBackground(std::move(ids));
}

void NotificationSys::RemoveAllRemoteTargets() {
    std::vector<event::TargetID> ids;
    {
        // A shared lock is enough, as both maps are only read and keep their entries, unlike in
        // RemoveNotification.
        std::shared_lock lock(mu_);
        for (const auto& [bucket, targets] : bucketRemoteTargetRulesMap) {
            for (const auto& [id, rules] : targets) ids.push_back(id);
        }
    }
    removeTargetsInBackground(std::move(ids));
}

std::vector<event::TargetIDErr> NotificationSys::Send(const eventArgs& args) {
    event::TargetIDSet matched;
    {
        std::shared_lock lock(mu_);
        auto it = bucketRulesMap.find(args.BucketName);
        // Match gives a set of target IDs, so a target named by two matching rules receives the
        // event once. The set is a copy, which allows delivery without the lock.
        if (it != bucketRulesMap.end()) matched = it->second.Match(args.EventName, args.Object.Name);
    }
    // Leaves before ToEvent, so no event is built when nobody wants it.
    if (matched.empty()) return {};
    return send(args.BucketName, args.ToEvent(), matched.ToSlice());
}

// Collects every failure before removing any target. Removal waits for the target to close, so a
// failing listener also lengthens this call for the request that caused the event.
std::vector<event::TargetIDErr> NotificationSys::send(const std::string& bucket, const event::Event& e,
                                                      const std::vector<event::TargetID>& ids) {
    std::vector<event::TargetIDErr> failures;
    auto ch = targets_->Send(e, ids);
    while (auto failed = ch->Recv()) failures.push_back(std::move(*failed));
    // Configured targets are not found among the bucket's remote targets, so they stay in the list
    // after a failure and are tried again with the next event.
    for (const auto& f : failures) {
        // A listener whose stream or forwarding fails is dropped at once.
        if (RemoteTargetExist(bucket, f.ID)) RemoveRemoteTarget(bucket, f.ID);
    }
    return failures;
}

std::vector<std::string> NotificationSys::GetARNList() const {
    const std::string region = serverRegion.Get();
    std::vector<std::string> arns;
    for (const auto& id : targets_->List()) {
        // Listening clients are not something a bucket configuration can refer to, so with IDs "1"
        // and "httpclient+x" only the first yields an ARN.
        if (HasPrefix(id.ID, notifyRemoteTargetPrefix)) continue;
        arns.push_back(id.ToARN(region).String());
    }
    return arns;
}

namespace {

// One task per present peer under one coordinating task; failures are
// logged with the peer's name and never retried.
// `call` gets the peer's position among `peers`; `failed` runs, with it,
// after a failure was logged.
template <class Call>
void notifyPeersInBackground(const Context& ctx, const std::vector<std::shared_ptr<notificationPeerClient>>& peers,
                             Call call, std::function<void(size_t)> failed = {}) {
    // Each client keeps its original position: [A, null, C] becomes (0, A) and (2, C). The resync
    // queue counts peers by that position, so renumbering them would send rules to the wrong node.
    std::vector<std::pair<size_t, std::shared_ptr<notificationPeerClient>>> present;
    for (size_t i = 0; i < peers.size(); i++) {
        if (peers[i]) present.emplace_back(i, peers[i]);
    }
    if (present.empty()) return;
    // The request's own context ends with the request; its log record stays.
    auto info = logger::GetReqInfo(ctx);
    // Everything the calls need is moved or copied into this task, as the caller returns without
    // waiting.
    go([present = std::move(present), info, call = std::move(call), failed = std::move(failed)] {
        WaitGroup wg;
        for (const auto& [index, peer] : present) {
            // Shared state is captured by reference, which holds only because the Wait below keeps
            // the coordinating task alive until each call has ended. Index and peer change with
            // the loop and are therefore copied.
            wg.Go([&call, &failed, &info, index, peer] {
                if (Error err = call(index, *peer)) {
                    // Each failure gets a record of its own. Appending the tag to the shared
                    // `info` would mix the names of several failing peers and let their tasks
                    // write to it at the same time.
                    auto tagged = logger::NewReqInfo({.RemoteHost = info->RemoteHost,
                                                      .UserAgent = info->UserAgent,
                                                      .DeploymentID = info->DeploymentID,
                                                      .RequestID = info->RequestID,
                                                      .API = info->API,
                                                      .BucketName = info->BucketName,
                                                      .ObjectName = info->ObjectName},
                                                     info->GetTags());
                    tagged->AppendTags("remotePeer", peer->String());
                    logger::LogIf(logger::SetReqInfo(Context::Background(), tagged), err);
                    if (failed) failed(index);
                }
            });
        }
        // Without this wait the captured callbacks could be destroyed while peer tasks still use
        // them.
        wg.Wait();
    });
}

}  // namespace

void NotificationSys::PutBucketNotification(const Context& ctx, const std::string& bucket,
                                            const event::RulesMap& rules) {
    // A peer that misses the change is sent the bucket's stored rules later.
    notifyPeersInBackground(
        ctx, peers_.clients,
        [bucket, rules = rules.Clone(), resync = rulesResync_](size_t i, notificationPeerClient& peer) -> Error {
            // When the queue takes the bucket over for this peer, the direct send is skipped and
            // reported as success, so the failure callback does not mark it again.
            if (resync->DeferIfBusy(i, bucket)) return {};
            return peer.PutBucketNotification(bucket, rules.Clone());
        },
        [bucket, resync = rulesResync_](size_t i) { resync->Mark(i, bucket); });
}

void NotificationSys::ListenBucketNotification(const Context& ctx, const std::string& bucket,
                                               const std::vector<event::Name>& eventNames,
                                               const std::string& pattern, const event::TargetID& id,
                                               const net::Host& addr) {
    // No failure callback is passed, so a peer that misses this request gets a log entry but no
    // resend from here.
    notifyPeersInBackground(ctx, peers_.clients,
                            [bucket, eventNames, pattern, id, addr](size_t, notificationPeerClient& peer) {
                                return peer.ListenBucketNotification(bucket, eventNames, pattern, id, addr);
                            });
}

// Compares text exactly, so "n1" and "n1:9000" count as different hosts. This node's own address
// is accepted too.
bool NotificationSys::isClusterPeer(const net::Host& addr) const {
    const std::string text = addr.String();
    if (text == peers_.localHost) return true;
    for (const auto& h : peers_.remoteHosts) {
        if (h == text) return true;
    }
    return false;
}

std::shared_ptr<NotificationSys> NewNotificationSys(const serverConfigV33* cfg, const EndpointList& endpoints,
                                                    notificationPeerMaker makePeer,
                                                    std::shared_ptr<Signal> serviceDone) {
    notificationPeers peers;
    peers.remoteHosts = GetRemotePeers(endpoints);
    peers.localHost = GetLocalPeer(endpoints);
    peers.makeClient = makePeer;
    // Without a maker the client list stays empty, but the host names are still filled in, so
    // isClusterPeer keeps working.
    if (makePeer) {
        for (const auto& h : peers.remoteHosts) {
            std::shared_ptr<notificationPeerClient> client;
            // `host` stays in scope through the else branches, which is why the next one can use
            // the parsed value.
            if (auto host = net::ParseHost(h); !host.ok()) {
                logger::LogIf(Context::Background(), host.err());
            } else if (auto made = makePeer(*host); !made.ok()) {
                logger::LogIf(Context::Background(), made.err());
            } else {
                client = std::move(*made);
            }
            // Pushed even when null, so that clients and remoteHosts stay parallel: if the second
            // of three hosts fails, the list is [c1, null, c3].
            peers.clients.push_back(std::move(client));
        }
    }
    return std::make_shared<NotificationSys>(getNotificationTargets(cfg, serviceDone), std::move(peers));
}

namespace {

// The maker of a kind built by `make` (id, settings, stop signal, options):
// without a stop signal of the server its queue's tasks run for the life of
// the process, and the sender's failures are logged.
template <class Args, class Options, class Make>
targetMaker<Args> loggingMaker(Make make) {
    // `make` is captured by value because the returned maker is stored and called later, after
    // this function has ended.
    return [make](const std::string& id, const Args& args,
                  const std::shared_ptr<Signal>& serviceDone) -> Result<std::shared_ptr<event::Target>> {
        auto done = serviceDone ? serviceDone : std::make_shared<Signal>();
        Options opts;
        opts.logError = [](const Error& err) { logger::LogIf(Context::Background(), err); };
        auto t = make(id, args, done, std::move(opts));
        if (!t.ok()) return t.err();
        // Moves the concrete target into a handle of the base type, so every kind returns the same
        // type.
        return std::shared_ptr<event::Target>(std::move(*t));
    };
}

}  // namespace

void registerNotificationTargetMakers() {
    // Starts from the makers already registered and overwrites only the kinds set below, so others
    // keep theirs.
    notificationTargetMakers makers = targetMakers.Get();
    makers.elasticsearch =
        loggingMaker<target::ElasticsearchArgs, target::ElasticsearchOptions>(target::NewElasticsearchTarget);
    makers.kafka = loggingMaker<target::KafkaArgs, target::KafkaOptions>(target::NewKafkaTarget);
    makers.redis = loggingMaker<target::RedisArgs, target::RedisOptions>(target::NewRedisTarget);
    makers.webhook = [](const std::string& id, const target::WebhookArgs& args,
                        const std::shared_ptr<Signal>& serviceDone) -> Result<std::shared_ptr<event::Target>> {
        // Without a stop signal of the server, the queue's tasks run for the life of the process.
        auto done = serviceDone ? serviceDone : std::make_shared<Signal>();
        target::WebhookOptions opts;
        opts.logError = [](const Error& err) { logger::LogIf(Context::Background(), err); };
        auto t = target::NewWebhookTarget(id, args, done, std::move(opts));
        if (!t.ok()) return t.err();
        return std::shared_ptr<event::Target>(std::move(*t));
    };
    // Works on the local copy as well, so its additions are part of the single Store at the end.
    addMessageQueueTargetMakers(makers);
    // The stop signal is accepted to fit the common signature but not used for this kind; the same
    // goes for PostgreSQL below.
    makers.mysql = [](const std::string& id, const target::MySQLArgs& args,
                      const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
        auto t = target::NewMySQLTarget(id, args);
        if (!t.ok()) return t.err();
        return std::shared_ptr<event::Target>(std::move(*t));
    };
    makers.postgresql = [](const std::string& id, const target::PostgreSQLArgs& args,
                           const std::shared_ptr<Signal>&) -> Result<std::shared_ptr<event::Target>> {
        auto t = target::NewPostgreSQLTarget(id, args);
        if (!t.ok()) return t.err();
        return std::shared_ptr<event::Target>(std::move(*t));
    };
    // Readers of targetMakers see either the former set or the complete new one, never a
    // half-filled set.
    targetMakers.Store(std::move(makers));
}

Error initNotificationSys(const std::shared_ptr<ObjectLayer>& objAPI, const EndpointList& endpoints,
                          notificationPeerMaker makePeer, std::shared_ptr<Signal> serviceDone,
                          std::function<void(const std::shared_ptr<NotificationSys>&)> published) {
    // Must precede building the system, because NewNotificationSys creates the configured targets
    // through these makers.
    registerNotificationTargetMakers();
    // Held here because NewNotificationSys receives only a raw pointer; the reference keeps the
    // configuration alive while targets are made.
    std::shared_ptr<const serverConfigV33> cfg = activeServerConfig.load();
    auto sys = NewNotificationSys(cfg.get(), endpoints, std::move(makePeer), std::move(serviceDone));
    // Published first: reading stored configurations checks ARNs against it.
    currentNotificationSys.store(sys);
    if (published) published(sys);
    // Only a raw pointer is passed on, so the caller's shared pointer must keep the object layer
    // alive until loading returns.
    return sys->Init(objAPI.get());
}

}  // namespace vorex
