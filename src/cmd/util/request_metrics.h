// The metrics every request and every scrape feed: the request-duration
// histogram (by request method) and the version gauge (by build version and
// commit), made once for the life of the process.
//
// A request method is the client's own text: beside the methods of HTTP,
// only requestTypeSeriesLimit other method texts get a series of their own,
// so that clients inventing methods cannot grow the scrape (and the memory)
// without bound; the durations of further ones are not observed.
//
// Thread safety: observing is lock-free once a method has its series.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/prometheus/metrics.h"

namespace vorex {

// vorex_http_requests_duration_seconds{request_type}, buckets 0.001, 0.003,
// 0.005, 0.1, 0.5 and 1 seconds.
const std::shared_ptr<prometheus::HistogramVec>& httpRequestDurationHistogram();
// vorex_version_info{version, commit}.
const std::shared_ptr<prometheus::GaugeVec>& versionInfoGauge();

inline constexpr size_t requestTypeSeriesLimit = 64;

// Observes one finished request's duration under its method text.
void observeRequestDuration(std::string_view method, double seconds);

}  // namespace vorex
