// The admin handlers' identity-store notifier carried by the cluster
// fan-out: each call goes to every peer client at once (up to 3 tries each,
// 1 s apart) and waits for all.
//
// Thread safety: the fan-out's client list is fixed; calls may overlap.
#pragma once

#include <memory>

#include "cmd/admin/admin_peers.h"
#include "cmd/peer/peer_fanout.h"

namespace vorex {

std::shared_ptr<adminPeerNotifier> newAdminPeerNotifier(std::shared_ptr<peerFanOut> fanOut);

}  // namespace vorex
