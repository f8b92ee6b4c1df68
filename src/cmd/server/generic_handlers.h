// The generic middleware chain in front of the server's router: the request
// classification that the wrappers share, the guards that refuse a request
// with an S3 error before any route sees it, and the chain itself in its
// fixed order. The browser-facing wrappers and bucket forwarding are in
// browser_handlers.h and bucket_forwarding.h; the authentication gate in
// auth_handler.h.
//
// Thread safety: every wrapper keeps no state between requests; the chain
// and the sub-resource sets are read-only once built.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/handler.h"
#include "cmd/api/handler_utils.h"

namespace vorex {

// A middleware constructor: handler to handler.
using HandlerFunc = http::Middleware;

// Applies each function in list order to the result of the one before; the
// last is the outermost. An empty list gives `h` unchanged.
http::Handler registerHandlers(http::Handler h, const std::vector<HandlerFunc>& handlerFns);

// The 17 wrappers in application order (so `filterReservedMetadata` meets a
// request first).
const std::vector<HandlerFunc>& genericHandlers();

// ---- request classification (each false for a request of another kind) ----

// An anonymous GET or HEAD of "/vorex/health/live" or "/vorex/health/ready".
bool guessIsHealthCheckReq(const http::Request& r);
// An anonymous request of "/vorex/prometheus/metrics", any method.
bool guessIsMetricsReq(const http::Request& r);
// A POST under "/vorex/": node-to-node and browser RPC calls.
bool guessIsRPCReq(const http::Request& r);

// ---- limits and sets --------------------------------------------------------

inline constexpr int64_t requestMaxBodySize = (int64_t{5} << 40) + (int64_t{64} << 20);
inline constexpr size_t maxHeaderSize = 8192;
inline constexpr size_t maxUserDataSize = 2048;
inline constexpr std::string_view reservedMetadataPrefix = "X-Vorex-Internal-";

extern const std::set<std::string, std::less<>> notImplementedBucketResourceSet;
extern const std::set<std::string, std::less<>> notImplementedObjectResourceSet;

// True when the header total (name plus first value of every field) exceeds
// 8192 bytes or the user-metadata part of it exceeds 2048.
bool isHTTPHeaderSizeTooLarge(const http::Header& h);
// More than one of the six authentication forms in one request.
bool hasMultipleAuth(const http::Request& r);

// ---- the wrappers, in the order a request meets them ------------------------

http::Handler filterReservedMetadata(http::Handler next);
http::Handler setSSETLSHandler(http::Handler next);
// setAuthHandler: auth_handler.h
http::Handler setIgnoreResourcesHandler(http::Handler next);
// setCorsHandler: browser_handlers.h
http::Handler setTimeValidityHandler(http::Handler next);
// The same, comparing with `clock`'s time (tests).
http::Handler setTimeValidityHandler(http::Handler next, const Clock& clock);
// setBrowserCacheControlHandler: browser_handlers.h
http::Handler setReservedBucketHandler(http::Handler next);
// setBrowserRedirectHandler, setCrossDomainPolicy: browser_handlers.h
http::Handler setRequestHeaderSizeLimitHandler(http::Handler next);
http::Handler setRequestSizeLimitHandler(http::Handler next);
// Counts the requests that reach it in the traffic statistics (http_stats.h).
http::Handler setHTTPStatsHandler(http::Handler next);
http::Handler setRequestValidityHandler(http::Handler next);
// setBucketForwardingHandler: bucket_forwarding.h
http::Handler addSecurityHeaders(http::Handler next);
// "X-Amz-Request-Id" and the audit status recorder: customHeaderHandler of http_middleware.h.
http::Handler addCustomHeaders(http::Handler next);

}  // namespace vorex
