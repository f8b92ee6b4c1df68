// Client: the outbound HTTP client (libcurl underneath).
//
// One Client owns one connection pool: connections are kept alive between
// requests and reused per origin (scheme, host, port). A call sends the request
// head, streams the body from the caller's io::Reader (with its declared length
// or chunked), and returns as soon as the answer's status and header fields are
// in; the answer's body is a stream the caller reads afterwards and must close.
// Nothing is buffered whole in either direction.
//
// Behaviour: no automatic decompression ("Accept-Encoding" is not sent unless
// the caller sets it, and bodies come as they are); no redirects followed unless
// asked; proxies taken from the environment (http_proxy, https_proxy, no_proxy,
// all_proxy) unless switched off; TLS 1.2 or newer, verified against the system
// roots or a given root pool, with SNI and ALPN "http/1.1" (or "h2" first, with
// HTTP2 set).
//
// Errors: a failure of the exchange itself (connect refused or timed out, name
// resolution, TLS, a reset, a time-out, a cancelled context) is a TransportError;
// any answer the server sent, whatever its status, is a ClientResponse. A body
// that ends early reads as io::ErrUnexpectedEOF; other failures while reading
// the body are TransportErrors.
//
// Thread safety: a Client may be used by any number of threads at once; each
// call takes a pooled connection of its own. A ClientResponse belongs to one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::http {

struct ClientTLSConfig {
    // PEM certificates of the trusted roots; both empty means the system pool.
    std::string RootCAsPEM;
    std::string RootCAFile;
    // The name sent as SNI and checked against the server's certificate, when it
    // differs from the URL's host (the connection still goes to the URL's host).
    std::string ServerName;
    // A client certificate and key in PEM, for servers that ask for one.
    std::string CertPEM;
    std::string KeyPEM;
    // Or the files that hold them (PEM), read again at every handshake, so
    // that a renewed pair is used by the next connection; a pair that cannot
    // be read fails that handshake. Used when CertPEM and KeyPEM are empty.
    std::string CertFile;
    std::string KeyFile;
    // Skips verification of the server's certificate. For tests only.
    bool InsecureSkipVerify = false;
};

struct ClientOptions {
    // Establishing the TCP connection.
    Duration ConnectTimeout = std::chrono::seconds(30);
    // The TLS handshake, added to ConnectTimeout for https (the library bounds
    // connection set-up as one phase).
    Duration TLSHandshakeTimeout = std::chrono::seconds(10);
    // How long a request with "Expect: 100-continue" waits before sending its body anyway.
    Duration ExpectContinueTimeout = std::chrono::seconds(1);
    // From the end of the request until the answer's header; 0 means no limit.
    Duration ResponseHeaderTimeout{0};
    // Idle pooled connections are closed after this long.
    Duration IdleConnTimeout = std::chrono::seconds(90);
    // Idle connections kept per origin.
    int MaxIdleConnsPerHost = 256;
    // Idle connections kept in all, over every origin; past it the one idle
    // longest is closed. 0 means no bound but the per-origin one.
    int MaxIdleConns = 0;
    // TCP keep-alive probes at this period; 0 switches them off.
    Duration KeepAlive = std::chrono::seconds(30);
    bool FollowRedirects = false;
    int MaxRedirects = 10;
    bool ProxyFromEnvironment = true;
    // Offers HTTP/2 ("h2" before "http/1.1") on https connections; the
    // server's choice decides. Plain http stays HTTP/1.1.
    bool HTTP2 = false;
    ClientTLSConfig TLS;
};

// Cookies kept between the calls of a client: a jar holds the cookies that
// answers set ("Set-Cookie") and sends the matching ones back on later calls
// ("Cookie"), with the usual domain, path, expiry and secure rules; a cookie
// for a public suffix (a whole top-level or registry domain) is refused. Calls
// name their jar in ClientRequest::Cookies; a jar may serve any number of
// calls, clients and threads at once.
class CookieJar {
public:
    CookieJar();
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // The cookies held now, one line each in the library's file format
    // (domain, subdomains, path, secure, expiry, name, value; tab-separated).
    std::vector<std::string> Lines() const;

    struct Impl;
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

struct ClientRequest {
    std::string Method = "GET";
    std::string URL;
    http::Header Header;
    // The body, read by the thread that calls Do (and, when the server answers
    // before the body is sent, by the reader of the answer); null for none.
    // Borrowed: it must stay valid until Do fails or the answer's body is closed.
    io::Reader* Body = nullptr;
    // The body's length; -1 sends it chunked. With a length, exactly that many
    // bytes are sent (a body that ends early fails the call).
    int64_t ContentLength = -1;
    // The body is in memory and never waits: a small one (a declared length
    // of at most 64 KiB) is read whole when the call starts and goes out in
    // one write with the request head, the same bytes as when streamed.
    bool BodyInMemory = false;
    // The jar whose cookies this call sends and keeps; null keeps none.
    // Borrowed, as Body is.
    CookieJar* Cookies = nullptr;
};

struct ClientResponse {
    int StatusCode = 0;
    std::string Status;  // "200 OK": the code and the reason phrase the server sent
    std::string Proto;   // "HTTP/1.1"
    http::Header Header;
    int64_t ContentLength = -1;  // -1 when the server declared none
    // Never null. Reading to the end returns the connection to the pool;
    // closing early drops the connection. After closing, the request body is no
    // longer used.
    std::unique_ptr<io::ReadCloser> Body;
};

// A failed exchange: `<Method> "<url>": <what went wrong>`.
class TransportError : public ErrorBase {
public:
    TransportError(std::string op, std::string url, std::string text, bool timeout, Error cause = {})
        : Op(std::move(op)),
          URL(std::move(url)),
          Text(std::move(text)),
          IsTimeout(timeout),
          Cause(std::move(cause)) {}
    std::string Message() const override;
    Error Unwrap() const override { return Cause; }
    std::string_view Kind() const override { return "transport"; }

    const std::string Op;    // the method, "Post"
    const std::string URL;   // the request URL, without credentials
    const std::string Text;  // the failure, "Failed to connect to 127.0.0.1 port 1 ..."
    const bool IsTimeout;    // a connect, handshake or header time-out
    const Error Cause;       // the context's error when the call was cancelled
};

// True when a client with `options` may send calls through a proxy: it takes
// proxies from the environment and one of their variables is set.
bool ProxyMayApply(const ClientOptions& options);

// The Op of a TransportError for a request of `method` ("POST" -> "Post";
// "Get" for an empty method).
std::string TransportOp(std::string_view method);

// True when `err` is or wraps a TransportError.
bool IsTransportError(const Error& err);

struct ConcurrentRequest;

class Client {
public:
    explicit Client(ClientOptions options = {});
    // Closes the idle connections. Calls still in flight keep theirs.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends `req` and returns the answer once its header is in. Cancelling `ctx`
    // aborts the call, also while the answer's body is being read.
    Result<ClientResponse> Do(const Context& ctx, ClientRequest req);

    // Closes the pooled connections that are idle now; the client stays usable.
    void CloseIdleConnections();

    const ClientOptions& Options() const;

    struct Impl;

private:
    friend void DoConcurrently(std::span<ConcurrentRequest> requests,
                               const std::function<void(size_t, Result<ClientResponse>)>& onAnswer,
                               std::optional<std::chrono::steady_clock::time_point> deadline,
                               const std::function<void()>& onDeadline);
    std::shared_ptr<Impl> impl_;
};

// One request of DoConcurrently and the client whose pool it goes through.
struct ConcurrentRequest {
    Client* client = nullptr;
    // Cancelling it aborts this request, as with Do.
    Context ctx;
    ClientRequest req;
};

// Sends every request at once and drives them all on the calling thread, each
// on a pooled connection of its own client, so that a fan-out of small calls
// costs no thread hand-off. `onAnswer(i, r)` runs on this thread once request
// i's answer header is in or its call failed, with what Do would have
// returned; it may make calls of its own. `onDeadline`, when given, runs once
// if `deadline` passes before every answer is in; the calls go on after it.
// Returns when every request has been answered.
void DoConcurrently(std::span<ConcurrentRequest> requests,
                    const std::function<void(size_t, Result<ClientResponse>)>& onAnswer,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    const std::function<void()>& onDeadline = {});

}  // namespace vorex::http
