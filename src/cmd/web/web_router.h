// The browser's routes under "/vorex": the JSON-RPC service "Web" at
// "/vorex/webrpc" (POST). The browser's upload, download and ZIP routes and
// its page are not served yet: every other path under the prefix answers
// NotImplemented, ahead of the S3 routes.
//
// Thread safety: registration runs once, from the start-up task.
#pragma once

#include "base/error.h"

namespace vorex::http {
class Router;
}

namespace vorex {

Error registerWebRouter(http::Router& router);

}  // namespace vorex
