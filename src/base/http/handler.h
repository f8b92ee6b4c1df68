// The handler's view of HTTP: the request, the response writer, handlers and
// middleware. These types do not depend on the wire protocol: the HTTP/1.1
// connection server fills them in today, an HTTP/2 one can later.
//
// A handler is called once per request on the connection's own thread and may
// block. It reads the body as a stream (`r.Body`), sets the answer's header
// fields, then writes: the status line and header go out with the first write
// (or Flush), framed by the Content-Length the handler set or, without one, in
// chunks; an answer that the handler finishes before anything was sent gets an
// exact Content-Length.
//
// Thread safety: a Request and its ResponseWriter belong to the handler's call;
// they may be handed to another thread, but used by one thread at a time (the
// body and the writer share the connection).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/http/status.h"
#include "base/http/tls.h"
#include "base/io.h"
#include "base/url.h"

namespace vorex::http {

// Writes after the answer's status forbids a body (204, 304, 1xx).
inline const Error ErrBodyNotAllowed =
    Error::New("http: request method or response status code does not allow body");
// A write past the Content-Length that the handler declared.
inline const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
// A read of a request body after it was closed.
inline const Error ErrBodyReadAfterClose = Error::New("http: invalid Read on closed Body");
// The client is gone: writes of the answer fail with this (or the socket's error).
inline const Error ErrClientGone = Error::New("http: client disconnected");
// A read of a request body past the limit that MaxBytesReader set.
inline const Error ErrBodyTooLarge = Error::New("http: request body too large");

using RouteVars = std::map<std::string, std::string, std::less<>>;

class Request {
public:
    std::string Method;      // "GET", as received
    vorex::URL URL;          // Path (decoded), RawPath, RawQuery; Host set for absolute targets
    std::string RequestURI;  // the request target exactly as received
    std::string Proto = "HTTP/1.1";
    int ProtoMajor = 1;
    int ProtoMinor = 1;
    http::Header Header;  // canonical names; "Host" is moved to the Host field
    // The body's declared length; -1 when unknown (chunked), 0 when there is none.
    int64_t ContentLength = 0;
    std::vector<std::string> TransferEncoding;  // {"chunked"} for a chunked body
    bool Close = false;                         // the connection closes after this request
    std::string Host;                           // the Host header (or the target's authority)
    std::string RemoteAddr;                     // the client's "ip:port"
    std::optional<TLSState> TLS;                // absent for plain HTTP
    // The body as a stream; never null while the handler runs (an empty body
    // reads as io::ErrEOF). A short body reads as io::ErrUnexpectedEOF.
    std::unique_ptr<io::ReadCloser> Body;
    // Route variables set by the router: decoded, and as they appear in the
    // escaped path.
    RouteVars Vars;
    RouteVars RawVars;

    // Cancelled when the client goes away and when the handler returns.
    const vorex::Context& Context() const { return ctx_; }
    void SetContext(vorex::Context ctx) { ctx_ = std::move(ctx); }

    // The route variable `name`, or "" when unset.
    std::string Var(std::string_view name) const {
        auto it = Vars.find(name);
        return it == Vars.end() ? std::string() : it->second;
    }
    // The query of the URL, parsed (malformed pairs left out). Parsed once and
    // kept while URL.RawQuery stays as it was, so the router, the checks and
    // the handler of a request share one parse; valid until RawQuery changes.
    const Values& Query() const;

private:
    vorex::Context ctx_;
    mutable std::optional<Values> query_;  // parsed from queryOf_
    mutable std::string queryOf_;
};

class ResponseWriter : public io::Writer {
public:
    // The answer's header fields; changes after WriteHeader have no effect.
    virtual http::Header& Header() = 0;
    // Fixes the status and the header. Only the first call counts; Write calls
    // it with 200 when the handler did not.
    virtual void WriteHeader(int statusCode) = 0;
    // Writes body bytes. Fails with ErrContentLength past the declared length
    // (nothing of that call is written), ErrBodyNotAllowed for a bodiless
    // status, or the connection's error once the client is gone. Bytes of an
    // answer to HEAD are dropped.
    io::WriteResult Write(std::span<const uint8_t> p) override = 0;
    // Sends the header and what is buffered now.
    virtual Error Flush() = 0;
    // True once the client has disconnected (or a write to it failed).
    virtual bool ClientGone() const = 0;
    // True once WriteHeader has been called (directly or by Write).
    virtual bool HeaderWritten() const = 0;

    io::WriteResult WriteString(std::string_view s) { return Write(io::AsBytes(s)); }
};

// Forwards everything to another writer: the base of middleware writers that
// change one behaviour (a status recorder, a header adder).
class ResponseWriterWrapper : public ResponseWriter {
public:
    explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(&inner) {}
    // Not copyable: `ResponseWriterWrapper w(otherWrapper)` would otherwise copy
    // (and slice) the other wrapper instead of wrapping it.
    ResponseWriterWrapper(const ResponseWriterWrapper&) = delete;
    ResponseWriterWrapper& operator=(const ResponseWriterWrapper&) = delete;
    http::Header& Header() override { return inner_->Header(); }
    void WriteHeader(int statusCode) override { inner_->WriteHeader(statusCode); }
    io::WriteResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
    Error Flush() override { return inner_->Flush(); }
    bool ClientGone() const override { return inner_->ClientGone(); }
    bool HeaderWritten() const override { return inner_->HeaderWritten(); }
    ResponseWriter& Inner() const { return *inner_; }

private:
    ResponseWriter* inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A function from handler to handler: wraps a handler in extra behaviour.
using Middleware = std::function<Handler(Handler)>;

// Applies the middleware in list order, each to the result of the one before
// (so the last one is the outermost).
Handler Chain(Handler h, const std::vector<Middleware>& middleware);

// Writes `text` as a plain-text answer with the given status.
void WriteText(ResponseWriter& w, int status, std::string_view text);
// 404 with the body "404 page not found\n".
void NotFound(ResponseWriter& w, Request& r);

// Replaces `r.Body` with a reader that delivers at most `n` bytes of it; a
// read beyond fails with ErrBodyTooLarge and marks the connection to close
// after the answer (`r.Close`), since the rest of the body stays unread.
void MaxBytesReader(Request& r, int64_t n);

// Reads `body` to its end, discarding the bytes, then closes it; read errors
// are ignored. Null is ignored.
void DrainBody(io::ReadCloser* body);

}  // namespace vorex::http
