// The metrics route "/vorex/prometheus/metrics" and what it serves: the
// request-duration histogram, the version gauge and the server's statistics
// collector (network totals, and the storage figures of the object layer once
// start-up has published it), beside the process's own figures.
//
// Thread safety: scrapes may run at the same time as requests and as each
// other; the collector reads atomics and the layer's storage query.
#pragma once

#include <vector>

#include "base/http/handler.h"
#include "pkg/prometheus/metrics.h"

namespace vorex::http {
class Router;
}

namespace vorex {

// vorex_stats: made anew at every collection from the traffic counters and
// the published object layer.
class vorexCollector final : public prometheus::Collector {
public:
    vorexCollector();
    void Describe(std::vector<prometheus::DescPtr>& out) const override;
    void Collect(std::vector<prometheus::Sample>& out) override;

private:
    prometheus::DescPtr desc_;
};

// Process initialisation: the histogram, a collector and the version gauge
// join the default registry; a failure ends the process.
void registerDefaultMetrics();

// The handler of the metrics route, over the default registry and a private
// one of its own.
http::Handler metricsHandler();

// "/vorex/prometheus/metrics", any method.
void registerMetricsRouter(http::Router& router);

}  // namespace vorex
