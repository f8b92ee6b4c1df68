// ReverseProxy: hands one inbound request to another server and streams its
// answer back.
//
// The director rewrites a copy of the inbound request (the outgoing one):
// URL scheme and host name the target; "Host" stays the client's unless the
// director changes it. Hop-by-hop fields are dropped in both directions.
// The body streams from the client to the target and the answer's body from
// the target to the client, flushed at least every FlushInterval; nothing is
// held whole. A failed exchange (refused, timed out) is answered 502 without
// a body.
//
// Thread safety: one proxy may serve any number of requests at once when its
// client and director may.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/handler.h"

namespace vorex::http {

// The outgoing request the director rewrites.
struct ProxyRequest {
    std::string Method;
    vorex::URL URL;
    std::string RequestURI;  // the inbound request target, for the director; the exchange uses URL
    std::string Proto = "HTTP/1.1";
    int ProtoMajor = 1;
    int ProtoMinor = 1;
    http::Header Header;
    std::string Host;  // sent as "Host"
    std::string RemoteAddr;
    bool TLS = false;
    // The exchange's context: the inbound request's unless the director detaches it.
    vorex::Context Ctx;
};

struct ReverseProxy {
    std::shared_ptr<Client> Transport;
    std::function<void(ProxyRequest&)> Director;
    Duration FlushInterval = std::chrono::milliseconds(100);

    void ServeHTTP(ResponseWriter& w, Request& r) const;
};

}  // namespace vorex::http
