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
// connection server: HTTP/1.1, or HTTP/2 for "h2" (http2.h).
//
// Server serves the connections of a Listener for many clients: each
// connection's requests run on a task of the task pool; between requests a
// kept-alive connection with nothing buffered waits briefly on its thread
// (ParkAfter), then parks in the IdleReactor without a thread, so idle
// clients cost memory (a few hundred bytes each, the read buffer given back)
// but no thread. The production listener, with its deadlines and graceful
// shutdown, serves through it.
//
// SimpleServer is the accept loop for tests, tools and benchmarks: it listens
// on one address and serves every connection on a task of the task pool, at
// most MaxConnections at once.
//
// Thread safety: ServeConn may run on any number of threads at once, sharing
// one ServerOptions. Server's and SimpleServer's methods may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The bounds of one HTTP/2 connection (a TLS client that picked "h2").
// Request bodies are held only up to the receive windows until the handler
// reads them, answers only up to the send buffers until the client takes
// them, so one connection costs at most the connection window plus the
// connection send buffer, whatever its streams do.
struct HTTP2Options {
    // Requests one connection runs at once (handlers of reset streams count
    // until they return); more are refused for the client to retry.
    uint32_t MaxConcurrentStreams = 100;
    // Request-body bytes one stream, and all streams of the connection, may
    // hold before handlers read them.
    uint32_t StreamWindow = 1 << 20;
    uint32_t ConnectionWindow = 8 << 20;
    // Answer bytes one stream, and all streams of the connection, may hold
    // before the client takes them; a handler's write waits beyond.
    size_t StreamSendBuffer = 1 << 20;
    size_t ConnectionSendBuffer = 8 << 20;
    // A body read or an answer write of a stream that makes no progress for
    // this long fails and resets the stream: the per-stream form of the
    // connection's read and write deadlines, which a multiplexed connection
    // cannot apply to one stream. BodyReadTimeout, when set, bounds reads.
    Duration StreamStallTimeout = std::chrono::minutes(5);
    // Stream resets a client may send at once, and per second after that;
    // beyond, the connection is closed.
    uint32_t ResetBurst = 1000;
    uint32_t ResetRate = 33;
};

struct ServerOptions {
    http::Handler Handler;
    // The request line and the header fields together; more is answered 431.
    size_t MaxHeaderBytes = 1 << 20;
    // Header fields in one head (each line counts, repeated names too); more
    // is answered 431. Requests carry a few dozen: the bound keeps a head of
    // many tiny fields from costing more than its size suggests.
    size_t MaxHeaderFields = 1000;
    // The request line alone; more is answered 414.
    size_t MaxRequestLineBytes = 64 << 10;
    // Time a whole request head may take: from the connection's start for the
    // first request, from its first byte after a keep-alive wait; also bounds
    // the TLS handshake. A head not complete by then closes the connection
    // without an answer. 0: no time-out.
    Duration ReadHeaderTimeout = std::chrono::seconds(30);
    // Time a kept-alive connection waits for the next request's first byte
    // (Server: parked, without a thread). 0: no time-out.
    Duration IdleTimeout = std::chrono::minutes(2);
    // Server: a kept-alive connection keeps its thread waiting for its next
    // request up to ParkAfter before it parks, so that busy clients pay no
    // hand-off between threads (two thread wake-ups, tens of microseconds)
    // per request, while one that goes quiet gives its thread back soon; at
    // most MaxWaitingThreads connections wait so at once, the others park at
    // once. ParkAfter 0: every one parks at once.
    Duration ParkAfter = std::chrono::milliseconds(50);
    size_t MaxWaitingThreads = 4096;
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
    HTTP2Options HTTP2;
};

// Serves HTTP on `conn` until the client closes it, a request cannot be parsed,
// the connection fails or an answer requires closing. Blocks; handlers run on
// the calling thread. Does not close `conn` (its owner does); a TLS session
// made here is ended with a close-notify before returning.
void ServeConn(Conn& conn, const ServerOptions& options);

// Accept on a listener that has been closed.
inline const Error ErrListenerClosed = Error::New("http: listener closed");

// A source of accepted connections for Server::Serve.
class Listener {
public:
    virtual ~Listener() = default;
    // The next accepted connection; blocks until there is one. Fails with
    // ErrListenerClosed once the listener is closed; any other error is a
    // failed accept, after which accepting goes on.
    virtual Result<std::unique_ptr<Conn>> Accept() = 0;
};

class Server {
public:
    explicit Server(ServerOptions options);
    // CloseConnections().
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves every connection `l` accepts until Accept fails with
    // ErrListenerClosed, and returns that error. Other accept errors are
    // retried after a pause that doubles from 5 ms up to 1 s.
    Error Serve(Listener& l);
    // Serves `conn` (taken over; closed when serving ends) on a task.
    void ServeConn(std::unique_ptr<Conn> conn);

    // Connections open now: being served or parked between requests.
    size_t OpenConnections() const;
    // Shuts every open connection down (a handler's reads and writes fail,
    // parked connections end) and waits until all are closed. Connections
    // handed over later are closed at once.
    void CloseConnections();

    struct State;

private:
    std::shared_ptr<State> s_;
};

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
