// The node's one HTTP server: the connection server of the HTTP facility
// with the system's settings, fed by the multi-address listener, with a
// count of requests in flight, the 503 answer while the server stops, and
// the graceful Shutdown.
//
// Build it with NewServer, set the byte-count hooks (and, in tests, the
// shutdown clock and intervals) before Start, run Start on a task of its own
// and stop it with Shutdown. Idle kept-alive connections wait without a
// thread (see http::Server), so many open clients cost memory, not threads.
//
// Thread safety: after Start has begun, Shutdown, GetRequestCount,
// ListenerAddrs and OpenConnections may be called from any thread. The
// public settings must not change once Start runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/http/listener.h"

namespace vorex::httpserver {

inline const Error errServerNotInitialized = Error::New("server not initialized");
inline const Error errServerInShutdown = Error::New("http server already in shutdown");
inline const Error errAbnormalShutdown =
    Error::New("timed out. some connections are still active. doing abnormal shutdown");

// The settings NewServer makes.
constexpr Duration kDefaultShutdownTimeout = std::chrono::seconds(5);
constexpr Duration kDefaultTCPKeepAliveTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultReadTimeout = std::chrono::minutes(5);
constexpr Duration kDefaultWriteTimeout = std::chrono::minutes(5);
constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr Duration kShutdownPollInterval = std::chrono::milliseconds(500);

// The body reader a log target uses to drain answers; one copy, in the facility.
using http::DrainBody;

class Server {
public:
    // The connection server's own settings: the handler, TLS, the
    // request-header limit and the head and keep-alive-wait time-outs. Body
    // reads and every write are bounded by ReadTimeout and WriteTimeout.
    http::ServerOptions Options;
    std::vector<std::string> Addrs;  // "host:port" or ":port"
    Duration ReadTimeout = kDefaultReadTimeout;
    Duration WriteTimeout = kDefaultWriteTimeout;
    Duration ShutdownTimeout = kDefaultShutdownTimeout;
    Duration TCPKeepAliveTimeout = kDefaultTCPKeepAliveTimeout;
    Duration ShutdownPollInterval = kShutdownPollInterval;
    // The clock of Shutdown's wait.
    Clock* ShutdownClock = &realClock();
    // Called with the byte count of every successful read and write on a
    // client connection, from many connections at once; may be absent.
    BytesFunc UpdateBytesReadFunc;
    BytesFunc UpdateBytesWrittenFunc;

    Server() = default;
    // Closes the listener and every open connection. Start must have returned.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on the address list (duplicates dropped, sorted) and serves
    // until the listener is closed. Returns the listen error at once when an
    // address cannot be opened, else the error that ended serving. Call once.
    Error Start();
    // Refuses new requests (503, empty), closes the listener and waits up to
    // ShutdownTimeout, polling every ShutdownPollInterval, for requests in
    // flight. errServerNotInitialized before Start, errServerInShutdown on a
    // second call, errAbnormalShutdown when requests are still running.
    // Open connections stay open.
    Error Shutdown();
    // Requests in flight.
    int32_t GetRequestCount() const { return requestCount.load(); }

    // The listening addresses once Start installed the listener; empty before.
    std::vector<std::string> ListenerAddrs() const;
    // Client connections open now (served or waiting between requests).
    size_t OpenConnections() const;

private:
    void countingHandler(const http::Handler& next, http::ResponseWriter& w, http::Request& r);

    mutable std::mutex listenerMutex;
    std::unique_ptr<httpListener> listener;  // guarded by listenerMutex
    std::unique_ptr<http::Server> facility;  // guarded by listenerMutex; made by Start
    std::atomic<uint32_t> inShutdown{0};
    std::atomic<int32_t> requestCount{0};
};

// The server's TLS settings around a per-handshake certificate source:
// TLS 1.2 and newer (1.0 and 1.1 refused), the ECDHE suites with
// ChaCha20-Poly1305 first in the server's order, curves X25519 then P-256,
// ALPN "http/1.1" then "h2" (in that order of preference: a client that
// offers both gets HTTP/1.1, one that offers "h2" alone HTTP/2). Errors: a
// setting the TLS library refuses.
Result<std::shared_ptr<const http::ServerTLS>> NewServerTLS(
    std::function<std::shared_ptr<const http::TLSCertificate>(std::string_view serverName)> getCertificate);

// A server for `addrs` with `handler` and the settings above; TLS only when
// `tls` is given (NewServerTLS). The byte-count hooks stay absent.
std::unique_ptr<Server> NewServer(std::vector<std::string> addrs, http::Handler handler,
                                  std::shared_ptr<const http::ServerTLS> tls = nullptr);

}  // namespace vorex::httpserver
