// Process-wide values that the request helpers and utilities read on every
// request: the deployment identifier, the bucket domains, the region, the
// trusted roots and this node's own peer address. Start-up writes them (some
// while the HTTP server already answers), so each is an immutable snapshot
// swapped whole and read without a lock.
//
// Thread safety: every member may be read and written from any task.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vorex {

// An immutable value replaced whole: readers keep the snapshot they loaded.
template <class T>
class Snapshot {
public:
    Snapshot() : v_(std::make_shared<const T>()) {}
    std::shared_ptr<const T> Load() const { return v_.load(); }
    T Get() const { return *v_.load(); }
    void Store(T v) { v_.store(std::make_shared<const T>(std::move(v))); }

private:
    std::atomic<std::shared_ptr<const T>> v_;
};

// The cluster's deployment identifier; empty until the object layer exists.
extern Snapshot<std::string> clusterDeploymentID;
// The domains under which buckets are addressed as virtual hosts
// ("bucket.example.com"); empty when virtual-host addressing is off.
extern Snapshot<std::vector<std::string>> bucketDomains;
// The server's region: the one from the environment when set there
// (`regionFromEnv`), otherwise the active configuration's; empty while
// neither is known. Start-up stores the effective value.
extern Snapshot<std::string> serverRegion;
extern std::atomic<bool> regionFromEnv;
// The trusted roots of outbound TLS clients as PEM text; empty means the
// system's roots only.
extern Snapshot<std::string> rootCAPool;
// Distributed erasure mode, and this server's own endpoint as "host:port"
// (the endpoint list's local peer), both set by start-up.
extern std::atomic<bool> isDistributedErasure;
extern Snapshot<std::string> localPeerAddress;
// The browser user interface switch: on unless the environment turns it off.
extern std::atomic<bool> browserEnabled;

// The region answers and events report.
std::string getServerRegion();

}  // namespace vorex
