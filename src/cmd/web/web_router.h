// The browser's routes under "/vorex", ahead of the S3 routes: the JSON-RPC
// service "Web" at "/vorex/webrpc" (POST), the upload (PUT "/upload/..."),
// download (GET "/download/...?token=") and ZIP (POST "/zip?token=") routes,
// the embedded user-interface files, and the page for every other path.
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
