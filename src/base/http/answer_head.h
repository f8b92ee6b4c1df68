// What the HTTP/1.1 and HTTP/2 connection servers share between a handler and
// the wire: the answer's head as WriteHeader fixes it, and the call of the
// handler with its failure caught.
//
// Internal to the connection servers. Thread safety: plain functions.
#pragma once

#include <cstdint>

#include "base/http/handler.h"

namespace vorex::http {

// The head of an answer as fixed by the handler's WriteHeader.
struct AnswerHead {
    int Status = StatusOK;
    // False for 204 and 304: the answer has no body.
    bool BodyAllowed = true;
    // The handler's valid Content-Length, -1 when none applies.
    int64_t Declared = -1;
};

// Fixes the head for `code` from the handler's header `sent` (a copy the
// caller keeps): a code out of range becomes 500, a Content-Length that does
// not parse or does not apply is dropped, "Transfer-Encoding" is the
// server's. Returns false for an interim code (1xx), which handlers do not
// send: nothing is fixed then.
bool FixAnswerHead(int code, Header& sent, AnswerHead& head);

// Calls `h` (NotFound when empty) and returns false when it threw; the
// failure is logged with the request's method and target.
bool CallHandler(const Handler& h, ResponseWriter& w, Request& r);

}  // namespace vorex::http
