// PlainClient: an HTTP/1.1 client over plain TCP for the calls between nodes.
//
// It does what those calls need and nothing more, with its own request writer
// and the answer parser of the server's HTTP library: requests to "http"
// origins with a body of declared length or chunked, answers framed by
// Content-Length, chunked or the end of the connection, kept-alive
// connections pooled per origin. A call costs the caller a few system calls
// and a parse, where Client's library sets up a transfer and formats every
// header line; for the records of a lock or a metadata call that is most of
// the call. No TLS, proxies, redirects or cookies: Client serves those.
//
// What it shares with Client (client.h): the same ClientRequest and
// ClientResponse, the same ClientOptions (it uses the connect and header
// time-outs, the idle pool's limits and the keep-alive period), the same
// errors (a failed exchange is a TransportError, a body that ends early reads
// as io::ErrUnexpectedEOF), cancellation by the call's context at any time,
// and the answer returned as soon as its header is in, its body streaming.
// A request body is read on the caller's thread during Do and never after it
// returns; when the server answers before the body has gone out, the rest is
// not sent and the connection is not reused. A request without a streamed
// body is sent again, once, on a new connection when a pooled one turns out
// to have been closed by the server before any byte of the answer came.
//
// Thread safety: a PlainClient may be used by any number of threads at once;
// each call takes a pooled connection of its own. A ClientResponse belongs to
// one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/http/client.h"
#include "base/result.h"

namespace vorex::http {

class PlainClient {
public:
    explicit PlainClient(ClientOptions options = {});
    // Closes the idle connections. Calls still in flight keep theirs.
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // True when a client with `options` may serve `url`: an absolute "http"
    // URL, no redirects to follow and no proxy from the environment that
    // could apply.
    static bool Serves(const ClientOptions& options, std::string_view url);

    // Sends `req` and returns the answer once its header is in; as Client::Do.
    // A URL it does not serve (see Serves) fails with a TransportError.
    Result<ClientResponse> Do(const Context& ctx, ClientRequest req);

    // Closes the pooled connections that are idle now; the client stays usable.
    void CloseIdleConnections();

    const ClientOptions& Options() const;

    struct Impl;

private:
    friend struct PlainAccess;
    std::shared_ptr<Impl> impl_;
};

// One request of DoConcurrently and the client whose pool it goes through.
struct PlainConcurrentRequest {
    PlainClient* client = nullptr;
    Context ctx;
    ClientRequest req;
};

// As DoConcurrently of client.h, for PlainClient requests: every request is
// sent at once and all are driven on the calling thread, `onAnswer(i, r)`
// running on it as each answer header comes in or a call fails, `onDeadline`
// once if `deadline` passes first. A streamed request body (not in memory) is
// sent whole before the other requests go on.
void DoConcurrently(std::span<PlainConcurrentRequest> requests,
                    const std::function<void(size_t, Result<ClientResponse>)>& onAnswer,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    const std::function<void()>& onDeadline = {});

// For the answer parser's fuzz harness: reads one answer to a request of
// `method` from the connected socket `fd` (which it does not close) and its
// whole body, as Do would. Returns the body's length or the error.
Result<int64_t> ReadPlainAnswerForTest(int fd, std::string_view method);

}  // namespace vorex::http
