/*
 * Answers the health probes with a bare status. Readiness compares the pool's busy threads with a
 * fixed limit; liveness first needs a published object layer, then tests either a bucket listing
 * or the local drives, depending on the erasure flags and the backend type. Both handlers are
 * registered for GET and HEAD.
 */
#include "cmd/server/healthcheck_handlers.h"

#include "base/http/router.h"
#include "base/task.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/disk/disk.h"

namespace vorex {
namespace {

constexpr std::string_view healthCheckPathPrefix = "/vorex/health";

void answer(http::ResponseWriter& w, int status) {
    writeResponse(w, status, std::nullopt, mimeNone);
}

}  // namespace

std::function<size_t()> liveTaskCount = [] {
    const TaskPool& pool = TaskPool::Global();
    const size_t threads = pool.Threads(), idle = pool.IdleThreads();
    // Should idle read higher than threads, the unsigned subtraction would wrap to a huge count
    // and fail readiness; 0 is given instead.
    return threads > idle ? threads - idle : 0;
};

void ReadinessCheckHandler(http::ResponseWriter& w, http::Request&) {
    // The limit itself still passes: 1000 busy threads give 200, 1001 give 503.
    answer(w, liveTaskCount() > healthReadinessTaskLimit ? 503 : 200);
}

void LivenessCheckHandler(http::ResponseWriter& w, http::Request& r) {
    const Context ctx = newContext(r, w, "LivenessCheckHandler");
    const std::shared_ptr<ObjectLayer> objLayer = newObjectLayerFn();
    if (!objLayer) {
        answer(w, 503);
        return;
    }
    if (!isErasureMode.load() && !isDistributedErasure.load()) {
        // Outside the erasure modes, only an Unknown backend is judged by its bucket listing;
        // other types go on to the drive check.
        if (objLayer->StorageInfo(ctx).Backend.Type == BackendType::Unknown) {
            auto buckets = objLayer->ListBuckets(ctx);
            if (!buckets.ok()) {
                logger::LogOnceIf(ctx, buckets.err(), "liveness-backend-list");
                answer(w, 503);
                return;
            }
            answer(w, 200);
            return;
        }
    }
    size_t local = 0, failed = 0;
    for (const Endpoint& ep : serverEndpoints) {
        if (!ep.IsLocal) continue;
        ++local;
        auto info = disk::GetInfo(ep.URL.Path);
        if (!info.ok()) {
            logger::LogIf(ctx, info.err());
            ++failed;
        }
    }
    // One readable local drive is enough: 3 failures of 4 give 200, 4 of 4 give 503.
    answer(w, failed == local ? 503 : 200);
}

void registerHealthCheckRouter(http::Router& router) {
    http::Router& health = router.PathPrefix(healthCheckPathPrefix).Subrouter();
    health.Methods({"GET"}).Path("/live").Handler(httpTraceAll("LivenessCheckHandler", LivenessCheckHandler));
    health.Methods({"HEAD"}).Path("/live").Handler(
        httpTraceAll("LivenessCheckHandler", LivenessCheckHandler));
    health.Methods({"GET"}).Path("/ready").Handler(
        httpTraceAll("ReadinessCheckHandler", ReadinessCheckHandler));
    health.Methods({"HEAD"}).Path("/ready").Handler(
        httpTraceAll("ReadinessCheckHandler", ReadinessCheckHandler));
}

}  // namespace vorex
