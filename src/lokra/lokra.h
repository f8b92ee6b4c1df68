// Lokra: the coordinator of cluster-wide read/write locks over the lock
// servers of all nodes (one per node, reached through NetLocker). A lock is
// held when a quorum of the servers granted it, the node's own server among
// them: N/2 + 1 for a write lock, N/2 rounded up for a read lock.
//
// Thread safety: read-only after construction and shared by every DRWMutex.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/retry_timer.h"
#include "base/time.h"
#include "lokra/net_locker.h"

namespace vorex::lokra {

inline constexpr int minLockServers = 2;
inline constexpr int maxLockServers = 32;

inline constexpr Duration lockRetryUnit = std::chrono::seconds(1);
inline constexpr Duration lockRetryCap = std::chrono::seconds(1);
// How long one try collects answers before it decides.
inline constexpr Duration lockCollectWindow = std::chrono::seconds(1);
// How long the tries of one wait may find more servers out of reach than the
// quorum can spare before the wait gives up: longer than the lock clients'
// host-down period (5 s), so every server found down was called again at
// least once before the wait ends.
inline constexpr Duration lockQuorumLossLimit = std::chrono::seconds(6);

// Timing of the coordinator's tries; tests pass a ManualClock and short
// intervals.
struct LokraOptions {
    Clock* clock = &realClock();
    Duration retryUnit = lockRetryUnit;
    Duration retryCap = lockRetryCap;
    Duration collectWindow = lockCollectWindow;
    Duration quorumLossLimit = lockQuorumLossLimit;
};

class Lokra {
public:
    // Checks, in this order: fewer than 2 servers ("Lokra is not designed for
    // less than 2 nodes"), more than 32 ("Lokra is not designed for more than
    // 32 nodes"), an own position outside 0 .. N-1 ("Index for own node is
    // too large"). The servers must be non-null.
    static Result<std::shared_ptr<const Lokra>> New(std::vector<std::shared_ptr<NetLocker>> rpcClnts,
                                                    int ownNode, LokraOptions options = {});

    const int dNodeCount;
    const std::vector<std::shared_ptr<NetLocker>> rpcClnts;
    const int ownNode;
    const int dquorum;       // N/2 + 1
    const int dquorumReads;  // N/2 rounded up
    const LokraOptions options;

private:
    Lokra(std::vector<std::shared_ptr<NetLocker>> clnts, int own, LokraOptions o);
};

// The diagnostic switch: on when the variable LOKRA_LOG is exactly "1",
// read once at first use.
bool diagnosticLogOn();
// The rule behind it, for a value of the variable (null when unset).
bool diagnosticSwitchFrom(const char* value);
// Writes "<text> <error text>" as one line to standard error when the
// diagnostic switch is on.
void diagnosticLog(std::string_view text, const Error& err);

// The package's jitter source for its retry timers, seeded with the UTC time
// in nanoseconds since 1970 on first use.
lockedRandSource& jitterSource();

}  // namespace vorex::lokra
