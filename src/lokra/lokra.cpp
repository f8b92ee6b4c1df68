/*
 * Builds the checked, immutable coordinator whose quorums each lock try counts against, and holds
 * the process-wide log switch and jitter source, both set up on first use.
 */
#include "lokra/lokra.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorex::lokra {

// Members initialise in declaration order, so the count is read before the list is moved from.
// With 4 servers a write needs 3 grants and a read 2; 3 + 2 exceeds 4, so the two always share a
// server.
Lokra::Lokra(std::vector<std::shared_ptr<NetLocker>> clnts, int own, LokraOptions o)
    : dNodeCount(static_cast<int>(clnts.size())),
      rpcClnts(std::move(clnts)),
      ownNode(own),
      dquorum(dNodeCount / 2 + 1),
      dquorumReads((dNodeCount + 1) / 2),
      options(o) {}

Result<std::shared_ptr<const Lokra>> Lokra::New(std::vector<std::shared_ptr<NetLocker>> rpcClnts, int ownNode,
                                                LokraOptions options) {
    const auto n = static_cast<int64_t>(rpcClnts.size());
    if (n < minLockServers) return Error::New("Lokra is not designed for less than 2 nodes");
    if (n > maxLockServers) return Error::New("Lokra is not designed for more than 32 nodes");
    if (ownNode < 0 || ownNode >= n) return Error::New("Index for own node is too large");
    for (const auto& c : rpcClnts) {
        if (!c) return Error::New("lock server list holds an empty entry");
    }
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<const Lokra>(new Lokra(std::move(rpcClnts), ownNode, options));
}

bool diagnosticSwitchFrom(const char* value) {
    return value != nullptr && std::string_view(value) == "1";
}

bool diagnosticLogOn() {
    static const bool on = diagnosticSwitchFrom(std::getenv("LOKRA_LOG"));
    return on;
}

void diagnosticLog(std::string_view text, const Error& err) {
    if (!diagnosticLogOn()) return;
    // Joined first so that one call writes the whole line and concurrent tasks do not split it.
    std::string line(text);
    line += ' ';
    line += err.Message();
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

lockedRandSource& jitterSource() {
    static lockedRandSource source(UTCNow().UnixNano());
    return source;
}

}  // namespace vorex::lokra
