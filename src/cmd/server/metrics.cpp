/*
 * Builds the metrics endpoint and the collector behind it. At a scrape the registries call
 * Collect, which reads the traffic counters, then the cache if there is one, then the object
 * layer, and appends one constant sample per figure; the collector itself holds no figures between
 * scrapes. registerDefaultMetrics fills the process-wide registry, while metricsHandler builds a
 * second one with the same kinds of collector and serves both together.
 */
#include "cmd/server/metrics.h"

#include "base/http/router.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/http_stats.h"
#include "cmd/util/build_info.h"
#include "cmd/util/request_metrics.h"
#include "pkg/prometheus/http.h"

namespace vorex {

namespace {

using prometheus::MetricType;

// The initialiser in descs() fills these by position and they all share one type, so a reordered
// member would compile yet put figures under the wrong names.
struct statDescs {
    prometheus::DescPtr sent, received, cacheTotal, cacheFree, used, available, total, disks, offline;
};

const statDescs& descs() {
    using prometheus::BuildFQName;
    using prometheus::NewDesc;
    // Built once, at the first call; C++ guarantees a single initialisation even when scrapes
    // overlap, and later collections reuse the same descriptors.
    static const statDescs d{
        NewDesc(BuildFQName("vorex", "network", "sent_bytes_total"),
                "Total number of bytes sent by current Vorex server instance"),
        NewDesc(BuildFQName("vorex", "network", "received_bytes_total"),
                "Total number of bytes received by current Vorex server instance"),
        NewDesc(BuildFQName("vorex", "disk", "cache_storage_bytes"),
                "Total cache capacity on current Vorex server instance"),
        NewDesc(BuildFQName("vorex", "disk", "cache_storage_free_bytes"),
                "Total cache available on current Vorex server instance"),
        NewDesc(BuildFQName("vorex", "disk", "storage_used_bytes"),
                "Total disk storage used by current Vorex server instance"),
        NewDesc(BuildFQName("vorex", "disk", "storage_available_bytes"),
                "Total disk available space seen by Vorex server instance"),
        NewDesc(BuildFQName("vorex", "disk", "storage_total_bytes"), "Total disk space seen by Vorex server instance"),
        NewDesc(BuildFQName("vorex", "total", "disks"), "Total number of disks for current Vorex server instance"),
        NewDesc(BuildFQName("vorex", "offline", "disks"),
                "Total number of offline disks for current Vorex server instance"),
    };
    return d;
}

}  // namespace

vorexCollector::vorexCollector()
    : desc_(prometheus::NewDesc("vorex_stats", "Statistics exposed by Vorex server")) {}

// Announces vorex_stats alone; the samples of Collect carry the descriptors of descs() instead.
void vorexCollector::Describe(std::vector<prometheus::DescPtr>& out) const {
    out.push_back(desc_);
}

void vorexCollector::Collect(std::vector<prometheus::Sample>& out) {
    const statDescs& d = descs();
    // Rises with every collection, so a scraper sees the instance is alive.
    versionInfoGauge()->WithLabelValues({buildVersion, buildCommitID}).Inc();

    // Traffic totals are sent as counters; the storage figures below are gauges, because they can
    // fall as well as rise.
    out.push_back(prometheus::NewConstMetric(d.sent, MetricType::Counter,
                                             static_cast<double>(connectionStats.getTotalOutputBytes())));
    out.push_back(prometheus::NewConstMetric(d.received, MetricType::Counter,
                                             static_cast<double>(connectionStats.getTotalInputBytes())));

    // Without a cache both series are left out, not reported as 0.
    if (std::shared_ptr<CacheObjectLayer> cache = newCacheObjectsFn()) {
        const CacheStorageInfo ci = cache->StorageInfo(Context::Background());
        out.push_back(prometheus::NewConstMetric(d.cacheTotal, MetricType::Gauge, static_cast<double>(ci.Total)));
        out.push_back(prometheus::NewConstMetric(d.cacheFree, MetricType::Gauge, static_cast<double>(ci.Free)));
    }

    std::shared_ptr<ObjectLayer> obj = newObjectLayerFn();
    if (!obj) return;  // start-up has not published it yet
    const StorageInfo si = obj->StorageInfo(Context::Background());
    // Returning here keeps the network and cache samples already appended; only the storage and
    // disk series are absent.
    if (si.Backend.Type == BackendType::Unknown) return;
    uint64_t disks = 1, offline = 0;
    // An FS backend keeps the defaults of 1 disk and 0 offline. Otherwise the total includes the
    // offline ones: 14 online and 2 offline give disks 16, offline 2.
    if (si.Backend.Type != BackendType::FS) {
        offline = static_cast<uint64_t>(si.Backend.OfflineDisks);
        disks = static_cast<uint64_t>(si.Backend.OnlineDisks) + offline;
    }
    out.push_back(prometheus::NewConstMetric(d.used, MetricType::Gauge, static_cast<double>(si.Used)));
    out.push_back(prometheus::NewConstMetric(d.available, MetricType::Gauge, static_cast<double>(si.Available)));
    out.push_back(prometheus::NewConstMetric(d.total, MetricType::Gauge, static_cast<double>(si.Total)));
    out.push_back(prometheus::NewConstMetric(d.disks, MetricType::Gauge, static_cast<double>(disks)));
    out.push_back(prometheus::NewConstMetric(d.offline, MetricType::Gauge, static_cast<double>(offline)));
}

void registerDefaultMetrics() {
    prometheus::Registry& reg = prometheus::DefaultRegistry();
    reg.MustRegister(httpRequestDurationHistogram());
    reg.MustRegister(std::make_shared<vorexCollector>());
    reg.MustRegister(versionInfoGauge());
}

http::Handler metricsHandler() {
    auto registry = std::make_shared<prometheus::Registry>();
    const Context ctx = Context::Background();
    // Registration failures are only logged here, unlike with MustRegister above, so the route is
    // still built.
    logger::LogIf(ctx, registry->Register(versionInfoGauge()));
    logger::LogIf(ctx, registry->Register(httpRequestDurationHistogram()));
    // A separate instance from the default registry's; when both are registered, one scrape runs
    // Collect on each.
    logger::LogIf(ctx, registry->Register(std::make_shared<vorexCollector>()));
    // The default registry first: of every series gathered twice, its copy is served.
    auto gatherers = std::make_shared<prometheus::Gatherers>(std::vector<std::shared_ptr<prometheus::Gatherer>>{
        prometheus::GathererOf(prometheus::DefaultRegistry()), registry});
    // ContinueOnError serves whatever could be gathered when some collector fails.
    http::Handler h =
        prometheus::HandlerFor(gatherers, {.errorHandling = prometheus::ErrorHandling::ContinueOnError});
    // The handler's own instrumentation goes into the private registry, which is already among the
    // gatherers, so its series appear in the same output.
    prometheus::InstrumentedHandler ih = prometheus::InstrumentMetricHandler(*registry, std::move(h));
    logger::LogIf(ctx, ih.err);
    return std::move(ih.handler);
}

void registerMetricsRouter(http::Router& router) {
    router.PathPrefix("/vorex").Subrouter().Path("/prometheus/metrics").Handler(metricsHandler());
}

}  // namespace vorex
