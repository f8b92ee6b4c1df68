#include "s3client/transport.h"

namespace vorex::s3client {

http::ClientOptions defaultTransportOptions(bool secure) {
    http::ClientOptions o;
    o.ConnectTimeout = std::chrono::seconds(30);
    o.KeepAlive = std::chrono::seconds(30);
    o.MaxIdleConns = 1024;
    o.MaxIdleConnsPerHost = 1024;
    o.IdleConnTimeout = std::chrono::seconds(90);
    o.TLSHandshakeTimeout = std::chrono::seconds(10);
    o.ExpectContinueTimeout = std::chrono::seconds(1);
    o.ProxyFromEnvironment = true;
    // Redirects are checked and followed by the client (host, scheme, limit).
    o.FollowRedirects = false;
    // Empty root settings mean the system pool; the transport refuses below
    // TLS 1.2. Secure connections offer HTTP/2.
    o.HTTP2 = secure;
    return o;
}

Result<std::shared_ptr<http::Client>> transportFactory(bool secure) {
    return std::make_shared<http::Client>(defaultTransportOptions(secure));
}

}  // namespace vorex::s3client
