// Client: the one HTTP client through which a node talks to another node.
//
// The storage, lock and peer clients sit on it. Every call is one POST to the
// base URL, "/", the method name, "?" and the query, with the node token as a
// bearer token and the sender's clock in "X-Vorex-Time". A 200 answer hands
// the reply body to the caller; any other answer becomes an error whose text is
// what the server wrote (at most 4096 bytes) or, for an empty body, the status
// text ("404 Not Found"); a failure of the exchange itself is a NetworkError.
// The owners take a node offline exactly when isNetworkError holds.
//
// Every client has its own connection pool (256 idle connections per host,
// kept 60 s; no compression; proxies from the environment). Calls to an
// "http" node that no proxy applies to go through the lean http::PlainClient;
// TLS and proxied calls through http::Client. Beside the dial
// time-out, a call may be given an answer time-out: counted from the end of the
// request body, the answer (its header, and for a bounded reply its whole body)
// must arrive within it, or the call fails with a NetworkError. So a peer that
// hangs makes its node offline instead of hanging the caller.
//
// A hung node (a frozen process, a stalled machine) still accepts connections
// and takes in bytes, so it looks slow rather than gone. With a liveness probe,
// a call that has waited on the node for the probe's suspectAfter (to connect,
// to send, for the answer header, or in a read of the reply) makes the client
// put one short question to the node, that the node answers from memory. No
// answer to it within the probe's time-out fails, with a NetworkError, every
// call that was waiting on the node when the question went out; an answer
// leaves slow calls to their answer time-out.
//
// Thread safety: one Client is shared by every task talking to that node; calls
// run concurrently, each on a pooled connection of its own. The token function
// is called from these tasks at the same time. Close may run while calls are in
// flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/plain_client.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"

namespace vorex::rest {

// The answer of a server whose instance is not the one the client knew: the
// remote process restarted. It arrives as text and is recognised by it.
inline const Error errInstanceIDMismatch =
    Error::New("connection stale, REST client/server instance-id mismatch");

// The exchange failed (dial, reset, TLS, time-out, a malformed URL, a cancelled
// context): its text is Err's, unchanged.
class NetworkError final : public ErrorBase {
public:
    explicit NetworkError(Error err) : Err(std::move(err)) {}
    std::string Message() const override { return Err.Message(); }
    Error Unwrap() const override { return Err; }
    std::string_view Kind() const override { return "NetworkError"; }

    const Error Err;
};

// True for a NetworkError, and for an error whose text is exactly that of
// errInstanceIDMismatch; false for no error and anything else.
bool isNetworkError(const Error& err);

// Makes the bearer token of one request; called once per call.
using TokenFunc = std::function<std::string()>;

// How long the answer of one call may take.
enum class Reply {
    // The header and the whole body within the answer time-out (records,
    // small files, errors).
    Bounded,
    // Only the header within the answer time-out; the body then streams as long
    // as the server writes (walks, verifications, read streams).
    Stream,
};

// The liveness question of a client (see the top of this file).
struct LivenessProbe {
    // The method asked, with no query; its answer, whatever its status, shows
    // the node alive.
    std::string method;
    // Sent with its length; empty: no body.
    std::vector<uint8_t> body;
    // How long a call may wait on the node before the node is asked; the
    // node is asked at most once in this time.
    Duration suspectAfter{0};
    // How long the node has to answer the question.
    Duration timeout{0};
};

struct ClientOptions {
    // The answer time-out of a call (see Reply); zero or less: none.
    Duration answerTimeout{0};
    // Absent: no liveness check.
    std::optional<LivenessProbe> probe;
    // The clock of "X-Vorex-Time" and of the answer time-out; null: realClock().
    Clock* clock = nullptr;
    // Proxies from the environment (http_proxy, https_proxy, no_proxy).
    bool proxyFromEnvironment = true;
};

struct CallState;
class Client;

// One call of Client::CallConcurrently.
struct ConcurrentCall {
    Client* client = nullptr;
    std::string_view method;
    const Values* values = nullptr;
    io::Reader* body = nullptr;
    int64_t length = 0;
};

class Client {
public:
    // A client for the service at `url` (scheme, host with port, path prefix).
    // `tls` absent means plain HTTP. `timeout` bounds dialling and is the TCP
    // keep-alive period. The error is always none.
    static Result<std::unique_ptr<Client>> NewClient(const URL& url, std::optional<http::ClientTLSConfig> tls,
                                                     Duration timeout, TokenFunc newAuthToken,
                                                     ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One call. `values` may be null; `body` may be null (no content), and is
    // borrowed until the call fails or the reply is closed; `length` > 0 is
    // declared as Content-Length, otherwise the size of an in-memory body
    // (BytesReader, BytesBuffer) is declared and any other body goes chunked.
    // On status 200 returns the reply body, unread; the caller must close it.
    Result<std::unique_ptr<io::ReadCloser>> CallWithContext(const Context& ctx, std::string_view method,
                                                            const Values* values, io::Reader* body,
                                                            int64_t length, Reply reply = Reply::Bounded);
    // The same with a context that is never cancelled.
    Result<std::unique_ptr<io::ReadCloser>> Call(std::string_view method, const Values* values,
                                                 io::Reader* body, int64_t length,
                                                 Reply reply = Reply::Bounded);
    // Several bounded calls at once, each through its own client, sent and
    // driven on the calling thread (http::DoConcurrently): `onAnswer(i, r)`
    // gets what Call would have returned for calls[i], on this thread, as
    // each answer comes in; `onDeadline` runs once if `deadline` passes
    // first. Returns when every call has been answered.
    static void CallConcurrently(
        std::span<const ConcurrentCall> calls,
        const std::function<void(size_t, Result<std::unique_ptr<io::ReadCloser>>)>& onAnswer,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
        const std::function<void()>& onDeadline = {});
    // Closes the idle connections; the client stays usable.
    void Close();

    const URL& url() const { return url_; }

    struct Watchdog;

private:
    Client(const URL& url, http::ClientOptions httpOptions, TokenFunc newAuthToken, ClientOptions options);

    // A call's state and request, ready to send. `liveness`: the probe's own
    // call, which no probe watches.
    std::pair<std::shared_ptr<CallState>, http::ClientRequest> prepare(const Context& ctx, std::string_view method,
                                                                      const Values* values, io::Reader* body,
                                                                      int64_t length, bool liveness = false);
    // Sends the probe's question within ctx; the error when the node gave no answer.
    Error askLiveness(const Context& ctx);
    // The call's outcome once its answer header is in or the exchange failed.
    static Result<std::unique_ptr<io::ReadCloser>> answerOf(const std::shared_ptr<CallState>& cs,
                                                            Result<http::ClientResponse> resp, Reply reply);

    http::Client httpClient;
    // Set when the node is served by the lean client; httpClient then only idles.
    std::unique_ptr<http::PlainClient> plainClient;
    std::function<void()> httpIdleConnsCloser;
    const URL url_;
    const std::string base_;  // url_ as text, without a trailing "/"
    const TokenFunc newAuthToken;
    const ClientOptions opts_;
    Clock& clock_;
    // The calls waiting for an answer; null without an answer time-out or probe.
    std::shared_ptr<Watchdog> watchdog_;
};

// The connection settings of NewClient for a dial time-out: the dial bound,
// keep-alive probes at the same period, the pool sizes and time-outs of the
// node-to-node transport.
http::ClientOptions newCustomDialContext(Duration timeout);

}  // namespace vorex::rest
