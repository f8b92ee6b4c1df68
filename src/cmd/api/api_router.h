// The S3 API routes: one group on the server's router holding, for every
// bucket domain (without and with a port) and then for path-style addressing,
// the bucket and object routes in a fixed order, then the bucket listing at
// "/" and the answer for requests that fit nothing.
//
// Every route is named after its API ("GetObject"), which logs, traces and
// statistics show, and runs the handler operation of one `objectAPIHandlers`
// record, wrapped in the trace recorder under the operation's own name.
//
// Thread safety: registration runs once, from the start-up task, before the
// server answers; the routes are only read afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "cmd/api/object_api_handlers.h"

namespace vorex::http {
class Router;
}

namespace vorex {

// One row of the bucket router's table.
struct apiRoute {
    std::string_view method;
    bool object;  // the object path "/{object:.+}"; else the bucket router's own
    // Key and value pairs of the router's query condition.
    std::vector<std::string> queries;
    // A header whose value must contain a match of the pattern; none when empty.
    std::string_view header;
    std::string_view headerPattern;
    void (objectAPIHandlers::*handler)(http::ResponseWriter&, http::Request&) const;
    std::string_view handlerName;  // "GetObjectHandler": the trace record's name
    std::string_view apiName;      // "GetObject": the route's name
    bool traceBodies;              // httpTraceAll; httpTraceHdrs otherwise
};

// The routes of one bucket router, in matching order.
std::span<const apiRoute> bucketAPIRoutes();

// The names of the route at "/" and of the not-found answer.
inline constexpr std::string_view listBucketsAPIName = "ListBuckets";
inline constexpr std::string_view notFoundAPIName = "notFoundHandler";

// Registers the S3 routes on `router`, reading `bucketDomains` now: a domain
// added later needs a restart. Never fails.
void registerAPIRouter(http::Router& router, bool encryptionEnabled, bool allowSSEKMS);

}  // namespace vorex
