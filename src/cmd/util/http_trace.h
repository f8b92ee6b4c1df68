// The request recorder behind the trace wrappers, and the process-wide trace
// hub that carries its records to the admin and peer trace streams.
//
// Safe recording: secret request and response headers keep their keys with
// empty values and secret query parameters are emptied (the logger's shared
// redaction list); a body that carries credentials (an answer with a secret
// key or a session token, a request that sends one) is recorded as the
// placeholder "<BODY>", as is any body the caller chose not to record. At
// most traceMaxBodyBytes of each body are kept.
//
// The hub carries each record as one shared, immutable copy (TraceRecord):
// handing it to several subscribers copies a pointer, not the record.
//
// Thread safety: Trace runs in its request's task; traceHub may be used from
// any task; the wrappers publish to it. A published record is never changed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/handler.h"
#include "pkg/pubsub/pubsub.h"
#include "pkg/trace/trace.h"

namespace vorex {

// A published trace record, shared by the subscribers that receive it.
using TraceRecord = std::shared_ptr<const trace::Info>;

// The hub of trace records; subscribed by the admin and peer trace handlers.
extern pubsub::PubSub<TraceRecord> traceHub;

inline constexpr size_t traceMaxBodyBytes = 1 << 20;

// The operation name of a trace record from a handler's qualified name: a
// handler of a known group ("objectAPIHandlers.GetObjectHandler") becomes
// the group's word and the handler's name without "Handler" ("s3.GetObject");
// the two health handlers are "healthcheck"; any other name stays as it is.
std::string getOpName(std::string_view qualifiedName);

// Runs `f` once with a request body that keeps a copy of what `f` reads
// (when `recordBodies`) and a response writer that keeps the status, the
// header fields and a copy of the body, and returns the trace record. The
// answer's body is recorded when `recordBodies` or its status is 400 or
// higher. `f` sees the recording writer, which forwards everything to `w`.
trace::Info Trace(std::string_view qualifiedName, const http::Handler& f, bool recordBodies,
                  http::ResponseWriter& w, http::Request& r);

// Hands a record a subscriber is done with back to the recorder, which fills
// it again for a later request once no other subscriber holds it: its
// buffers are reused instead of freed here and allocated anew there.
// Optional; a record not handed back is simply destroyed. Only a bounded
// number wait, large buffers are let go. `rec` is empty afterwards.
void recycleTraceInfo(TraceRecord&& rec);

// Makes a record safe to hand to a subscriber, and is idempotent: the
// "Authorization" header keeps only its access key, the other secret headers
// and query parameters are emptied, and both bodies of a request to the
// security token service (an "Action=AssumeRole..." query or form) become
// the placeholder. Trace applies it; a stream that forwards records applies
// it again before they leave the node.
void redactTraceInfo(trace::Info& info);

// The access key of an "Authorization" value of either signature version;
// empty when it names none.
std::string authorizationAccessKey(std::string_view authorization);

// True when `body` holds one of the credential field names that answers
// with keys or tokens use (secret keys, session tokens).
bool bodyCarriesCredentials(std::string_view body);

// Route wrappers: while somebody subscribes to the trace hub (and has room
// in its queue for one more record), `h` runs under
// the request recorder and its trace record, named getOpName(`funcName`), is published;
// otherwise `h` runs directly. httpTraceAll records bodies, httpTraceHdrs only
// headers (for routes whose bodies are object data or secrets).
http::Handler httpTraceAll(std::string funcName, http::Handler h);
http::Handler httpTraceHdrs(std::string funcName, http::Handler h);

}  // namespace vorex
