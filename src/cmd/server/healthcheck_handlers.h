// The two unauthenticated probes of an orchestrator: readiness (should the
// node receive traffic) and liveness (must it be restarted). They answer
// with a status only: 200, or 503 for every failure.
//
// Thread safety: the handlers read process-wide state only and may run
// concurrently with any request.
#pragma once

#include <cstddef>
#include <functional>

#include "base/http/handler.h"

namespace vorex::http {
class Router;
}

namespace vorex {

// Readiness fails above this many live tasks in the process.
inline constexpr size_t healthReadinessTaskLimit = 1000;

// The live tasks of the process: the task pool's busy threads. Replaceable
// for tests; the default counts the process-wide pool.
extern std::function<size_t()> liveTaskCount;

void ReadinessCheckHandler(http::ResponseWriter& w, http::Request& r);
void LivenessCheckHandler(http::ResponseWriter& w, http::Request& r);

// GET and HEAD of "/vorex/health/live" and "/vorex/health/ready".
void registerHealthCheckRouter(http::Router& router);

}  // namespace vorex
