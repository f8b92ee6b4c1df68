// What the diagnostic admin routes answer with: the service status, the
// server information of every node, profiling results, the merged lock
// report, and the filter of the trace stream. The handlers live in
// admin_service_handlers.cpp and admin_trace_handlers.cpp; these are the
// pieces that carry no request.
//
// Thread safety: value types and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/admin/admin_service_action.h"
#include "cmd/peer/peer_rest_common.h"
#include "cmd/response/api_errors.h"
#include "pkg/trace/trace.h"

namespace vorex {

// The record queue of one trace request.
inline constexpr size_t adminTraceQueueSize = 4000;
// The most lock entries the top-locks answer holds.
inline constexpr size_t topLocksMax = 10;

struct ServerVersion {
    std::string Version;
    std::string CommitID;
};

struct ServiceStatus {
    ::vorex::ServerVersion ServerVersion;
    Duration Uptime{0};
};

struct StartProfilingResult {
    std::string NodeName;
    bool Success = false;
    std::string Error;
};

// One entry of the lock report.
struct LockEntry {
    Time Timestamp;
    std::string Resource;
    std::string Type;  // "Write" or "Read"
    std::string Source;
    std::vector<std::string> ServerList;
    std::string Owner;
    std::string ID;
};

// Ordered by Timestamp, oldest first.
using LockEntries = std::vector<LockEntry>;

// The report over every node's table (null entries are peers that gave
// none): one entry per lock UID, carrying the addresses of every node that
// holds it in list order; the first grant seen with a UID fixes the other
// fields. The oldest topLocksMax entries, oldest first.
LockEntries topLockEntries(const std::vector<std::shared_ptr<PeerLocks>>& peerLocks);

// The trace filter: with `all` every record; without, a record whose request
// path is longer than 5 bytes and begins with "/vorex" is left out.
bool adminTraceFilter(const trace::Info& info, bool all);

nlohmann::ordered_json serviceStatusJSON(const ServiceStatus& s);
// "error" (always written), "addr", "data" (zero values without data).
nlohmann::ordered_json serverInfoJSON(const ServerInfo& s);
nlohmann::ordered_json startProfilingResultJSON(const StartProfilingResult& r);
nlohmann::ordered_json lockEntryJSON(const LockEntry& e);

}  // namespace vorex
