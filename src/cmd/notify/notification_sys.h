// NotificationSys: the notification system of one server node. It owns every
// event target of the node (the configured ones and the remote targets of
// listening clients), keeps per bucket the rules that decide which targets
// receive which events, matches each bucket event against them and delivers
// it. At start-up every bucket's stored configuration and listener records
// are loaded into it (Init); while serving it takes rule changes from the
// bucket handlers, from listen requests and from other nodes, and tells the
// other nodes about changes made here.
//
// Thread safety: every method may be called from any task. The system lock
// guards both rules maps and is never held while delivering, closing a
// target or calling a peer; the target list has its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/retry_timer.h"
#include "base/sync.h"
#include "cmd/notify/event_args.h"
#include "cmd/notify/notification_peer.h"
#include "pkg/event/rules.h"
#include "pkg/event/target_list.h"
#include "pkg/net/host.h"

namespace vorex {

class ObjectLayer;
class EndpointList;
struct serverConfigV33;
class ResyncQueue;
class Clock;

// A bucket's notification rules as stored now; an error when that cannot be told.
using storedRulesFn = std::function<Result<event::RulesMap>(const std::string& bucket)>;

// Who this node's peers are, and how to reach one the stored listener
// records name. Empty on a single node.
struct notificationPeers {
    // One client per other node, in the order of the remote hosts; an entry
    // may be null (a client that could not be made).
    std::vector<std::shared_ptr<notificationPeerClient>> clients;
    // Makes a client for a listener record's node; none on a single node.
    notificationPeerMaker makeClient;
    // "host:port" of every other node, and of this node: listener records
    // naming any other address are not trusted.
    std::vector<std::string> remoteHosts;
    std::string localHost;
    // The rules a peer that missed a change of a bucket's configuration is
    // sent later (empty: the active object layer's stored configuration),
    // and the clock of those resends (null: realClock()).
    storedRulesFn storedRules;
    Clock* clock = nullptr;
};

class NotificationSys {
public:
    NotificationSys(std::shared_ptr<event::TargetList> targets, notificationPeers peers);
    NotificationSys(const NotificationSys&) = delete;
    NotificationSys& operator=(const NotificationSys&) = delete;

    // Installs the bucket's configuration rules, replacing the earlier ones;
    // the bucket's remote targets keep theirs. An empty union removes the
    // bucket's entry.
    void AddRulesMap(const std::string& bucket, const event::RulesMap& rules);
    // Takes `rules` out of the bucket's matching rules.
    void RemoveRulesMap(const std::string& bucket, const event::RulesMap& rules);
    // Adds the target to the list, then its rules to the bucket. Fails, with
    // nothing changed, when a target of the same identity is present.
    Error AddRemoteTarget(const std::string& bucket, std::shared_ptr<event::Target> target,
                          const event::RulesMap& rules);
    bool RemoteTargetExist(const std::string& bucket, const event::TargetID& id);
    // Closes and removes the target (waiting for it; close errors are
    // logged), then forgets it as the bucket's remote target. The bucket's
    // matching rules are left alone.
    void RemoveRemoteTarget(const std::string& bucket, const event::TargetID& id);
    // On bucket deletion: drops the bucket's rules and starts removing its
    // remote targets without waiting.
    void RemoveNotification(const std::string& bucket);
    // At shutdown: starts removing every remote target without waiting.
    void RemoveAllRemoteTargets();

    // Matches one event of the request path and delivers it; waits for every
    // delivery and returns the failures (empty when nothing matched).
    std::vector<event::TargetIDErr> Send(const eventArgs& args);
    // Delivers a built event to the named targets that the list holds; a
    // failing remote target of the bucket is removed.
    std::vector<event::TargetIDErr> send(const std::string& bucket, const event::Event& e,
                                         const std::vector<event::TargetID>& ids);

    // The ARNs of the configured targets in the server's region.
    std::vector<std::string> GetARNList() const;

    // Tells every other node the bucket's new rules; returns at once.
    void PutBucketNotification(const Context& ctx, const std::string& bucket, const event::RulesMap& rules);
    // Asks every other node to forward the bucket's matching events to the
    // listener `id` on this node (`addr`); returns at once.
    void ListenBucketNotification(const Context& ctx, const std::string& bucket,
                                  const std::vector<event::Name>& eventNames, const std::string& pattern,
                                  const event::TargetID& id, const net::Host& addr);

    // Start-up loading of every bucket's stored configuration and listener
    // records, retried while storage is not ready. Errors:
    // errInvalidArguments without an object layer, else the first failure
    // that is not a wait for storage.
    Error Init(ObjectLayer* objAPI, RetryTimerOptions retry = {});

    // The list of every target of this node.
    const event::TargetList& targetList() const { return *targets_; }

private:
    friend struct NotificationSysTestPeer;

    Error refresh(ObjectLayer& objAPI);
    Error initListeners(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket);
    // Closing targets ends in a task of its own; this drains its report.
    void removeTargetsInBackground(std::vector<event::TargetID> ids);
    bool isClusterPeer(const net::Host& addr) const;

    const std::shared_ptr<event::TargetList> targets_;
    const notificationPeers peers_;
    // Resends of a bucket's stored rules to the peers that missed a change.
    const std::shared_ptr<ResyncQueue> rulesResync_;

    mutable std::shared_mutex mu_;  // the system lock
    std::map<std::string, event::RulesMap> bucketRulesMap;                                         // guarded by mu_
    std::map<std::string, std::map<event::TargetID, event::RulesMap>> bucketRemoteTargetRulesMap;  // guarded by mu_
};

// The configured targets of `cfg`'s notify section (stopped by
// `serviceDone`) and the peers of `endpoints`: one client per other node
// from `makePeer` (none without it; a failure is logged and leaves the
// entry absent).
std::shared_ptr<NotificationSys> NewNotificationSys(const serverConfigV33* cfg, const EndpointList& endpoints,
                                                    notificationPeerMaker makePeer = {},
                                                    std::shared_ptr<Signal> serviceDone = nullptr);

// The node's notification system; null until start-up publishes it.
extern std::atomic<std::shared_ptr<NotificationSys>> currentNotificationSys;

// The start-up step: makes the notification system from the active
// configuration and `endpoints`, publishes it as currentNotificationSys,
// then loads it from `objAPI` (Init) and returns Init's error, which the
// start-up only logs: the system stays published with what was loaded.
// `published` is called with the system right after it is published, before
// the load (other subsystems take it up there).
Error initNotificationSys(const std::shared_ptr<ObjectLayer>& objAPI, const EndpointList& endpoints,
                          notificationPeerMaker makePeer = {}, std::shared_ptr<Signal> serviceDone = nullptr,
                          std::function<void(const std::shared_ptr<NotificationSys>&)> published = {});

// Registers the constructors of the target kinds built into this server
// (webhook) for getNotificationTargets. Idempotent.
void registerNotificationTargetMakers();

}  // namespace vorex
