/*
 * Records request durations in a histogram labelled by method and provides the version gauge. Each
 * metric is a function-local static, built on the first call and shared by later ones.
 * observeRequestDuration decides whether a method may have a series before it touches one.
 */
#include "cmd/util/request_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace vorex {

const std::shared_ptr<prometheus::HistogramVec>& httpRequestDurationHistogram() {
    static const std::shared_ptr<prometheus::HistogramVec> h = prometheus::NewHistogramVec(
        {"", "", "vorex_http_requests_duration_seconds",
         "Time taken by requests served by current Vorex server instance",
         {0.001, 0.003, 0.005, 0.1, 0.5, 1}},
        {"request_type"});
    return h;
}

const std::shared_ptr<prometheus::GaugeVec>& versionInfoGauge() {
    static const std::shared_ptr<prometheus::GaugeVec> g = prometheus::NewGaugeVec(
        {"vorex", "", "version_info", "Version of current Vorex server instance"}, {"version", "commit"});
    return g;
}

namespace {

// Compared byte for byte, so "get" in lower case counts as an invented method.
constexpr std::array<std::string_view, 9> httpMethods = {"GET",     "HEAD",    "PUT",   "POST",  "DELETE",
                                                         "OPTIONS", "CONNECT", "TRACE", "PATCH"};

// Series given to methods outside httpMethods so far.
std::atomic<size_t> inventedSeries{0};

}  // namespace

void observeRequestDuration(std::string_view method, double seconds) {
    auto& h = *httpRequestDurationHistogram();
    const bool known = std::find(httpMethods.begin(), httpMethods.end(), method) != httpMethods.end();
    // A method already seen has its series; only new invented ones are held back.
    if (!known && !h.Has({method})) {
        // The counter only grows. Once it has reached 64, a new invented method returns here,
        // before WithLabelValues could create its series.
        if (inventedSeries.load(std::memory_order_relaxed) >= requestTypeSeriesLimit) return;
        inventedSeries.fetch_add(1, std::memory_order_relaxed);
    }
    h.WithLabelValues({method}).Observe(seconds);
}

}  // namespace vorex
