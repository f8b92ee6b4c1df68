/*
 * Derives from the status code whether an answer may have a body and a length, edits the header to
 * match, and turns a handler's exception into a logged false.
 */
#include "base/http/answer_head.h"

#include <cstdio>
#include <exception>

#include "base/strings.h"

namespace vorex::http {

bool FixAnswerHead(int code, Header& sent, AnswerHead& head) {
    // A code of 0 or 1000 becomes 500 and goes on as a final answer; 100 to 199 leaves `sent` and
    // `head` untouched.
    if (code < 100 || code > 999) code = StatusInternalServerError;
    if (code < 200) return false;
    head.Status = code;
    head.BodyAllowed = !(code == StatusNoContent || code == StatusNotModified);
    head.Declared = -1;
    sent.Del("Transfer-Encoding");
    if (head.BodyAllowed || code == StatusNotModified) {
        std::string cl = sent.Get("Content-Length");
        if (!cl.empty()) {
            auto n = ParseInt(TrimSpace(cl), 10, 64);
            if (n.ok() && *n >= 0) {
                head.Declared = *n;
            } else {
                sent.Del("Content-Length");
            }
        }
    }
    if (code == StatusNoContent) sent.Del("Content-Length");
    // A 304 keeps a valid Content-Length in the header, but no body follows, so Declared goes back
    // to -1.
    if (!head.BodyAllowed || code == StatusNotModified) head.Declared = -1;
    return true;
}

bool CallHandler(const Handler& h, ResponseWriter& w, Request& r) {
    if (!h) {
        NotFound(w, r);
        return true;
    }
    try {
        h(w, r);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler for %s %s failed: %s\n", r.Method.c_str(), r.RequestURI.c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "http: handler for %s %s failed\n", r.Method.c_str(), r.RequestURI.c_str());
    }
    // Reached only after a catch; the handler may already have written to `w`.
    return false;
}

}  // namespace vorex::http
