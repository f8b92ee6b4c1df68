// The HTTP/1.1 connection server and a small accept loop.
//
// ServeConn serves requests on one accepted connection, one at a time on the
// calling thread ("one thread per connection, blocking handlers"): keep-alive
// and pipelined requests in order, request bodies streamed to the handler
// (Content-Length enforced, chunked bodies decoded, "100 Continue" sent when
// the handler first reads the body of a request that expects it), limits on
// the request line and the header with the standard error answers (414, 431,
// 400, 501, 505), read time-outs for the head, the keep-alive wait and the
// body, and the request's context cancelled when the client hangs up.
// With TLS it runs the handshake first; the negotiated protocol picks the
// connection server (only HTTP/1.1 today).
//
// SimpleServer is the accept loop for tests, tools and benchmarks: it listens
// on one address and serves every connection on a task of the task pool, at
// most MaxConnections at once. The
// production listener, with its deadlines and graceful shutdown, sits on
// ServeConn the same way.
//
// Thread safety: ServeConn may run on any number of threads at once, sharing
// one ServerOptions. SimpleServer's methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/conn.h"
#include "base/http/handler.h"
#include "base/http/tls.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::http {

struct ServerOptions {
    http::Handler Handler;
    // The request line and the header fields together; more is answered 431.
    size_t MaxHeaderBytes = 1 << 20;
    // The request line alone; more is answered 414.
    size_t MaxRequestLineBytes = 64 << 10;
    // Time a whole request head may take: from the connection's start for the
    // first request, from its first byte after a keep-alive wait; also bounds
    // the TLS handshake. A head not complete by then closes the connection
    // without an answer. 0: no time-out.
    Duration ReadHeaderTimeout = std::chrono::seconds(30);
    // Time a kept-alive connection waits for the next request's first byte. 0: no time-out.
    Duration IdleTimeout = std::chrono::minutes(2);
    // Time a request body may go without a byte arriving; the handler's read
    // then fails and the connection closes. 0: no time-out.
    Duration BodyReadTimeout = std::chrono::minutes(2);
    // Connections SimpleServer serves at once; further clients wait in the
    // listen backlog until one ends. 0: no bound.
    size_t MaxConnections = 4096;
    // Absent: plain HTTP.
    std::shared_ptr<const ServerTLS> TLS;
    // The parent of every request's context.
    vorex::Context BaseContext;
};

// Serves HTTP on `conn` until the client closes it, a request cannot be parsed,
// the connection fails or an answer requires closing. Blocks; handlers run on
// the calling thread. Does not close `conn` (its owner does); a TLS session
// made here is ended with a close-notify before returning.
void ServeConn(Conn& conn, const ServerOptions& options);

class SimpleServer {
public:
    // Listens on `addr` ("127.0.0.1:0" picks a free loopback port) and serves.
    static Result<std::unique_ptr<SimpleServer>> Start(std::string_view addr, ServerOptions options,
                                                       ConnOptions connOptions = {});
    // Close().
    ~SimpleServer();
    SimpleServer(const SimpleServer&) = delete;
    SimpleServer& operator=(const SimpleServer&) = delete;

    // The listening "ip:port".
    const std::string& Addr() const;
    // "http://ip:port" or "https://ip:port".
    std::string URL() const;
    // Stops accepting, shuts every open connection down and waits for their
    // handlers to return. Idempotent.
    void Close();

    struct State;

private:
    explicit SimpleServer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace vorex::http
