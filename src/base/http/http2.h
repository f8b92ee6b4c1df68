// The HTTP/2 connection server: the glue between libnghttp2 (framing, flow
// control, header compression) and the handler interface of handler.h, so
// that every handler, middleware and streamed body works unchanged over both
// protocols.
//
// One thread runs the connection: it reads frames, hands each request to a
// handler on a task of its own and writes what the handlers answer; requests
// that come whole while no handler runs on a task have their handlers run on
// that thread itself, one after another, as an HTTP/1.1 connection does, and
// their answers leave together, while a watcher stands ready to have the
// connection driven by a task (and the requests not started yet sent to
// tasks) should the client send more, an answer be long or the requests wait
// a few milliseconds. Bodies
// stream in both directions: a request body is held only up to the receive
// window until its handler reads it (the window opens as it reads), an
// answer only up to the send buffer until the client's window takes it.
//
// Safe forms against the known floods: the number of running handlers is
// bounded (a stream beyond is refused), so are the header list (431), the
// CONTINUATION frames of one header block, the rate of stream resets and the
// queued control answers (SETTINGS and PING floods); a connection that breaks
// a bound is sent GOAWAY and closed, the others are served on. A client that
// never reads blocks only its own connection: handlers' writes wait, then
// fail after the stall time-out.
//
// Thread safety: ServeHTTP2 may run on any number of threads at once, sharing
// one ServerOptions.
#pragma once

#include <optional>

#include "base/http/conn.h"
#include "base/http/server.h"
#include "base/http/tls.h"

namespace vorex::http {

// The ALPN name of HTTP/2 over TLS.
inline constexpr const char* kProtoHTTP2 = "h2";

// Serves HTTP/2 on `conn` (the client's connection preface comes first)
// until the client goes away, the connection fails, is idle for
// options.IdleTimeout or breaks a bound. Blocks; returns once every handler
// it started has returned. Does not close `conn`. `tls` is what the
// requests' TLS field holds.
void ServeHTTP2(Conn& conn, const ServerOptions& options, std::optional<TLSState> tls);

}  // namespace vorex::http
