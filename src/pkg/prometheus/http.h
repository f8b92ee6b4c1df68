// The HTTP side of the metrics library: a handler that serves what a
// gatherer gathers in the text exposition format, and the instrumentation of
// such a handler with a count of scrapes by status and a gauge of scrapes in
// progress.
//
// Thread safety: the handlers may serve any number of requests at once.
#pragma once

#include <memory>

#include "base/http/handler.h"
#include "pkg/prometheus/metrics.h"

namespace vorex::prometheus {

enum class ErrorHandling {
    // Serve what could be gathered; answer 500 only when nothing was.
    ContinueOnError,
    // Answer 500 on any gathering error.
    HTTPErrorOnError,
};

struct HandlerOpts {
    ErrorHandling errorHandling = ErrorHandling::HTTPErrorOnError;
};

// The "Content-Type" of the text exposition format.
inline constexpr std::string_view textContentType = "text/plain; version=0.0.4; charset=utf-8";

http::Handler HandlerFor(std::shared_ptr<Gatherer> g, HandlerOpts opts);

// Wraps `h` so that every answer is counted by status code and the requests
// in progress are a gauge, both registered with `reg` (a failure is returned
// with the unwrapped handler).
struct InstrumentedHandler {
    http::Handler handler;
    Error err;
};
InstrumentedHandler InstrumentMetricHandler(Registry& reg, http::Handler h);

}  // namespace vorex::prometheus
