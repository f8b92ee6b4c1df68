// The default HTTP transport of the object-storage client: pooled, kept-alive
// connections with bounded connect and TLS handshake times, proxies from the
// environment, no transparent compression and no redirects of its own (the
// client follows them itself, see api.h).
#pragma once

#include <memory>

#include "base/http/client.h"
#include "base/result.h"

namespace vorex::s3client {

// The options of the default transport; TLS 1.2 or newer against the system
// roots, with HTTP/2 offered, when `secure`.
http::ClientOptions defaultTransportOptions(bool secure);
// A new transport built from defaultTransportOptions.
Result<std::shared_ptr<http::Client>> transportFactory(bool secure);

}  // namespace vorex::s3client
