#include "cmd/util/server_values.h"

namespace vorex {

Snapshot<std::string> clusterDeploymentID;
Snapshot<std::vector<std::string>> bucketDomains;
Snapshot<std::string> serverRegion;
std::atomic<bool> regionFromEnv{false};
Snapshot<std::string> rootCAPool;
std::atomic<bool> isDistributedErasure{false};
Snapshot<std::string> localPeerAddress;
std::atomic<bool> browserEnabled{true};

std::string getServerRegion() {
    return serverRegion.Get();
}

}  // namespace vorex
