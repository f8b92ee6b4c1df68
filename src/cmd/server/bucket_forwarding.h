// Bucket forwarding for a federation of deployments: a request for a bucket
// that the bucket DNS store places in another deployment is handed there
// through a reverse proxy, with the client's "Host" kept and the forwarding
// headers filled in from the connection.
//
// Thread safety: one Forwarder (and its connection pool) serves all
// requests at once; the wrapper keeps no state between requests.
#pragma once

#include <memory>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/reverse_proxy.h"

namespace vorex {

// Fills in "X-Real-Ip", "X-Forwarded-Proto", "X-Forwarded-Port" and
// "X-Forwarded-Host" where they are empty. For a request that does not come
// through a trusted proxy, the client's own forwarding headers are removed
// first, so that they always describe this connection.
struct headerRewriter {
    void Rewrite(http::ProxyRequest& out, bool trustedProxy) const;
};

// "X-Forwarded-Port": the port of the request's "Host", else 443 with TLS and 80 without.
std::string forwardedPort(const http::ProxyRequest& req);

struct Forwarder {
    std::shared_ptr<http::Client> RoundTripper;
    bool PassHost = true;
    headerRewriter rewriter;

    // Proxies `r` to the scheme and host already set in its URL.
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// The outgoing request's URL, protocol and headers for `target`.
void modifyRequest(const Forwarder& f, http::ProxyRequest& out, const URL& target, bool trustedProxy);

// Forwards requests for buckets of other deployments when a bucket DNS
// store and bucket domains are configured; passes everything on otherwise.
http::Handler setBucketForwardingHandler(http::Handler next);
// The same with the given transport (tests).
http::Handler setBucketForwardingHandler(http::Handler next, std::shared_ptr<http::Client> transport);

}  // namespace vorex
