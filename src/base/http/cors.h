// CORS: the middleware that answers pre-flight requests and adds the
// cross-origin headers to the answers of other requests.
//
// Pre-flight ("OPTIONS" with a non-empty "Access-Control-Request-Method") is
// answered here, 200 without a body, and goes no further. Another "OPTIONS"
// request passes on untouched. Every other request gains "Vary: Origin" and,
// for an allowed origin and method, the allow-origin, expose-headers and
// credentials headers, then passes on.
//
// Thread safety: the handler keeps no state between requests.
#pragma once

#include <string>
#include <vector>

#include "base/http/handler.h"

namespace vorex::http {

struct CORSOptions {
    // "*" allows every origin; otherwise exact origins.
    std::vector<std::string> AllowedOrigins = {"*"};
    std::vector<std::string> AllowedMethods = {"GET", "POST", "HEAD"};
    // Names (any case) or patterns ending in "*"; "*" allows every header.
    std::vector<std::string> AllowedHeaders;
    std::vector<std::string> ExposedHeaders;
    bool AllowCredentials = false;
    // "Access-Control-Max-Age" in seconds; 0 sends none.
    int MaxAge = 0;
};

// The middleware with `o`.
Middleware CORS(CORSOptions o);

}  // namespace vorex::http
