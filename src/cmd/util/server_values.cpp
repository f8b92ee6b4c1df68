/*
 * Defines the process-wide values that start-up fills in and other code reads, along with the
 * region getter and the Docker check. The initial values here are what readers see until start-up
 * stores its own, such as the browser being on and write-once mode off.
 */
#include "cmd/util/server_values.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "cmd/logger/logger.h"
#include "pkg/dns/config.h"

namespace vorex {

Snapshot<std::string> clusterDeploymentID;
Snapshot<std::vector<std::string>> bucketDomains;
Snapshot<std::string> serverRegion;
std::atomic<bool> regionFromEnv{false};
Snapshot<std::string> rootCAPool;
std::atomic<bool> isDistributedErasure{false};
Snapshot<std::string> localPeerAddress;
std::atomic<bool> browserEnabled{true};
std::atomic<bool> s3CompatMode{false};
Snapshot<storageClass> standardStorageClass;
Snapshot<storageClass> reducedRedundancyStorageClass;
std::atomic<bool> wormEnabled{false};
std::atomic<bool> isErasureMode{false};
uint64_t erasureSetDriveCount = 0;
bool tlsEnabled = false;
Chan<int> osSignals(1);
set::StringSet bucketDomainIPs;
std::atomic<std::shared_ptr<dns::Config>> bucketDNSStore;

std::string getServerRegion() {
    return serverRegion.Get();
}

bool IsDocker() {
    struct stat st {};
    if (::stat("/.dockerenv", &st) == 0) return true;
    // Copied at once, because later calls, such as those that build the log entry, may change
    // errno.
    const int e = errno;
    if (e != ENOENT) logger::LogIf(Context::Background(), SysError("stat", "/.dockerenv", e));
    return false;
}

}  // namespace vorex
