/*
 * Wraps a handler with work before, after or around it: a header and a status-recording writer
 * before, timing and counting after, and a catch for critical errors around.
 */
#include "cmd/server/http_middleware.h"

#include <chrono>

#include "base/error.h"
#include "cmd/logger/audit.h"
#include "cmd/response/api_response.h"
#include "cmd/util/http_stats.h"

namespace vorex {

http::Handler customHeaderHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // Set before next runs, because headers can no longer change once the response has begun.
        w.Header().Set("X-Amz-Request-Id", mustGetRequestID(UTCNow()));
        auto rw = logger::NewResponseWriter(w);
        next(*rw, r);
    };
}

http::Handler setHTTPStatsHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        auto start = std::chrono::steady_clock::now();
        httpResponseRecorder rec(w);
        next(rec, r);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Runs after next, when the recorder has seen the response and the duration is known.
        requestStats.updateStats(r, rec, took.count());
    };
}

http::Handler criticalErrorHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        try {
            next(w, r);
        } catch (const CriticalError&) {
            // Logged where it was raised. The browser guess only changes
            // AccessDenied answers, so InternalError needs none.
            writeErrorResponse(Context::Background(), w, ToAPIErr(ErrInternalError), r.URL, false);
        }
    };
}

}  // namespace vorex
