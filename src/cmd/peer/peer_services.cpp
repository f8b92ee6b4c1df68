#include "cmd/peer/peer_services.h"

#include <atomic>
#include <utility>

#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_rest_client.h"

namespace vorex {

namespace {

std::atomic<std::shared_ptr<const peerRESTServices>>& peerServicesSlot() {
    static std::atomic<std::shared_ptr<const peerRESTServices>> s{std::make_shared<const peerRESTServices>()};
    return s;
}

std::atomic<std::shared_ptr<peerFanOut>>& peerFanOutSlot() {
    static std::atomic<std::shared_ptr<peerFanOut>> s{std::make_shared<peerFanOut>(
        std::vector<std::shared_ptr<peerRESTClient>>{})};
    return s;
}

}  // namespace

std::shared_ptr<peerFanOut> globalPeerFanOut() {
    return peerFanOutSlot().load();
}

void initPeerRESTAtStartup(const EndpointList& endpoints, std::function<void(const std::string&)> serviceSignal) {
    auto clients = getRestClients(getRemoteHosts(endpoints));
    peerFanOutSlot().store(std::make_shared<peerFanOut>(std::move(*clients)));
    peerRESTServices s = *currentPeerRESTServices();
    s.serviceSignal = std::move(serviceSignal);
    setPeerRESTServices(std::move(s));
}

void publishServerStartTime(Time t) {
    peerRESTServices s = *currentPeerRESTServices();
    s.serverStartTime = t;
    setPeerRESTServices(std::move(s));
}

std::shared_ptr<const peerRESTServices> currentPeerRESTServices() {
    return peerServicesSlot().load();
}

void setPeerRESTServices(peerRESTServices s) {
    peerServicesSlot().store(std::make_shared<const peerRESTServices>(std::move(s)));
}

}  // namespace vorex
