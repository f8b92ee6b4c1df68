/*
 * Wraps a handler in independent layers for browser traffic. The redirect and cross-domain layers
 * answer certain paths themselves and end there, the cache layer adds a header and goes on to
 * next, and CORS is left to http::CORS. Cache control and redirect apply only to requests that
 * guessIsBrowserReq accepts, so other clients pass through those two unchanged.
 */
#include "cmd/server/browser_handlers.h"

#include "base/http/cors.h"
#include "base/strings.h"
#include "cmd/auth/request_auth_type.h"

namespace vorex {
namespace {

// The common S3 header list: allowed in requests and exposed in answers.
const std::vector<std::string> commonS3Headers = {
    "Date",          "ETag",          "Server",           "Connection",
    "Accept-Ranges", "Content-Range", "Content-Encoding", "Content-Length",
    "Content-Type",  "X-Amz*",        "x-amz*",           "*",
};

http::Middleware corsMiddleware() {
    http::CORSOptions o;
    o.AllowedOrigins = {"*"};
    o.AllowedMethods = {"GET", "PUT", "HEAD", "POST", "DELETE", "OPTIONS", "PATCH"};
    o.AllowedHeaders = commonS3Headers;
    o.ExposedHeaders = commonS3Headers;
    o.AllowCredentials = true;
    return http::CORS(std::move(o));
}

}  // namespace

const std::string_view crossDomainXML =
    R"(<?xml version="1.0"?><!DOCTYPE cross-domain-policy SYSTEM "http://www.adobe.com/xml/dtds/cross-domain-policy.dtd"><cross-domain-policy><allow-access-from domain="*" secure="false" /></cross-domain-policy>)";

std::string getRedirectLocation(std::string_view urlPath) {
    // A result is never itself a path that is redirected: "/login" gives "/vorex/login", which
    // gives "" on the next request, so a browser cannot loop.
    if (urlPath == "/vorex") return "/vorex/";
    if (urlPath == "/" || urlPath == "/webrpc" || urlPath == "/login" || urlPath == "/favicon.ico") {
        return "/vorex" + std::string(urlPath);
    }
    return "";
}

http::Handler setCorsHandler(http::Handler next) {
    // Built on the first call and then shared by each later chain.
    static const http::Middleware cors = corsMiddleware();
    return cors(std::move(next));
}

http::Handler setBrowserCacheControlHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (r.Method == "GET" && guessIsBrowserReq(r) && HasPrefix(r.URL.Path, "/vorex/")) {
            // Scripts and the icon may be cached for 31536000 seconds, which is 365 days; other
            // paths under "/vorex/" are not stored. The header is set before next runs because it
            // must be in place when the response head is written.
            if (HasSuffix(r.URL.Path, ".js") || r.URL.Path == "/vorex/favicon.ico") {
                w.Header().Set("Cache-Control", "max-age=31536000");
            } else {
                w.Header().Set("Cache-Control", "no-store");
            }
        }
        next(w, r);
    };
}

http::Handler setBrowserRedirectHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (guessIsBrowserReq(r)) {
            const std::string location = getRedirectLocation(r.URL.Path);
            if (!location.empty()) {
                w.Header().Set("Location", location);
                // Status 307 makes the browser repeat the request with the same method and body.
                w.WriteHeader(307);
                return;
            }
        }
        next(w, r);
    };
}

http::Handler setCrossDomainPolicy(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (r.URL.Path == "/crossdomain.xml") {
            w.WriteHeader(200);
            ignoreError(w.WriteString(crossDomainXML).err, "the client is gone");
            return;
        }
        next(w, r);
    };
}

}  // namespace vorex
