// What the notification system needs of the other nodes of a cluster: the
// four peer calls of bucket notification, behind a small interface that the
// node-to-node client implements. A single node has no peers and never
// calls it.
//
// Thread safety: implementations are called from several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/event/event.h"
#include "pkg/event/name.h"
#include "pkg/event/rules.h"
#include "pkg/event/target_id.h"
#include "pkg/net/host.h"

namespace vorex {

class notificationPeerClient {
public:
    virtual ~notificationPeerClient() = default;

    // The peer's host and port, as log tags name it.
    virtual std::string String() const = 0;
    // The peer installs `rules` as the bucket's configuration rules.
    virtual Error PutBucketNotification(const std::string& bucket, const event::RulesMap& rules) = 0;
    // The peer forwards the bucket's matching events to the listener `id`
    // held by the node at `addr`.
    virtual Error ListenBucketNotification(const std::string& bucket, const std::vector<event::Name>& eventNames,
                                           const std::string& pattern, const event::TargetID& id,
                                           const net::Host& addr) = 0;
    // Whether the peer still holds the bucket's remote target `id`.
    virtual Result<bool> RemoteTargetExist(const std::string& bucket, const event::TargetID& id) = 0;
    // Delivers `e` to the target `remoteID` on the peer. On an answer that
    // cannot be read or reports failure the client itself removes the
    // forwarding target `ownID` from this node; a transport failure is
    // returned.
    virtual Error SendEvent(const std::string& bucket, const event::TargetID& ownID, const event::TargetID& remoteID,
                            const event::Event& e) = 0;
};

// Makes a client for the node at a host ("host:port"); its error when none
// can be made.
using notificationPeerMaker = std::function<Result<std::shared_ptr<notificationPeerClient>>(const net::Host&)>;

}  // namespace vorex
