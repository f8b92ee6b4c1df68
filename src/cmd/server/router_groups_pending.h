// Route groups of subsystems that are not built yet. Each registers the
// routes its subsystem will own, so that they take their requests ahead of
// the S3 routes, and answers them NotImplemented until the subsystem lands;
// a group that lands removes its line here and defines the function in a
// file of its own.
//
// Thread safety: registration runs once, from the start-up task.
#pragma once

#include "base/error.h"

namespace vorex::http {
class Router;
}

namespace vorex {

// The browser interface under "/vorex/". Never fails today.
Error registerWebRouter(http::Router& router);

}  // namespace vorex
