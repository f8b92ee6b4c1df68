// The browser's page and files under "/vorex": a compressing static file
// server over the embedded user-interface files (the tree's "production"
// folder), and the fallback that answers every other path under the prefix
// with the page.
//
// Thread safety: the handlers only read the embedded table; any number of
// requests at once.
#pragma once

#include "base/http/handler.h"

namespace vorex::http {
class Router;
}

namespace vorex {

// The asset pattern of the route table: the names the file server is asked for.
inline constexpr const char* webAssetPattern =
    "index_bundle.*.js|loader.css|logo.svg|firefox.png|safari.png|chrome.png|favicon.ico|favicon-.*.png";

// The file server (not compressing) over the embedded tree: the request path,
// "/vorex" stripped, opened under "production"; a directory answers with its
// "index.html"; anything else "404 page not found".
void serveWebAsset(http::ResponseWriter& w, http::Request& r);

// Adds the asset route and the index fallback to the "/vorex" sub-router.
void registerWebAssetRoutes(http::Router& web);

}  // namespace vorex
