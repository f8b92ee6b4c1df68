// Process-wide values that the request helpers and utilities read on every
// request: the deployment identifier, the bucket domains, the region, the
// trusted roots and this node's own peer address. Start-up writes them (some
// while the HTTP server already answers), so each is an immutable snapshot
// swapped whole and read without a lock. Beside them, the start-up values that
// endpoint resolution uses: the queue of stop signals, the bucket-federation
// address set and the Docker check.
//
// Thread safety: every snapshot may be read and written from any task.
// `bucketDomainIPs` is written once by the start-up task, before other tasks
// read it, and only read afterwards; `bucketDNSStore` is an atomic pointer
// and the store guards itself. `osSignals` is a channel and safe from
// any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/read_mostly.h"
#include "pkg/dns/config.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex {

namespace dns {
class Store;
}

// An immutable value replaced whole: readers keep the snapshot they loaded.
template <class T>
class Snapshot {
public:
    std::shared_ptr<const T> Load() const { return v_.load(); }
    T Get() const { return *v_.load(); }
    void Store(T v) { v_.store(std::make_shared<const T>(std::move(v))); }

private:
    ReadMostly<T> v_;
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
// Strict S3 compatibility ("compat" flag): bodies are MD5-summed even when no
// Content-Md5 is given. Off by default.
extern std::atomic<bool> s3CompatMode;

// A storage class as the configuration sets it: the parity drive count, 0
// when the class is not configured.
struct storageClass {
    std::string Scheme;
    int Parity = 0;
};
// The storage classes of new objects (environment first, then the
// configuration); the erasure engine reads only their parity.
extern Snapshot<storageClass> standardStorageClass;
extern Snapshot<storageClass> reducedRedundancyStorageClass;
// Write-once mode: an existing object is never overwritten.
extern std::atomic<bool> wormEnabled;
// XL or distributed XL, and the drives per erasure set, both set by start-up
// from the endpoint layout before other tasks read them.
extern std::atomic<bool> isErasureMode;
extern uint64_t erasureSetDriveCount;
// The server's own TLS switch: it loaded its certificate and key, so its
// URLs use "https". Set once by start-up.
extern bool tlsEnabled;

// The region answers and events report.
std::string getServerRegion();

// Operating-system stop signals (their numbers), one slot. The start-up
// registers the interrupt and terminate signals on it; endpoint resolution
// takes a waiting one without blocking and gives up.
extern Chan<int> osSignals;

// The addresses published for bucket federation (updateDomainIPs).
extern set::StringSet bucketDomainIPs;
// The bucket DNS store of federation; null unless federation is configured
// (start-up sets it before requests are served).
extern std::atomic<std::shared_ptr<dns::Config>> bucketDNSStore;

// True when "/.dockerenv" exists. A missing file gives false; any other
// status error is logged and gives false.
bool IsDocker();

}  // namespace vorex
