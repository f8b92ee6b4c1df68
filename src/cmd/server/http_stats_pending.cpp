// The traffic statistics are not built on this branch yet: their wrapper
// passes requests on uncounted. http_stats.cpp replaces this file.
#include "cmd/server/generic_handlers.h"

namespace vorex {

http::Handler setHTTPStatsHandler(http::Handler next) {
    return next;
}

}  // namespace vorex
