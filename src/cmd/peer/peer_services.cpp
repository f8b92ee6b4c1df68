#include "cmd/peer/peer_services.h"

#include <atomic>
#include <utility>

namespace vorex {

namespace {

std::atomic<std::shared_ptr<const peerRESTServices>>& peerServicesSlot() {
    static std::atomic<std::shared_ptr<const peerRESTServices>> s{std::make_shared<const peerRESTServices>()};
    return s;
}

}  // namespace

std::shared_ptr<const peerRESTServices> currentPeerRESTServices() {
    return peerServicesSlot().load();
}

void setPeerRESTServices(peerRESTServices s) {
    peerServicesSlot().store(std::make_shared<const peerRESTServices>(std::move(s)));
}

}  // namespace vorex
