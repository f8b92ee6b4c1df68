/*
 * Decides for each request whether its bucket is served here or by another deployment, and proxies
 * it in the second case. bucketForwardingHandler works out the bucket, looks up its records in the
 * DNS store and, when no host in them is local, writes the target scheme and host into the
 * request's URL. Forwarder::ServeHTTP reads the target back from that URL and runs a reverse proxy
 * whose director is modifyRequest, which ends by calling the header rewriter.
 */
#include "cmd/server/bucket_forwarding.h"

#include <array>

#include "base/host_port.h"
#include "base/strings.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/server/generic_handlers.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/dns/config.h"
#include "pkg/dns/dns_errors.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {
namespace {

constexpr std::array<std::string_view, 7> proxyHeaders = {
    "X-Forwarded-For",  "X-Real-Ip",          "X-Forwarded-Proto", "X-Forwarded-Port",
    "X-Forwarded-Host", "X-Forwarded-Scheme", "Forwarded",
};

// The bucket a browser request names, or "" for none.
std::string browserBucket(const http::Request& r) {
    const authType kind = getRequestAuthType(r);
    if (r.Method == "GET") {
        // A "token" query value marks a download link, so this test comes before the "/vorex" one
        // below, which would otherwise return "" for it. "/vorex/download/photos/a.jpg" is cut to
        // "/photos/a.jpg" before the bucket is taken.
        if (!r.Query().Get("token").empty()) {
            return urlPath2BucketObjectName(TrimPrefix(r.URL.Path, "/vorex/download")).bucket;
        }
        if (kind == authType::authWebToken || HasPrefix(r.URL.Path, "/vorex")) return "";
        return urlPath2BucketObjectName(r.URL.Path).bucket;
    }
    if (r.Method == "PUT" && kind == authType::authWebToken) {
        return urlPath2BucketObjectName(TrimPrefix(r.URL.Path, "/vorex/upload")).bucket;
    }
    return "";
}

struct bucketForwardingHandler {
    std::shared_ptr<Forwarder> fwd;
    http::Handler handler;

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
        // The store is loaded once and held by this shared pointer, so a swap during the request
        // cannot change or free the one in use.
        const std::shared_ptr<dns::Config> store = bucketDNSStore.load();
        if (!store || bucketDomains.Load()->empty() || guessIsHealthCheckReq(r) || guessIsMetricsReq(r) ||
            guessIsRPCReq(r) || HasPrefix(r.URL.Path, "/vorex/admin/")) {
            handler(w, r);
            return;
        }
        std::string bucket;
        if (guessIsBrowserReq(r)) {
            bucket = browserBucket(r);
            if (bucket.empty()) {
                handler(w, r);
                return;
            }
        } else {
            const BucketObject bo = request2BucketObjectName(r);
            // These stay local although they may name a bucket: a GET of the root, a PUT on a
            // bucket without an object (its creation, but also a PUT of a sub-resource such as its
            // policy), and a PUT with a copy source.
            if ((r.Method == "GET" && bo.bucket.empty() && bo.object.empty()) ||
                (r.Method == "PUT" && !bo.bucket.empty() && bo.object.empty()) ||
                (r.Method == "PUT" && !r.Header.Get("X-Amz-Copy-Source").empty())) {
                handler(w, r);
                return;
            }
            bucket = bo.bucket;
        }
        auto records = store->Get(bucket);
        if (!records.ok()) {
            const Context ctx = Context::Background();
            // A bucket without records is reported as missing; other lookup errors go through the
            // general mapping.
            const APIError apiErr = records.err() == dns::errNoEntriesFound ? ToAPIErr(ErrNoSuchBucket)
                                                                            : toAPIError(ctx, records.err());
            writeErrorResponse(ctx, w, apiErr, r.URL, guessIsBrowserReq(r));
            return;
        }
        for (const std::string& host : getHostsSlice(*records)) {
            // One local address among the records is enough to serve the bucket here; forwarding
            // it could send the request back to this deployment.
            if (bucketDomainIPs.Contains(host)) {
                handler(w, r);
                return;
            }
        }
        // The URL carries the target to Forwarder::ServeHTTP. The scheme follows this server's own
        // TLS setting, so the other deployments are expected to use the same one.
        r.URL.Scheme = tlsEnabled ? "https" : "http";
        r.URL.Host = getHostFromSrv(*records);
        fwd->ServeHTTP(w, r);
    }
};

}  // namespace

std::string forwardedPort(const http::ProxyRequest& req) {
    // A "Host" without a port makes the split fail, which is why a failure leads to the default
    // port instead of an error.
    auto hp = net::SplitHostPort(req.Host);
    if (hp.ok() && !hp->Port.empty()) return hp->Port;
    return req.TLS ? "443" : "80";
}

void headerRewriter::Rewrite(http::ProxyRequest& out, bool trustedProxy) const {
    if (!trustedProxy) {
        // The removal must come first: the code below fills in only empty headers, so values sent
        // by the client would otherwise be kept.
        for (std::string_view h : proxyHeaders) out.Header.Del(h);
    }
    auto hp = net::SplitHostPort(out.RemoteAddr);
    if (hp.ok()) {
        // Cuts the zone that may follow '%' in an IPv6 address; without one, find returns npos and
        // substr keeps the whole host.
        std::string ip = hp->Host.substr(0, hp->Host.find('%'));
        if (out.Header.Get("X-Real-Ip").empty()) out.Header.Set("X-Real-Ip", std::move(ip));
    }
    if (out.Header.Get("X-Forwarded-Proto").empty())
        out.Header.Set("X-Forwarded-Proto", out.TLS ? "https" : "http");
    if (out.Header.Get("X-Forwarded-Port").empty()) out.Header.Set("X-Forwarded-Port", forwardedPort(out));
    if (out.Header.Get("X-Forwarded-Host").empty() && !out.Host.empty())
        out.Header.Set("X-Forwarded-Host", out.Host);
}

void modifyRequest(const Forwarder& f, http::ProxyRequest& out, const URL& target, bool trustedProxy) {
    URL u = out.URL;
    u.Scheme = target.Scheme;
    u.Host = target.Host;
    // The request line as the client sent it, not as it was decoded.
    if (!out.RequestURI.empty()) {
        auto parsed = ParseRequestURI(out.RequestURI);
        // If the request line does not parse, the path and query already in out.URL are kept.
        if (parsed.ok()) {
            u.Path = parsed->Path;
            u.RawPath = parsed->RawPath;
            u.RawQuery = parsed->RawQuery;
        }
    }
    out.URL = std::move(u);
    // Cleared only after it was parsed above; from here on the URL alone describes the target.
    out.RequestURI.clear();
    if (!f.PassHost) out.Host = target.Host;
    out.Proto = "HTTP/1.1";
    out.ProtoMajor = 1;
    out.ProtoMinor = 1;
    // Runs after "Host" is settled, because the forwarded port and host are derived from out.Host.
    // With PassHost off they would describe the target.
    f.rewriter.Rewrite(out, trustedProxy);
    // A download goes on even when its client stops waiting for the head.
    if (out.Method == "GET") out.Ctx = Context::Background();
}

void Forwarder::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    const URL target = r.URL;
    const bool trusted = handlers::isTrustedProxy(r);
    http::ReverseProxy proxy;
    proxy.Transport = RoundTripper;
    proxy.FlushInterval = std::chrono::milliseconds(100);
    // The lambda borrows this and target, so it must not be called after ServeHTTP has returned.
    proxy.Director = [this, &target, trusted](http::ProxyRequest& out) {
        modifyRequest(*this, out, target, trusted);
    };
    proxy.ServeHTTP(w, r);
}

http::Handler setBucketForwardingHandler(http::Handler next, std::shared_ptr<http::Client> transport) {
    auto fwd = std::make_shared<Forwarder>();
    // A null transport is replaced by a default client, so RoundTripper is set in either case.
    fwd->RoundTripper = transport ? std::move(transport) : std::make_shared<http::Client>();
    fwd->PassHost = true;
    // Copies of this handler share one Forwarder through the pointer, and with it the client's
    // connections.
    return [h = bucketForwardingHandler{std::move(fwd), std::move(next)}](
               http::ResponseWriter& w, http::Request& r) { h.ServeHTTP(w, r); };
}

http::Handler setBucketForwardingHandler(http::Handler next) {
    return setBucketForwardingHandler(std::move(next), NewCustomHTTPTransport());
}

}  // namespace vorex
