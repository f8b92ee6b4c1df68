// Middleware of the HTTP front that every request passes: the request
// identifier and audit status recorder, the traffic statistics, and the guard that turns a critical
// error raised while handling a request into an InternalError answer.
//
// Thread safety: the handlers they make may be called from any number of
// connection threads at once.
#pragma once

#include "base/http/handler.h"

namespace vorex {

// Sets "X-Amz-Request-Id" to a new request identifier and hands the rest of
// the chain a writer that records the status for the audit log.
http::Handler customHeaderHandler(http::Handler next);

// Counts every request in requestStats by method, status and the time the
// rest of the chain took.
http::Handler setHTTPStatsHandler(http::Handler next);

// Answers InternalError when the chain aborts with a CriticalError (raised by
// logger::CriticalIf after logging); any other exception passes on.
http::Handler criticalErrorHandler(http::Handler next);

}  // namespace vorex
