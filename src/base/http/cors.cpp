/*
 * Answers cross-origin requests by adding the headers browsers look for. An OPTIONS request that
 * names a method to be used is a pre-flight and is answered here without reaching the wrapped
 * handler; other requests go on to it, with the headers set beforehand if the origin and method
 * are allowed. Refusal is expressed by leaving the headers out, not by an error status. The option
 * lists are normalized once, when the middleware is made, and the checks rely on that.
 */
#include "base/http/cors.h"

#include <algorithm>

#include "base/strings.h"

namespace vorex::http {
namespace {

struct corsHandler {
    CORSOptions o;
    Handler next;
    bool allOrigins = false;
    bool allHeaders = false;

    bool originAllowed(std::string_view origin) const {
        if (allOrigins) return true;
        return std::find(o.AllowedOrigins.begin(), o.AllowedOrigins.end(), origin) != o.AllowedOrigins.end();
    }
    bool methodAllowed(std::string_view method) const {
        const std::string m = ToUpper(method);
        // Pre-flight itself is always allowed.
        if (m == "OPTIONS") return true;
        // AllowedMethods was upper-cased in CORS, so only the request's method needs converting
        // here.
        return std::find(o.AllowedMethods.begin(), o.AllowedMethods.end(), m) != o.AllowedMethods.end();
    }
    bool headerAllowed(std::string_view name) const {
        if (allHeaders) return true;
        const std::string n = ToLower(name);
        for (const std::string& a : o.AllowedHeaders) {
            const std::string al = ToLower(a);
            // A trailing star matches by prefix: "X-App-*" becomes "x-app-" and accepts
            // "X-App-Id". Case does not matter on either side.
            if (!al.empty() && al.back() == '*') {
                if (n.starts_with(std::string_view(al).substr(0, al.size() - 1))) return true;
            } else if (al == n) {
                return true;
            }
        }
        return false;
    }

    void preflight(ResponseWriter& w, Request& r) const {
        Header& h = w.Header();
        // The answer depends on these three request headers, so a cache must not reuse it for a
        // request where they differ.
        h.Add("Vary", "Origin");
        h.Add("Vary", "Access-Control-Request-Method");
        h.Add("Vary", "Access-Control-Request-Headers");
        const std::string origin = r.Header.Get("Origin");
        const std::string method = r.Header.Get("Access-Control-Request-Method");
        if (!origin.empty() && originAllowed(origin) && methodAllowed(method)) {
            std::vector<std::string> requested;
            bool ok = true;
            for (const std::string& v : r.Header.Values("Access-Control-Request-Headers")) {
                for (const std::string& part : Split(v, ",")) {
                    std::string name(TrimSpace(part));
                    if (name.empty()) continue;
                    // One refused name spoils the whole pre-flight, and none of the allow headers
                    // are then sent.
                    if (!headerAllowed(name)) ok = false;
                    requested.push_back(CanonicalHeaderKey(name));
                }
            }
            if (ok) {
                h.Set("Access-Control-Allow-Origin", allOrigins ? "*" : origin);
                h.Set("Access-Control-Allow-Methods", ToUpper(method));
                if (!requested.empty()) h.Set("Access-Control-Allow-Headers", Join(requested, ", "));
                if (o.AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
                if (o.MaxAge > 0) h.Set("Access-Control-Max-Age", std::to_string(o.MaxAge));
            }
        }
        // The status is 200 for a refusal too; the browser sees it from the missing allow headers.
        w.WriteHeader(200);
    }

    void actual(ResponseWriter& w, Request& r) const {
        Header& h = w.Header();
        // Added even when no origin was sent, because another request for the same resource may
        // get different headers.
        h.Add("Vary", "Origin");
        const std::string origin = r.Header.Get("Origin");
        if (!origin.empty() && originAllowed(origin) && methodAllowed(r.Method) &&
            ToUpper(r.Method) != "OPTIONS") {
            h.Set("Access-Control-Allow-Origin", allOrigins ? "*" : origin);
            if (!o.ExposedHeaders.empty())
                h.Set("Access-Control-Expose-Headers", Join(o.ExposedHeaders, ", "));
            if (o.AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
        }
        // The handler runs whether or not the origin was allowed; without the headers the browser
        // withholds the answer from the calling script.
        next(w, r);
    }

    void ServeHTTP(ResponseWriter& w, Request& r) const {
        if (r.Method == "OPTIONS") {
            if (!r.Header.Get("Access-Control-Request-Method").empty()) {
                preflight(w, r);
                return;
            }
            // A plain OPTIONS request is not a pre-flight and is left to the handler.
            next(w, r);
            return;
        }
        actual(w, r);
    }
};

}  // namespace

Middleware CORS(CORSOptions o) {
    for (std::string& m : o.AllowedMethods) m = ToUpper(m);
    for (std::string& e : o.ExposedHeaders) e = CanonicalHeaderKey(e);
    return [o = std::move(o)](Handler next) -> Handler {
        // The options are copied, not moved, so that one middleware can wrap several handlers.
        corsHandler h{o, std::move(next)};
        h.allOrigins =
            std::find(o.AllowedOrigins.begin(), o.AllowedOrigins.end(), "*") != o.AllowedOrigins.end();
        h.allHeaders =
            std::find(o.AllowedHeaders.begin(), o.AllowedHeaders.end(), "*") != o.AllowedHeaders.end();
        return [h = std::move(h)](ResponseWriter& w, Request& r) { h.ServeHTTP(w, r); };
    };
}

}  // namespace vorex::http
