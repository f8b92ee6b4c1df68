/*
 * Answers browser requests from files embedded in the program, with revalidation by date and an
 * index page for folders. registerWebAssetRoutes wraps serveWebAsset in compression and uses that
 * one handler for both routes; the second rewrites the path first. serveWebAsset turns the path
 * into a name in the tree, and serveFile writes the headers and the body.
 */
#include "cmd/web/web_assets.h"

#include <string>
#include <string_view>

#include "base/http/compress.h"
#include "base/http/router.h"
#include "base/http/status.h"
#include "base/strings.h"
#include "base/time.h"
#include "browser/ui_assets.h"
#include "pkg/mimedb/db.h"

namespace vorex {

namespace {

void notFound(http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(http::StatusNotFound);
    ignoreError(w.WriteString("404 page not found\n").err, "the browser is gone");
}

std::string contentTypeOf(std::string_view name) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
    // slash at 4, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string type = mimedb::TypeByExtension(name.substr(dot + 1));
    if (type.starts_with("text/") || type == "application/javascript") type += "; charset=utf-8";
    return type;
}

void serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& name,
               std::span<const uint8_t> bytes) {
    const auto info = browser::AssetInfo(name);
    const Time modTime = info.ok() ? info->ModTime() : Time{};
    // Without a known date there is neither a 304 nor a Last-Modified header.
    if (!modTime.IsZero()) {
        // Whole seconds: an answer's date carries no more.
        if (auto since = ParseHTTPDate(r.Header.Get("If-Modified-Since"));
            since.ok() && (r.Method == "GET" || r.Method == "HEAD") && modTime.Unix() <= since->Unix()) {
            // A file dated at second 100.7 was announced as 100; the browser sends 100 back, and
            // 100 <= 100 gives a 304 without a body.
            w.WriteHeader(http::StatusNotModified);
            return;
        }
        w.Header().Set("Last-Modified", FormatHTTPDate(modTime));
    }
    w.Header().Set("Content-Type", contentTypeOf(name));
    w.Header().Set("Content-Length", std::to_string(bytes.size()));
    w.WriteHeader(http::StatusOK);
    // HEAD gets the same headers, Content-Length included, but no body.
    if (r.Method == "HEAD" || bytes.empty()) return;
    ignoreError(w.Write(bytes).err, "the browser is gone");
}

}  // namespace

void serveWebAsset(http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.URL.Path;
    if (path.starts_with("/vorex")) path.remove_prefix(6);
    // Rooted, so that no ".." climbs out of the tree.
    const std::string clean = PathClean("/" + std::string(path));
    // "/vorex/logo.svg" becomes "production/logo.svg"; "/vorex/" cleans to "/" and becomes
    // "production", a folder answered below with its index page.
    std::string name = clean == "/" ? "production" : "production" + clean;
    if (auto bytes = browser::Asset(name); bytes.ok()) return serveFile(w, r, name, *bytes);
    if (!browser::AssetDir(name).ok()) return notFound(w);
    name += "/index.html";
    if (auto page = browser::Asset(name); page.ok()) return serveFile(w, r, name, *page);
    notFound(w);
}

void registerWebAssetRoutes(http::Router& web) {
    http::Handler files = http::CompressHandler(serveWebAsset);
    web.Path(std::string("/{assets:") + webAssetPattern + "}").Handler(files);
    // This pattern matches asset names too, so the asset route is added before it. The lambda
    // keeps its own copy of the handler, since the local one ends with this function.
    web.Path("/{index:.*}").Handler([files](http::ResponseWriter& w, http::Request& r) {
        r.URL.Path = "/vorex/";
        // RawPath would otherwise still hold the old path and disagree with the new Path.
        r.URL.RawPath.clear();
        files(w, r);
    });
}

}  // namespace vorex
